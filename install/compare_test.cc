// Tests of the comparison with an existing destination, and command-line
// tests of -C.
#include "install/compare.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/install_cli.h"
#include "testing/testing.h"

// Checks the -C comparison at three levels: same_content on bytes, then
// descriptor_matches_destination and wanted_attributes on a destination and what a run would give
// it, then runs of the install program itself. The direct tests build files in a TempDir, take the
// wanted attributes from the destination's status and check the verdict. The command-line tests
// take a Snapshot before the run; afterwards the destination must either be untouched or be a new
// inode with the expected attributes and content. A fixed, old access time on a destination makes
// a plain read of it show. Cases that need files with other ids run under root alone.
static int open_for_reading(const std::string &path)
{
    // EXPECT rather than ASSERT, as ASSERT can return only from a void function. After a failure
    // the caller goes on with -1, and its later calls fail too.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_LE(0, fd) << path;
    return fd;
}

// What a run would give a file like DEST: its owner and group, mode 0644,
// no time to match.
static WantedAttributes wanted_like(const struct stat &dest)
{
    // The ids come from the file, so a test passes whichever user runs it, but the mode is fixed:
    // a destination meant to match must first be given 0644. The time is a filler that counts for
    // nothing until a case sets match_mtime.
    return {.owner = dest.st_uid,
            .group = dest.st_gid,
            .mode = 0644,
            .match_mtime = false,
            .mtime = {0, 0}};
}

// Opens PATH for reading; its status as read through the descriptor goes
// to *STATUS.
static int open_with_status(const std::string &path, struct stat *status)
{
    int fd = open_for_reading(path);
    // Reading the status through the descriptor ties it to the very file opened, with no second
    // lookup of the name.
    EXPECT_EQ(0, fstat(fd, status)) << path;
    return fd;
}

// A failed ASSERT leaves this helper, not the calling test. Setting times moves the change time to
// now, so a status or snapshot that is later compared must be taken after this call.
static void set_times(const std::string &path, timespec access,
                      timespec modification)
{
    const timespec times[2] = {access, modification};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW))
        << path;
}

// The nanoseconds are needed: old_access and old_modification share their seconds and differ in
// the nanoseconds alone.
static bool same_time(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// SIZE bytes that repeat no short pattern, so that a misplaced block
// cannot compare equal by chance.
static std::string varied_bytes(size_t size)
{
    // The seed is fixed, so equal sizes give equal bytes and a shorter result is the start of a
    // longer one.
    std::string bytes(size, '\0');
    uint32_t x = 12345;
    for (char &c : bytes) {
        x = x * 1103515245 + 12345;
        // The multiplication wraps modulo 2^32, where the low bits repeat soon: the lowest byte of
        // x comes round every 256 steps. Bits 16 to 23 repeat only after 2^24 steps, far beyond a
        // block shift within these files.
        c = static_cast<char>(x >> 16);
    }
    return bytes;
}

// Each case writes two files of one size that differ in one byte at most, placed around the edges
// of compare_block_size.
TEST(SameContent, BlockBoundariesAndDifferences)
{
    constexpr size_t block = compare_block_size;
    struct Case {
        const char *what;
        size_t size;
        long flip; // offset of the byte changed in the second file, or -1
        int expected;
    };
    // The offsets follow the block size. With block + 1 bytes, offset block - 1 is the last byte
    // of the first block and offset block is the single byte of the second, so a loop that stops
    // one block early misses it. Being constants, these size_t values may be narrowed to long
    // within the braces.
    static constexpr Case cases[] = {
        {"empty", 0, -1, 1},
        {"one byte, equal", 1, -1, 1},
        {"one byte, different", 1, 0, 0},
        {"4 KiB, equal", 4096, -1, 1},
        {"4 KiB, first byte", 4096, 0, 0},
        {"4 KiB, last byte", 4096, 4095, 0},
        {"one block, last byte", block, block - 1, 0},
        {"block and a byte, equal", block + 1, -1, 1},
        {"block and a byte, end of first block", block + 1, block - 1, 0},
        {"block and a byte, last byte", block + 1, block, 0},
        {"three blocks, equal", 3 * block, -1, 1},
        {"three blocks, middle", 3 * block, 3 * block / 2, 0},
        {"three blocks, last byte", 3 * block, 3 * block - 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        std::string bytes = varied_bytes(c.size);
        write_file(t / "a", bytes);
        // The first file is already written, so the change reaches the second one alone. Flipping
        // the lowest bit always gives a different byte.
        if (c.flip >= 0)
            bytes[c.flip] ^= 1;
        write_file(t / "b", bytes);
        int a = open_for_reading(t / "a");
        int b = open_for_reading(t / "b");
        // The file offsets play no part.
        lseek(a, 7, SEEK_SET);
        EXPECT_EQ(c.expected, same_content(a, b, c.size));
        // The other order must give the same answer, also after the first call has read both
        // descriptors.
        EXPECT_EQ(c.expected, same_content(b, a, c.size));
        close(a);
        close(b);
    }
}

TEST(SameContent, FileEndingEarlyOrUnreadable)
{
    TempDir t;
    write_file(t / "long", "0123456789");
    write_file(t / "short", "01234");
    int full = open_for_reading(t / "long");
    int part = open_for_reading(t / "short");
    // The short file ends after 5 of the 10 bytes asked for. That counts as a difference, 0, and
    // not as an error, -1, whichever side it is on.
    EXPECT_EQ(0, same_content(full, part, 10));
    EXPECT_EQ(0, same_content(part, full, 10));
    // One descriptor on both sides can't differ in any byte, so only the end of file at 10, before
    // the 11 bytes asked for, can make this 0.
    EXPECT_EQ(0, same_content(full, full, 11));
    // Only the first 5 bytes are compared. The longer file's rest goes unnoticed, so equal sizes
    // must be established apart from this call.
    EXPECT_EQ(1, same_content(full, part, 5));

    int write_only = open((t / "w").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_LE(0, write(write_only, "0123456789", 10));
    // Cleared so that the EBADF below must come from this call: read refuses a descriptor opened
    // for writing only.
    errno = 0;
    EXPECT_EQ(-1, same_content(full, write_only, 10));
    EXPECT_EQ(EBADF, errno);
    close(write_only);
    close(full);
    close(part);
}

// The access time lies before the modification time, so a file system mounted with relatime
// records a read as well. The two differ, so that one taken for the other would show.
static constexpr timespec old_access = {1000000000, 111111111};
static constexpr timespec old_modification = {1000000000, 222222222};

// Each case starts from a destination that matches and changes one thing, in the file or in the
// wanted attributes, so the verdict can be put down to that change.
TEST(DescriptorMatchesDestination, WhatCounts)
{
    struct Case {
        // Runs after the wanted attributes are taken from the equal destination, so a change to
        // the file doesn't alter what is wanted. A failed ASSERT in it leaves the lambda alone.
        const char *what;
        // Changes the equal destination, or what it is compared with.
        std::function<void(const TempDir &, WantedAttributes *)> change;
        bool expected;
    };
    const std::string content = "the bytes of the file\n";
    const Case cases[] = {
        {"equal", [](const TempDir &, WantedAttributes *) {}, true},
        {"missing",
         [](const TempDir &t, WantedAttributes *) {
             unlink((t / "dest").c_str());
         },
         false},
        {"symbolic link to an equal file",
         [](const TempDir &t, WantedAttributes *) {
             // The file moves with its ids, mode and content, so the link leads to one that would
             // match under its own name. The link itself must cause the refusal.
             rename((t / "dest").c_str(), (t / "equal").c_str());
             ASSERT_EQ(0, symlink("equal", (t / "dest").c_str()));
         },
         false},
        {"the file itself",
         [](const TempDir &t, WantedAttributes *) {
             unlink((t / "dest").c_str());
             // A hard link makes both names one inode. The bytes can't differ, yet the answer has
             // to be no.
             ASSERT_EQ(0, link((t / "src").c_str(), (t / "dest").c_str()));
         },
         false},
        {"directory",
         [](const TempDir &t, WantedAttributes *) {
             unlink((t / "dest").c_str());
             // The mode asked for is the wanted one, so that the permission bits are not what
             // gives the directory away.
             mkdir((t / "dest").c_str(), 0644);
         },
         false},
        // Opening must not wait for a writer.
        {"FIFO",
         [](const TempDir &t, WantedAttributes *) {
             unlink((t / "dest").c_str());
             mkfifo((t / "dest").c_str(), 0644);
         },
         false},
        {"first byte differs",
         [](const TempDir &t, WantedAttributes *) {
             // Still 22 bytes, like the source, so the size can't decide and the content has to be
             // read.
             write_file(t / "dest", "The bytes of the file\n");
         },
         false},
        {"last byte differs",
         [](const TempDir &t, WantedAttributes *) {
             // The full stop takes the place of the newline, which keeps the 22 bytes: the last
             // one has to be read to see the difference.
             write_file(t / "dest", "the bytes of the file.");
         },
         false},
        {"longer",
         [](const TempDir &t, WantedAttributes *) {
             // 23 bytes, of which the first 22 equal the source. A comparison over the source's
             // length alone would find no difference.
             write_file(t / "dest", "the bytes of the file\n\n");
         },
         false},
        {"other mode",
         [](const TempDir &t, WantedAttributes *) {
             chmod((t / "dest").c_str(), 0640);
         },
         false},
        {"other owner",
         [](const TempDir &, WantedAttributes *w) { w->owner += 1; }, false},
        {"other group",
         [](const TempDir &, WantedAttributes *w) { w->group += 1; }, false},
        {"modification time counts and matches",
         [](const TempDir &, WantedAttributes *w) {
             w->match_mtime = true;
             w->mtime = old_modification;
         },
         true},
        {"modification time counts and is a nanosecond off",
         [](const TempDir &, WantedAttributes *w) {
             w->match_mtime = true;
             w->mtime = old_modification;
             // Gives 222222223 against the file's 222222222, in the same second, so comparing
             // whole seconds would wrongly match.
             w->mtime.tv_nsec += 1;
         },
         false},
        {"other modification time, not counted",
         [](const TempDir &, WantedAttributes *w) {
             // Differs from the destination's time, but match_mtime stays false, so it must have
             // no effect.
             w->mtime = {5, 0};
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        write_file(t / "src", content);
        write_file(t / "dest", content);
        chmod((t / "dest").c_str(), 0644);
        set_times(t / "dest", old_access, old_modification);
        // Taken after the mode and times are set and before the change, so it describes the
        // matching destination and also supplies the inode checked below.
        struct stat dest = status_of(t / "dest");
        WantedAttributes wanted = wanted_like(dest);
        c.change(t, &wanted);
        struct stat fd_status;
        int fd = open_with_status(t / "src", &fd_status);
        struct stat seen = {};
        EXPECT_EQ(c.expected, descriptor_matches_destination(
                                  fd, fd_status, AT_FDCWD, (t / "dest").c_str(),
                                  wanted, &seen));
        // The status handed back is checked on a match alone; these cases expect nothing of it
        // after a mismatch.
        if (c.expected) {
            EXPECT_EQ(dest.st_ino, seen.st_ino);
        }
        close(fd);
    }
}

// The file compared is the one in the directory held, whatever the
// directory's name leads to by then.
TEST(DescriptorMatchesDestination, ComparesInTheHeldDirectory)
{
    TempDir t;
    write_file(t / "src", "new");
    // The name and the held directory always disagree. In the round "old", held/dest has "old" and
    // the new d/dest has "new", so following the name would wrongly report a match; the round
    // "new" is the reverse. Both words have 3 bytes, so the size tells nothing.
    for (const char *held_content : {"old", "new"}) {
        SCOPED_TRACE(held_content);
        mkdir((t / "d").c_str(), 0755);
        write_file(t / "d/dest", held_content);
        chmod((t / "d/dest").c_str(), 0644);
        // Taken from the held file, but it fits the later one too: the same process makes both and
        // gives both 0644.
        WantedAttributes wanted = wanted_like(status_of(t / "d/dest"));
        int dir_fd = open((t / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_LE(0, dir_fd);
        // The descriptor stays on the directory it was opened on, so after the rename it leads to
        // "held" while the name d is free for the other directory.
        ASSERT_EQ(0, rename((t / "d").c_str(), (t / "held").c_str()));
        mkdir((t / "d").c_str(), 0755);
        write_file(t / "d/dest",
                   strcmp(held_content, "new") == 0 ? "old" : "new");
        chmod((t / "d/dest").c_str(), 0644);
        struct stat fd_status;
        int fd = open_with_status(t / "src", &fd_status);
        EXPECT_EQ(strcmp(held_content, "new") == 0,
                  descriptor_matches_destination(fd, fd_status, dir_fd, "dest",
                                                 wanted, nullptr));
        close(fd);
        close(dir_fd);
        // Both names must be free again before the next round's mkdir and rename.
        std::filesystem::remove_all(t / "d");
        std::filesystem::remove_all(t / "held");
    }
}

TEST(DescriptorMatchesDestination, EmptySourceAgainstEmptyNonFiles)
{
    // Size, ids, mode and (no) bytes all match: only the type tells.
    TempDir t;
    write_file(t / "src", "");
    make_fifo((t / "fifo"), 0644);
    write_file(t / "empty", "");
    ASSERT_EQ(0, chmod((t / "empty").c_str(), 0644));
    struct stat dest = status_of(t / "fifo");
    // Used for both comparisons below: one process made the FIFO and the empty file, with the same
    // mode.
    WantedAttributes wanted = wanted_like(dest);
    struct stat fd_status;
    int fd = open_with_status(t / "src", &fd_status);
    EXPECT_FALSE(descriptor_matches_destination(
        fd, fd_status, AT_FDCWD, (t / "fifo").c_str(), wanted, nullptr));
    // The counterpart to the refusal above: the same source and wanted attributes match once the
    // destination is a regular file.
    EXPECT_TRUE(descriptor_matches_destination(
        fd, fd_status, AT_FDCWD, (t / "empty").c_str(), wanted, nullptr));
    close(fd);
}

TEST(DescriptorMatchesDestination, ReadsWithoutChangingTheAccessTime)
{
    TempDir t;
    write_file(t / "src", "content");
    write_file(t / "dest", "content");
    write_file(t / "probe", "content");
    chmod((t / "dest").c_str(), 0644);
    // An access time this old is moved on by any plain read.
    set_times(t / "probe", old_access, old_modification);
    // A trial read on a separate file shows whether reading moves access times here at all. Where
    // it doesn't, as on a noatime mount, the check below would prove nothing.
    read_file(t / "probe");
    if (same_time(old_access, status_of(t / "probe").st_atim))
        GTEST_SKIP() << "this file system does not record reading";

    set_times(t / "dest", old_access, old_modification);
    // Has to follow set_times, which moves the change time that is compared at the end.
    struct stat dest = status_of(t / "dest");
    WantedAttributes wanted = wanted_like(dest);
    struct stat fd_status;
    int fd = open_with_status(t / "src", &fd_status);
    EXPECT_TRUE(descriptor_matches_destination(
        fd, fd_status, AT_FDCWD, (t / "dest").c_str(), wanted, nullptr));
    close(fd);
    struct stat after = status_of(t / "dest");
    EXPECT_TRUE(same_time(old_access, after.st_atim));
    // Putting the access time back after a plain read would satisfy the check above but move the
    // change time, so this one demands that the read leave no trace at all.
    EXPECT_TRUE(same_time(dest.st_ctim, after.st_ctim));
}

TEST(WantedAttributes, IdsModeAndTime)
{
    TempDir t;
    mkdir((t / "dir").c_str(), 0755);
    struct stat source = {};
    source.st_mtim = old_modification;
    InstallSettings settings = {.install_mode = 04711,
                                .owner_uid = no_change,
                                .group_gid = no_change,
                                .strip_after_copy = false,
                                .create_directories = false,
                                .compare_existing = true,
                                .metalog = nullptr};
    WantedAttributes w;
    ASSERT_TRUE(wanted_attributes((t / "dir/f").c_str(), -1, settings, false,
                                  source, nullptr, &w));
    // With no ids given, a new file gets the effective ids of the process. The directory's group
    // would matter only with its set-group-ID bit.
    EXPECT_EQ(geteuid(), w.owner);
    EXPECT_EQ(getegid(), w.group);
    EXPECT_EQ(04711u, w.mode);
    EXPECT_FALSE(w.match_mtime);

    settings.owner_uid = 12;
    settings.group_gid = 34;
    // Given ids make the directory irrelevant, even a missing one.
    ASSERT_TRUE(wanted_attributes((t / "missing/f").c_str(), -1, settings, true,
                                  source, nullptr, &w));
    EXPECT_EQ(12u, w.owner);
    EXPECT_EQ(34u, w.group);
    // The flag true, as for -p, makes the source's modification time part of what must match.
    EXPECT_TRUE(w.match_mtime);
    EXPECT_TRUE(same_time(old_modification, w.mtime));

    // With the group open again, the directory has to be looked at even though the owner is given.
    // Its absence is now an error, reported through errno.
    settings.group_gid = no_change;
    errno = 0;
    EXPECT_FALSE(wanted_attributes((t / "missing/f").c_str(), -1, settings,
                                   false, source, nullptr, &w));
    EXPECT_EQ(ENOENT, errno);

    // Ids kept for a directory serve its next files without a look.
    NewFileIds ids = {};
    ASSERT_TRUE(wanted_attributes((t / "dir/f").c_str(), -1, settings, false,
                                  source, &ids, &w));
    EXPECT_TRUE(ids.known);
    // Clears the earlier answer, so that under a group other than 0 a leftover can't pass for a
    // new one.
    w.group = 0;
    // The same missing directory that gave ENOENT above now succeeds, as the ids are known. The
    // owner is still the 12 from the settings.
    EXPECT_TRUE(wanted_attributes((t / "missing/f").c_str(), -1, settings,
                                  false, source, &ids, &w));
    EXPECT_EQ(12u, w.owner);
    EXPECT_EQ(getegid(), w.group);
}

TEST(WantedAttributes, GroupOfASetGroupIdDirectory)
{
    SKIP_UNLESS_ROOT("to give the directory another group");
    TempDir t;
    mkdir((t / "plain").c_str(), 0755);
    mkdir((t / "sgid").c_str(), 0755);
    ASSERT_EQ(0, chown((t / "plain").c_str(), 0, 65534));
    ASSERT_EQ(0, chown((t / "sgid").c_str(), 0, 65534));
    // The two directories have the same group, 65534, and differ in this bit alone, so it must be
    // what decides a new file's group.
    ASSERT_EQ(0, chmod((t / "sgid").c_str(), 02755));
    InstallSettings settings = {.install_mode = 0644,
                                .owner_uid = no_change,
                                .group_gid = no_change,
                                .strip_after_copy = false,
                                .create_directories = false,
                                .compare_existing = true,
                                .metalog = nullptr};
    struct stat source = {};
    WantedAttributes w;
    ASSERT_TRUE(wanted_attributes((t / "sgid/f").c_str(), -1, settings, false,
                                  source, nullptr, &w));
    EXPECT_EQ(65534u, w.group);
    ASSERT_TRUE(wanted_attributes((t / "plain/f").c_str(), -1, settings, false,
                                  source, nullptr, &w));
    EXPECT_EQ(getegid(), w.group);
    // Through the held directory, whatever its name has become.
    int dir_fd = open((t / "sgid").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_LE(0, dir_fd);
    ASSERT_EQ(0, rename((t / "sgid").c_str(), (t / "moved").c_str()));
    // Now the name sgid leads to the plain directory, while dir_fd still holds the one with the
    // bit. The two calls below give the same path and differ in the descriptor alone: 65534
    // through it, the process's group by name.
    ASSERT_EQ(0, rename((t / "plain").c_str(), (t / "sgid").c_str()));
    w.group = 0;
    ASSERT_TRUE(wanted_attributes((t / "sgid/f").c_str(), dir_fd, settings,
                                  false, source, nullptr, &w));
    EXPECT_EQ(65534u, w.group);
    ASSERT_TRUE(wanted_attributes((t / "sgid/f").c_str(), -1, settings, false,
                                  source, nullptr, &w));
    EXPECT_EQ(getegid(), w.group);
    close(dir_fd);
}

// What the command-line tests look at in a destination.
struct Snapshot {
    ino_t inode;
    // The change time moves with a chmod, a chown or a setting of times, so it shows even a change
    // that was put back.
    timespec access, modification, change;
    std::string content;
};

// The content of PATH, read without moving its access time on.
static std::string read_quietly(const std::string &path)
{
    // O_NOATIME is granted only to the file's owner or a privileged process, and O_NOFOLLOW makes
    // a final link fail, so callers pass regular files that the test process may open this way.
    int fd = open(path.c_str(), O_RDONLY | O_NOATIME | O_NOFOLLOW | O_CLOEXEC);
    EXPECT_LE(0, fd) << path;
    std::string content;
    char buffer[8192];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        content.append(buffer, static_cast<size_t>(n));
    close(fd);
    return content;
}

// Inode 0 when PATH does not exist.
static Snapshot snapshot_of(const std::string &path)
{
    // lstat describes a link itself. What a link leads to needs a snapshot under its own name.
    struct stat st = {};
    if (lstat(path.c_str(), &st) != 0)
        return {};
    return {st.st_ino, st.st_atim, st.st_mtim, st.st_ctim,
            S_ISREG(st.st_mode) ? read_quietly(path) : ""};
}

// Both snapshots are taken without moving any time, so a difference comes from what ran between
// them. A path missing before and after passes too, as both snapshots are then all zeros.
static void expect_untouched(const Snapshot &before, const std::string &path)
{
    Snapshot after = snapshot_of(path);
    EXPECT_EQ(before.inode, after.inode);
    EXPECT_TRUE(same_time(before.access, after.access));
    EXPECT_TRUE(same_time(before.modification, after.modification));
    EXPECT_TRUE(same_time(before.change, after.change));
    EXPECT_EQ(before.content, after.content);
}

static const std::string source_content = varied_bytes(4096);

// A file equal to the source, with MODE and the ids of the test process.
static void make_equal(const std::string &path, mode_t mode)
{
    write_file(path, source_content);
    chmod(path.c_str(), mode);
}

// Compares whole words, so the cases must spell each option on its own: a bundled "-Cb" would not
// be seen as "-b".
static bool has(const std::vector<std::string> &words, const char *word)
{
    return std::find(words.begin(), words.end(), word) != words.end();
}

// The mode that OPTIONS give an installed file.
static mode_t mode_given(const std::vector<std::string> &options)
{
    auto m = std::find(options.begin(), options.end(), "-m");
    // The word after "-m" is read as octal, so "644" gives 0644; a list ending in "-m" must not be
    // passed. Without the option the result is 0755, the program's default mode.
    return m == options.end() ? 0755 : std::stoi(*(m + 1), nullptr, 8);
}

// The two kinds with a byte off keep the source's 4096 bytes, so only reading can tell them apart.
// LONGER has 4097, with the whole source at the start.
enum DestContent {
    ABSENT,
    EQUAL,
    FIRST_BYTE_OFF,
    LAST_BYTE_OFF,
    LONGER,
    LINK_TO_EQUAL, // a symbolic link to an equal file "equal"
};

static void make_dest(const TempDir &t, DestContent content)
{
    std::string bytes = source_content;
    switch (content) {
    case ABSENT:
        return;
    case LINK_TO_EQUAL:
        make_equal(t / "equal", 0644);
        ASSERT_EQ(0, symlink("equal", (t / "dest").c_str()));
        return;
    case EQUAL:
        break;
    case FIRST_BYTE_OFF:
        bytes.front() ^= 1;
        break;
    case LAST_BYTE_OFF:
        bytes.back() ^= 1;
        break;
    case LONGER:
        bytes += 'x';
        break;
    }
    write_file(t / "dest", bytes);
}

TEST(InstallCompare, LeavesWhatIsAlreadyRight)
{
    struct Case {
        const char *what;
        std::vector<std::string> options; // the operands src dest follow
        DestContent content;
        // The destination's mode before the run, not the one asked for; unused when it is absent.
        mode_t mode;
        uid_t owner; // no_change: as created, root in CI
        gid_t group;
        bool source_times; // the destination has the source's times
        // True demands the same inode, times and content and no new directory entry, so with -b no
        // backup either.
        bool left_alone;
        const char *out;
    };
    using Words = std::vector<std::string>;
    const Words m644 = {"-C", "-m", "644"}, long_option = {"--compare"},
                owner = {"-C", "-o", "65534", "-m", "644"},
                group = {"-C", "-g", "65534", "-m", "644"},
                backup = {"-C", "-b", "-m", "644"},
                times = {"-C", "-p", "-m", "644"},
                verbose = {"-C", "-v", "-m", "644"};
    // Most causes come in pairs. A destination owned by 65534 is wrong under plain -C, as a new
    // file would belong to the process, but right with -o 65534. A differing time matters only
    // with -p, and -v prints a line only when a copy is made.
    const Case cases[] = {
        {"absent", m644, ABSENT, 0, no_change, no_change, false, false, ""},
        {"equal", m644, EQUAL, 0644, no_change, no_change, false, true, ""},
        {"equal, default mode", long_option, EQUAL, 0755, no_change, no_change,
         false, true, ""},
        {"first byte differs", m644, FIRST_BYTE_OFF, 0644, no_change, no_change,
         false, false, ""},
        {"last byte differs", m644, LAST_BYTE_OFF, 0644, no_change, no_change,
         false, false, ""},
        {"different size", m644, LONGER, 0644, no_change, no_change, false,
         false, ""},
        {"different mode", m644, EQUAL, 0600, no_change, no_change, false,
         false, ""},
        {"different owner", m644, EQUAL, 0644, 65534, no_change, false, false,
         ""},
        {"owner given and equal", owner, EQUAL, 0644, 65534, no_change, false,
         true, ""},
        {"owner given, destination the process's", owner, EQUAL, 0644,
         no_change, no_change, false, false, ""},
        {"different group", m644, EQUAL, 0644, no_change, 65534, false, false,
         ""},
        {"group given and equal", group, EQUAL, 0644, no_change, 65534, false,
         true, ""},
        {"symbolic link to an equal file", m644, LINK_TO_EQUAL, 0644, no_change,
         no_change, false, false, ""},
        {"backup of an equal destination", backup, EQUAL, 0644, no_change,
         no_change, false, true, ""},
        {"backup of a different one", backup, EQUAL, 0600, no_change, no_change,
         false, false, ""},
        {"-p, times equal", times, EQUAL, 0644, no_change, no_change, true,
         true, ""},
        {"-p, times differ", times, EQUAL, 0644, no_change, no_change, false,
         false, ""},
        {"times differ, not kept", m644, EQUAL, 0644, no_change, no_change,
         false, true, ""},
        {"-v, equal", verbose, EQUAL, 0644, no_change, no_change, false, true,
         ""},
        {"-v, different", verbose, LAST_BYTE_OFF, 0644, no_change, no_change,
         false, false, "`src' -> `dest'\n"},
    };
    bool root = geteuid() == 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Giving a file away needs root, and so does a run with -o or -g, even when the
        // destination starts with the process's own ids. Without root these cases are passed over
        // and the others still run.
        bool needs_root = c.owner != no_change || c.group != no_change ||
                          has(c.options, "-o") || has(c.options, "-g");
        if (needs_root && !root)
            continue;
        TempDir t;
        write_file(t / "src", source_content);
        set_times(t / "src", old_access, old_modification);
        make_dest(t, c.content);
        if (c.content != ABSENT) {
            // For a symbolic link this and the two calls below follow it, so they prepare the
            // equal file it leads to. no_change leaves an id as created.
            ASSERT_EQ(0, chmod((t / "dest").c_str(), c.mode));
            ASSERT_EQ(0, chown((t / "dest").c_str(), c.owner, c.group));
            // So old that any plain read of the file would move it on.
            const timespec times[2] = {
                old_access,
                c.source_times ? old_modification : timespec{0, UTIME_OMIT}};
            // Unless the case asks for the source's times, UTIME_OMIT keeps the modification time
            // of the file's creation just now, which differs from the source's old one.
            ASSERT_EQ(0, utimensat(AT_FDCWD, (t / "dest").c_str(), times, 0));
        }
        std::vector<std::string> before_entries = entries_of(t.path);
        // Held open, the old file keeps its inode number from being
        // reused by the new one.
        int old = open((t / "dest").c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        // Taken after the last preparation, since each of those calls moves the change time.
        Snapshot before = snapshot_of(t / "dest");
        Snapshot link_target = snapshot_of(t / "equal");

        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"src", "dest"});
        RunResult r = run_install(t, args);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(c.out, r.out);
        if (c.left_alone) {
            expect_untouched(before, t / "dest");
            EXPECT_EQ(before_entries, entries_of(t.path));
        } else {
            struct stat st = status_of(t / "dest");
            EXPECT_TRUE(S_ISREG(st.st_mode));
            // Another inode shows that the destination was replaced and not rewritten in place.
            EXPECT_NE(before.inode, st.st_ino);
            EXPECT_EQ(mode_given(c.options), st.st_mode & 07777);
            // Without -o the new file belongs to the process, even where the old one belonged to
            // 65534.
            EXPECT_EQ(has(c.options, "-o") ? 65534 : geteuid(), st.st_uid);
            EXPECT_EQ(source_content, read_quietly(t / "dest"));
            EXPECT_EQ(has(c.options, "-b"), exists(t / "dest~"));
            // With -p the copy has the source's old time, and without it a current one, so both
            // outcomes are checked.
            EXPECT_EQ(has(c.options, "-p"),
                      same_time(old_modification, st.st_mtim));
        }
        // What a link led to is never changed.
        if (link_target.inode != 0)
            expect_untouched(link_target, t / "equal");
        if (old >= 0)
            close(old);
    }
}

// With -s the stripped copy is what counts: a fake strip that rewrites its
// file, and a log of its runs beside it.
TEST(InstallCompare, ComparesTheStrippedCopy)
{
    struct Case {
        const char *what;
        const char *dest; // the destination's content beforehand
        bool backup;
        bool left_alone;
        const char *out;
        int strips; // runs of the stripper
    };
    const Case cases[] = {
        {"stripped copy equals the destination", "STRIPPED\n", false, true, "",
         1},
        {"equal, with -b", "STRIPPED\n", true, true, "", 1},
        // Compared first, then installed afresh: the stripper runs twice,
        // and the backup and the line come once, as without the option.
        {"stripped copy differs", "OLD\n", false, false, "`src' -> `dest'\n",
         2},
        {"differs, with -b", "OLD\n", true, false,
         "`src' -> `dest' (backup: `dest~')\n", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        mkdir((t / "bin").c_str(), 0755);
        // The script replaces the content of the file named by its first argument and adds one
        // line to the log, so the number of lines is the number of runs.
        write_script(t / "bin/strip",
                     "printf 'STRIPPED\\n' > \"$1\"\necho run >> " + t.path +
                         "/strips\n");
        write_file(t / "src", source_content);
        // The source is 4096 varied bytes, so a destination of "STRIPPED\n" can match only if the
        // stripped copy is what gets compared.
        write_file(t / "dest", c.dest);
        ASSERT_EQ(0, chmod((t / "dest").c_str(), 0644));
        int old = open((t / "dest").c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        Snapshot before = snapshot_of(t / "dest");
        RunOptions options;
        // The directory with the fake strip comes first, so it is found before a real one.
        options.env = {"PATH=" + t.path + "/bin:/usr/bin:/bin"};
        std::vector<std::string> args = {"-C", "-s", "-v", "-m", "644"};
        if (c.backup)
            args.push_back("-b");
        args.insert(args.end(), {"src", "dest"});
        RunResult r = run_install(t, args, options);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(c.out, r.out);
        std::string runs;
        for (int i = 0; i < c.strips; i++)
            runs += "run\n";
        EXPECT_EQ(runs, read_file(t / "strips"));
        std::vector<std::string> left = {"bin", "dest", "src", "strips"};
        if (c.left_alone) {
            expect_untouched(before, t / "dest");
        } else {
            struct stat st = status_of(t / "dest");
            EXPECT_NE(before.inode, st.st_ino);
            EXPECT_EQ(0644u, st.st_mode & 07777);
            EXPECT_EQ("STRIPPED\n", read_file(t / "dest"));
            if (c.backup) {
                EXPECT_EQ(c.dest, read_file(t / "dest~"));
                // The expected names are kept in order: the backup goes in at index 2, between
                // "dest" and "src".
                left.insert(left.begin() + 2, "dest~");
            }
        }
        // No temporary file or private directory stays behind.
        EXPECT_EQ(left, entries_of(t.path));
        close(old);
    }
}

TEST(InstallCompare, GroupOfASetGroupIdDirectory)
{
    SKIP_UNLESS_ROOT("to give the directory another group");
    TempDir t;
    write_file(t / "a", source_content);
    write_file(t / "b", source_content);
    mkdir((t / "dir").c_str(), 0755);
    ASSERT_EQ(0, chown((t / "dir").c_str(), 0, 65534));
    ASSERT_EQ(0, chmod((t / "dir").c_str(), 02755));
    // A new file there gets the directory's group, so that one is right.
    make_equal(t / "dir/a", 0644);
    ASSERT_EQ(0, chown((t / "dir/a").c_str(), -1, 65534));
    make_equal(t / "dir/b", 0644);
    // The owner stays, but group 0 is not what a new file in this directory would get. Judging by
    // the process's group instead of the directory's would therefore get a or b wrong.
    ASSERT_EQ(0, chown((t / "dir/b").c_str(), -1, 0));
    Snapshot a = snapshot_of(t / "dir/a");
    // Both files go through one run, where the ids looked up for the directory serve every
    // operand.
    RunResult r = run_install(t, {"-C", "-v", "-m", "644", "a", "b", "dir"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("`b' -> `dir/b'\n", r.out);
    expect_untouched(a, t / "dir/a");
    EXPECT_EQ(65534u, status_of(t / "dir/b").st_gid);
}

TEST(InstallCompare, UnprivilegedUser)
{
    SKIP_UNLESS_ROOT("to become nobody");
    // Nobody can compare only with what it owns, or give its own ids.
    TempDir t;
    // Nobody has to create files here and also replace one owned by root, which takes write
    // permission on the directory and not on the file.
    chmod(t.path.c_str(), 0777);
    write_file(t / "src", source_content);
    make_equal(t / "roots", 0644);
    RunOptions options;
    options.as_nobody = true;
    options.cwd = t.path;
    // A plain install as nobody makes the destination, so it has the ids that the later runs
    // expect.
    RunResult r =
        run_program(install_program, {"-m", "644", "src", "own"}, options);
    ASSERT_EQ(0, r.status);
    Snapshot own = snapshot_of(t / "own");
    for (const std::vector<std::string> &ids :
         {std::vector<std::string>{}, {"-o", "nobody", "-g", "65534"}}) {
        SCOPED_TRACE(ids.empty() ? "own ids" : "ids given");
        std::vector<std::string> args = ids;
        args.insert(args.end(), {"-C", "-m", "644", "src", "own"});
        r = run_program(install_program, args, options);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
        expect_untouched(own, t / "own");
    }

    // The content and mode are equal but the owner is root, while a file made by nobody would be
    // nobody's. So it is replaced, as the owner checked below shows.
    r = run_program(install_program, {"-C", "-m", "644", "src", "roots"},
                    options);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(65534u, status_of(t / "roots").st_uid);

    // An equal file of another owner is no reason to skip the refusal.
    if (geteuid() == 0) {
        // Already owned by root with the right mode and content, so a comparison made first would
        // find nothing to do. The run must still fail, because nobody may not give files to root.
        make_equal(t / "theirs", 0644);
        r = run_program(install_program,
                        {"-C", "-o", "root", "-m", "644", "src", "theirs"},
                        options);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(install_program +
                      ": cannot change ownership of `theirs': Operation not "
                      "permitted\n",
                  r.err);
    }
}

TEST(InstallCompare, ChecksAsWithoutTheOption)
{
    TempDir t;
    write_file(t / "a", source_content);
    mkdir((t / "x").c_str(), 0755);
    write_file(t / "x/a", "another a");
    mkdir((t / "y").c_str(), 0755);
    // Equal to what is already in dir, with the default mode, so that only its name can be the
    // reason for the refusal.
    make_equal(t / "y/a", 0755);
    mkdir((t / "dir").c_str(), 0755);
    make_equal(t / "dir/a", 0755);
    Snapshot a = snapshot_of(t / "dir/a");
    // The first a is left alone, yet counts as written: later sources of
    // that name are refused as they would be after a copy, also an equal
    // one.
    RunResult r = run_install(t, {"-C", "a", "x/a", "y/a", "dir"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("install: will not overwrite just-created `dir/a' with `x/a'\n"
              "install: will not overwrite just-created `dir/a' with `y/a'\n",
              r.err);
    expect_untouched(a, t / "dir/a");

    // With the default mode the file would match itself in content and attributes, so the check
    // for one and the same file has to come before any comparison.
    chmod((t / "a").c_str(), 0755);
    r = run_install(t, {"-C", "a", "a"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("install: `a' and `a' are the same file\n", r.err);

    r = run_install(t, {"-C", "missing", "dest"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("install: cannot stat `missing': No such file or directory\n",
              r.err);
}

TEST(InstallCompare, DirectoriesAsWithoutTheOption)
{
    std::vector<std::string> args = {"-v", "-d", "-m", "700", "p/q", "r"};
    TempDir plain, compared;
    // The run without -C serves as the reference. Both start in an empty directory with relative
    // names, so their messages can be compared as they are.
    RunResult expected = run_install(plain, args);
    args.insert(args.begin(), "-C");
    RunResult r = run_install(compared, args);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(expected.err, r.err);
    EXPECT_EQ(expected.out, r.out);
    for (const char *name : {"p", "p/q", "r"}) {
        SCOPED_TRACE(name);
        // "p" is only a leading directory of "p/q", but -d gives the mode of -m to those as well.
        EXPECT_EQ(0700, mode_of(compared / name));
    }
}
