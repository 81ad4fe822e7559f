// Tests of the digests: known values across the read size, the offset a
// digest starts at, and a failing read.
#include "hash/digest.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/testing.h"

// The library, loaded, or the test skipped when this build has none.
#define LOAD_OR_SKIP(library)                                                  \
    do {                                                                       \
        const char *why = "";                                                  \
        DigestLoad loaded = load_digest_library(&(library), &why);             \
        if (loaded == DIGESTS_NOT_BUILT)                                       \
            GTEST_SKIP() << "built without the message-digest library";        \
        ASSERT_EQ(DIGESTS_LOADED, loaded) << why;                              \
    } while (0)

TEST(Sha256OfFile, KnownDigests)
{
    // The null handle matters: load_digest_library returns at once when the handle is already set.
    DigestLibrary library = {};
    // Stands in the test body itself because the skip and the failed assertion both work by
    // returning from the enclosing function.
    LOAD_OR_SKIP(library);
    struct Case {
        const char *what;
        std::string data;
        const char *digest;
    };
    // The last case spans the 65536-byte buffer: 15 full reads take 983040 bytes and a sixteenth
    // takes the remaining 16960. The empty case gets 0 from its first read, so no update runs
    // before the digest is finished.
    const Case cases[] = {
        {"empty", "",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Many reads, the last of them short.
        {"a million a", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    TempDir t;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(t / "f", c.data);
        // Opened anew for each case, since hashing starts at the descriptor's offset and leaves it
        // at the end of the file.
        int fd = open((t / "f").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        Sha256Text digest;
        EXPECT_EQ(0, sha256_of_file(library, fd, &digest));
        EXPECT_STREQ(c.digest, digest.text);
        close(fd);
    }
    // Loading again keeps what is loaded.
    void *handle = library.handle;
    LOAD_OR_SKIP(library);
    EXPECT_EQ(handle, library.handle);
}

TEST(Sha256OfFile, StartsAtTheOffset)
{
    DigestLibrary library = {};
    LOAD_OR_SKIP(library);
    TempDir t;
    write_file(t / "f", "xyzabc");
    int fd = open((t / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Skips "xyz", so only "abc" is hashed and the expected digest is the one KnownDigests has for
    // "abc".
    ASSERT_EQ(3, lseek(fd, 3, SEEK_SET));
    Sha256Text digest;
    EXPECT_EQ(0, sha256_of_file(library, fd, &digest));
    EXPECT_STREQ(
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
        digest.text);
    close(fd);
}

TEST(Sha256OfFile, FailedReadSetsErrno)
{
    DigestLibrary library = {};
    LOAD_OR_SKIP(library);
    TempDir t;
    // A directory can be opened read-only, but read on it fails with EISDIR, which is not retried
    // as EINTR is.
    int fd = open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Sha256Text digest;
    // Cleared so that a value left by an earlier call cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(-1, sha256_of_file(library, fd, &digest));
    EXPECT_EQ(EISDIR, errno);
    close(fd);
}
