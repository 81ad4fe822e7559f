// Tests of the set of written destinations: a destination is found under
// any spelling of its name, and only the very file written there counts.
#include "copy/created_set.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "copy/options.h"
#include "testing/testing.h"

// A fresh set with T/dir/f written and recorded, and that file's status.
struct WrittenFile {
    CopyOptions options = {};
    struct stat status = {};
    explicit WrittenFile(const TempDir &t)
    {
        // The set has to exist before the file is noted: with a null set, note_created_file
        // returns without recording.
        start_created_set(&options);
        mkdir((t / "dir").c_str(), 0755);
        write_file(t / "dir/f", "F");
        EXPECT_EQ(0, stat((t / "dir/f").c_str(), &status));
        note_created_file(options.created_files, (t / "dir/f").c_str(),
                          &status);
    }
};

TEST(CreatedSet, FindsTheDestinationUnderEverySpelling)
{
    TempDir t;
    WrittenFile w(t);
    // A null set would make every lookup below answer false, so the test stops here.
    ASSERT_NE(nullptr, w.options.created_files);
    // The hash covers the last component without trailing slashes, so "f", "f/" and "f//" fall in
    // one bucket; the differing directory parts are left to the equality check.
    const std::string spellings[] = {
        t / "dir/f",     t / "dir/./f",      t / "dir//f",
        t / "dir/f/",    t / "dir/../dir/f", t.path + "//dir/f",
        t / "./dir/f//", t / "dir/.//./f",
    };
    for (const std::string &name : spellings) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(
            created_earlier(w.options.created_files, name.c_str(), &w.status));
    }
}

TEST(CreatedSet, OnlyTheSameEntryOfTheSameFileCounts)
{
    TempDir t;
    WrittenFile w(t);
    mkdir((t / "other").c_str(), 0755);
    // Hard links share inode and device, so only the name comparison can reject them: other/f
    // differs in its directory alone, dir/g in its last component alone.
    ASSERT_EQ(0, link((t / "dir/f").c_str(), (t / "other/f").c_str()));
    ASSERT_EQ(0, link((t / "dir/f").c_str(), (t / "dir/g").c_str()));
    // The reverse case: the recorded name with another inode. No such file need exist, since the
    // lookup takes the identity from the status passed in.
    struct stat replaced = w.status;
    replaced.st_ino++;
    struct Case {
        const char *what;
        std::string name;
        const struct stat *status;
    };
    const Case cases[] = {
        {"a hard link of the same name elsewhere", t / "other/f", &w.status},
        {"a hard link of another name", t / "dir/g", &w.status},
        {"another file under the name", t / "dir/f", &replaced},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(
            created_earlier(w.options.created_files, c.name.c_str(), c.status));
    }
}

// Comparing with an entry whose directory has gone must answer, not end
// the process.
TEST(CreatedSet, VanishedDirectoryIsNoMatch)
{
    TempDir t;
    WrittenFile w(t);
    // The status saved earlier still matches the entry's inode and device, so the lookup gets as
    // far as comparing names in a directory that is gone.
    ASSERT_EQ(0, unlink((t / "dir/f").c_str()));
    ASSERT_EQ(0, rmdir((t / "dir").c_str()));
    Captured c = capture_output([&] {
        return created_earlier(w.options.created_files, (t / "dir/f").c_str(),
                               &w.status);
    });
    EXPECT_FALSE(c.ok);
    EXPECT_EQ("", c.err);
}

TEST(CreatedSet, WithoutASetNothingIsRecorded)
{
    TempDir t;
    write_file(t / "f", "F");
    struct stat status = status_of(t / "f");
    // The name and status are valid, so the null set alone decides both results.
    note_created_file(nullptr, (t / "f").c_str(), &status);
    EXPECT_FALSE(created_earlier(nullptr, (t / "f").c_str(), &status));
}
