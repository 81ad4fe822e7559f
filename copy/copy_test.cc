// Tests of copying one file: refusals, removal and backups of an existing
// destination, link destinations and the set of written destinations.
#include "copy/copy.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "copy/created_set.h"
#include "testing/copy_runs.h"
#include "testing/testing.h"

// Runs copy on small files in a temporary directory that is built anew for a test, and judges it
// by the captured messages and by what the directory holds afterwards: contents, file types,
// inodes and link counts. A test sets up its own extra files, adjusts the fixture's options,
// passes them to run_copy and then looks at the result. The options and the directory carry over
// from one row of a loop to the next, so a row must set or remove whatever it depends on. The
// directory member has to stay declared before the string that copies its path, because members
// are initialized in that order.
struct CopyOne : testing::Test {
    TempDir dir;
    CopyOptions options = install_options();
    std::string d = dir.path;
    void SetUp() override
    {
        write_file(dir / "x", "x data");
        write_file(dir / "x~", "old x");
        write_file(dir / "b", "b data");
        ASSERT_EQ(0, mkdir((dir / "sub").c_str(), 0755));
        ASSERT_EQ(0, symlink("sub", (dir / "subl").c_str()));
        ASSERT_EQ(0, symlink("x", (dir / "s").c_str()));
        // A link under the name c's backup would take.
        write_file(dir / "c", "c data");
        ASSERT_EQ(0, symlink("x", (dir / "c~").c_str()));
    }
};

// The rows share one directory and nothing is restored between them. That works because a refusal
// must change nothing, and a row that did damage fails in its own checks under its own trace.
TEST_F(CopyOne, RefusalsLeaveEverythingInPlace)
{
    // Source and destination are relative to the test directory. The error text leaves out the
    // program name, which the check below puts in front.
    struct Case {
        const char *what, *source, *dest;
        BackupMethod backup;
        std::string err;
    };
    // The backup rows turn on names and links. Copying x~ onto x with simple backups would move x
    // to x~, over the very source. In the last row c~ is a link to x, so its status read through
    // the link is that of x and says nothing about the entry c~ itself; the spelling ./c~ also
    // differs from the backup name c~, so comparing the strings would not find the clash.
    const Case cases[] = {
        {"missing source", "nope", "b", BACKUP_NONE,
         "cannot stat " + q(d + "/nope") + ": No such file or directory\n"},
        {"one name twice", "x", "x", BACKUP_NONE,
         q(d + "/x") + " and " + q(d + "/x") + " are the same file\n"},
        {"one entry spelled twice", "x", "./x", BACKUP_NONE,
         q(d + "/x") + " and " + q(d + "/./x") + " are the same file\n"},
        {"one name twice, backups", "x", "x", BACKUP_SIMPLE,
         q(d + "/x") + " and " + q(d + "/x") + " are the same file\n"},
        {"link to the destination as source", "s", "x", BACKUP_NONE,
         q(d + "/s") + " and " + q(d + "/x") + " are the same file\n"},
        {"link to the destination as source, backups", "s", "x",
         numbered_backups,
         q(d + "/s") + " and " + q(d + "/x") + " are the same file\n"},
        {"directory source", "sub", "b", BACKUP_NONE,
         "omitting directory " + q(d + "/sub") + "\n"},
        {"link to a directory as source", "subl", "b", BACKUP_NONE,
         "omitting directory " + q(d + "/subl") + "\n"},
        {"directory destination", "x", "sub", BACKUP_NONE,
         "cannot overwrite directory " + q(d + "/sub") +
             " with non-directory\n"},
        {"destination under a regular file", "x", "b/x", BACKUP_NONE,
         "cannot stat " + q(d + "/b/x") + ": Not a directory\n"},
        {"backup would destroy the source", "x~", "x", BACKUP_SIMPLE,
         "backing up " + q(d + "/x") + " would destroy source;  " +
             q(d + "/x~") + " not copied\n"},
        {"backup would replace the link that is the source", "./c~", "c",
         BACKUP_SIMPLE,
         "backing up " + q(d + "/c") + " would destroy source;  " +
             q(d + "/./c~") + " not copied\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        options.backup_type = c.backup;
        // Reporting is on so that a report line printed before the refusal would show up in the
        // output, which must stay empty.
        options.report_copies = true;
        Captured run = run_copy(dir / c.source, dir / c.dest, options);
        EXPECT_FALSE(run.ok);
        EXPECT_EQ("prog: " + c.err, run.err);
        EXPECT_EQ("", run.out);
        EXPECT_EQ("x data", read_file(dir / "x"));
        EXPECT_EQ("old x", read_file(dir / "x~"));
        EXPECT_EQ("b data", read_file(dir / "b"));
        EXPECT_EQ("c data", read_file(dir / "c"));
        // The status is that of the link itself. Reading c~ would give x's data, and so could not
        // tell the link from a regular file copied over it.
        EXPECT_TRUE(S_ISLNK(status_of(dir / "c~").st_mode));
        EXPECT_TRUE(S_ISDIR(status_of(dir / "sub").st_mode));
    }
}

// The destination's own permissions do not matter, since the copy is a new file that takes over
// the name and b is never opened for writing.
TEST_F(CopyOne, ReadOnlyDestinationIsReplaced)
{
    ASSERT_EQ(0, chmod((dir / "b").c_str(), 0444));
    options.report_copies = true;
    Captured run = run_copy(dir / "x", dir / "b", options);
    EXPECT_TRUE(run.ok) << run.err;
    EXPECT_EQ(q(d + "/x") + " -> " + q(d + "/b") + "\n", run.out);
    EXPECT_EQ("x data", read_file(dir / "b"));
    // The mode is 0600 and not the old 0444, which shows that the name now stands for the new file
    // with its own permission bits.
    EXPECT_EQ(0600u, status_of(dir / "b").st_mode & 07777);
}

// With b.~1~ present, the next numbered backup is 1 + 1, so b.~2~. The "existing" method gives the
// same name because a numbered backup is there already, while the simple method takes b~
// regardless.
TEST_F(CopyOne, BackupsAreMadeAndReported)
{
    write_file(dir / "b.~1~", "older b");
    struct Case {
        BackupMethod method;
        const char *backup;
    };
    const Case cases[] = {
        {BACKUP_SIMPLE, "b~"},
        {BACKUP_EXISTING, "b.~2~"},
        {numbered_backups, "b.~2~"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.backup);
        // The row before left "x data" in b, so the old content is written again to make the
        // backup recognizable.
        write_file(dir / "b", "b data");
        // The second and third rows expect the same name. If b.~2~ stayed from the second, the
        // third would find 2 as the highest number and make b.~3~.
        unlink((dir / c.backup).c_str());
        options.backup_type = c.method;
        options.report_copies = true;
        Captured run = run_copy(dir / "x", dir / "b", options);
        EXPECT_TRUE(run.ok) << run.err;
        EXPECT_EQ(q(d + "/x") + " -> " + q(d + "/b") +
                      " (backup: " + q(d + "/" + c.backup) + ")\n",
                  run.out);
        EXPECT_EQ("x data", read_file(dir / "b"));
        EXPECT_EQ("b data", read_file(dir / c.backup));
        EXPECT_EQ("older b", read_file(dir / "b.~1~"));
    }
}

// The old file keeps its name and an earlier backup stays until the copy
// is complete: a failed copy changes neither, and prints no unbackup line.
TEST_F(CopyOne, FailedCopyLeavesTheDestinationAndItsBackup)
{
    // A socket can be examined but not opened, so the copy gets past its checks on the names and
    // fails when it turns to the data.
    std::string sock = dir / "sock";
    make_socket(sock);
    write_file(dir / "b~", "earlier backup");
    options.backup_type = BACKUP_SIMPLE;
    options.report_copies = true;
    Captured run = run_copy(sock, dir / "b", options);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ("prog: cannot open " + q(sock) +
                  " for reading: No such device or address\n",
              run.err);
    // The report line comes before the data is read, so it appears even though the copy fails, and
    // it names a backup that is not made in the end.
    EXPECT_EQ(q(sock) + " -> " + q(d + "/b") + " (backup: " + q(d + "/b~") +
                  ")\n",
              run.out);
    EXPECT_EQ("b data", read_file(dir / "b"));
    EXPECT_EQ("earlier backup", read_file(dir / "b~"));
}

// The old file is removed while the copy reads a FIFO: the new file then
// takes the free name, and there is nothing left to back up.
TEST_F(CopyOne, DestinationGoneDuringTheCopyIsNotBackedUp)
{
    std::string fifo = d + "/fifo", dest = d + "/b";
    make_fifo(fifo, 0600);
    options.backup_type = BACKUP_SIMPLE;
    std::thread writer([&] {
        // Opening a FIFO for writing blocks until a reader has it open, so this returns once the
        // copy has opened its source.
        int fd = open(fifo.c_str(), O_WRONLY);
        // The source is opened before the destination is examined: give
        // the copy the time to find the old file.
        usleep(50000);
        // The removal must come before the descriptor is closed: until then the copy sees no end
        // of file and cannot finish and name its result.
        unlink(dest.c_str());
        EXPECT_EQ(3, write(fd, "new", 3));
        close(fd);
    });
    Captured run = run_copy(fifo, dest, options);
    writer.join();
    EXPECT_TRUE(run.ok) << run.err;
    EXPECT_EQ("new", read_file(dest));
    EXPECT_FALSE(exists(dest + "~"));
}

TEST_F(CopyOne, FailedCopyKeepsTheOldFile)
{
    std::string sock = dir / "sock";
    make_socket(sock);
    // Listed after the socket is made, so that the comparison at the end shows any staging file
    // the failed copy left behind.
    std::vector<std::string> before = entries_of(d);
    Captured run = run_copy(sock, dir / "b", options);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ("", run.out);
    EXPECT_EQ("b data", read_file(dir / "b"));
    EXPECT_EQ(before, entries_of(d));
}

// A dangling link counts as no destination: the copy takes its place,
// and nothing is written where it points.
TEST_F(CopyOne, DanglingLinkIsReplaced)
{
    for (BackupMethod method : {BACKUP_NONE, BACKUP_SIMPLE}) {
        SCOPED_TRACE(method);
        // In the second round l is the regular file made by the first, and symlink would fail on a
        // name that is taken.
        unlink((dir / "l").c_str());
        ASSERT_EQ(0, symlink("elsewhere", (dir / "l").c_str()));
        options.backup_type = method;
        Captured run = run_copy(dir / "x", dir / "l", options);
        EXPECT_TRUE(run.ok) << run.err;
        EXPECT_EQ("", run.err);
        EXPECT_TRUE(S_ISREG(status_of(dir / "l").st_mode));
        EXPECT_EQ("x data", read_file(dir / "l"));
        EXPECT_FALSE(exists(dir / "elsewhere"));
        // This holds with simple backups too: as the link counts as no destination, there is
        // nothing to move aside.
        EXPECT_FALSE(exists(dir / "l~"));
    }
}

// A missing destination is normal, so "No such file or directory" on looking at it is no error
// yet; the failure comes when the new file is to be created. A regular file in place of the
// directory, as in the refusals above, is reported as a failed stat instead.
TEST_F(CopyOne, DestinationInMissingDirectoryCannotBeCreated)
{
    Captured run = run_copy(dir / "x", dir / "none/x", options);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ("prog: cannot create regular file " + q(d + "/none/x") +
                  ": No such file or directory\n",
              run.err);
}

// Sharing an inode with the source is no reason to refuse here: h is another name for x and s
// leads to x, yet replacing either entry leaves x whole.
TEST_F(CopyOne, LinkDestinationsAreReplacedNotFollowed)
{
    for (BackupMethod method : {BACKUP_NONE, BACKUP_SIMPLE}) {
        SCOPED_TRACE(method);
        unlink((dir / "h").c_str());
        unlink((dir / "h~").c_str());
        unlink((dir / "s~").c_str());
        // Now x has two links, x and h. Replacing h drops the count to 1; keeping the old entry as
        // h~ leaves it at 2.
        ASSERT_EQ(0, link((dir / "x").c_str(), (dir / "h").c_str()));
        unlink((dir / "s").c_str());
        ASSERT_EQ(0, symlink("x", (dir / "s").c_str()));
        options.backup_type = method;
        // All these files hold "x data", so the inode is what tells a new file from the old one.
        ino_t x_inode = status_of(dir / "x").st_ino;

        Captured run = run_copy(dir / "x", dir / "h", options);
        EXPECT_TRUE(run.ok) << run.err;
        EXPECT_NE(x_inode, status_of(dir / "h").st_ino);
        EXPECT_EQ("x data", read_file(dir / "h"));
        // The backup, when made, is the old link itself.
        EXPECT_EQ(method == BACKUP_NONE ? 1u : 2u,
                  status_of(dir / "x").st_nlink);

        run = run_copy(dir / "x", dir / "s", options);
        EXPECT_TRUE(run.ok) << run.err;
        EXPECT_TRUE(S_ISREG(status_of(dir / "s").st_mode));
        EXPECT_EQ("x data", read_file(dir / "s"));
        // Had the copy gone through the link s, it would have put a new file in x's place.
        EXPECT_EQ(x_inode, status_of(dir / "x").st_ino);
        if (method != BACKUP_NONE) {
            EXPECT_EQ(x_inode, status_of(dir / "h~").st_ino);
            EXPECT_TRUE(S_ISLNK(status_of(dir / "s~").st_mode));
        }
    }
}

// Two sources are copied to one name in one run. The second is refused unless numbered backups
// keep the first result, here as t/x.~1~. The "existing" method is refused like the simple one, as
// t holds no numbered backup at that point.
TEST_F(CopyOne, JustCreatedDestinationIsNotOverwritten)
{
    ASSERT_EQ(0, mkdir((dir / "a").c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir / "t").c_str(), 0755));
    write_file(dir / "a/x", "from a");
    write_file(dir / "sub/x", "from sub");
    struct Case {
        BackupMethod method;
        bool second_made;
    };
    const Case cases[] = {
        {BACKUP_NONE, false},
        {BACKUP_SIMPLE, false},
        {BACKUP_EXISTING, false},
        {numbered_backups, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        // Each row is one run with a set of its own.
        for (const char *old : {"t/x", "t/x~", "t/x.~1~"})
            unlink((dir / old).c_str());
        options.backup_type = c.method;
        // The set must exist before the first copy, which records its destination there for the
        // second to find.
        start_created_set(&options);
        ASSERT_NE(nullptr, options.created_files);
        EXPECT_TRUE(run_copy(dir / "a/x", dir / "t/x", options).ok);
        Captured run = run_copy(dir / "sub/x", dir / "t/x", options);
        EXPECT_EQ(c.second_made, run.ok);
        if (c.second_made) {
            EXPECT_EQ("", run.err);
            EXPECT_EQ("from sub", read_file(dir / "t/x"));
            EXPECT_EQ("from a", read_file(dir / "t/x.~1~"));
        } else {
            EXPECT_EQ("prog: will not overwrite just-created " + q(d + "/t/x") +
                          " with " + q(d + "/sub/x") + "\n",
                      run.err);
            EXPECT_EQ("from a", read_file(dir / "t/x"));
        }
    }
}

// The set is in use, but b was not written through it. Existing before the run is no ground for
// refusal.
TEST_F(CopyOne, DestinationFromBeforeTheRunIsReplaced)
{
    start_created_set(&options);
    EXPECT_TRUE(run_copy(dir / "x", dir / "b", options).ok);
    EXPECT_EQ("x data", read_file(dir / "b"));
}
