// Tests of the staged copy: its states, what publishing and discarding
// leave behind, the backup swap, and the checks on every step.
#include "copy/staging.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "paths/names.h"
#include "testing/copy_runs.h"
#include "testing/dirs.h"
#include "testing/testing.h"

using Names = std::vector<std::string>;

// Starts STAGED for DEST and fills it with DATA, leaving it FILLED.
static void stage_filled(StagedCopy *staged, const std::string &dest,
                         const std::string &data, int dir_fd, bool private_dir)
{
    // Callers pass -1 for dir_fd except StepAfterTheEndStops, which hands in a descriptor of the
    // destination's directory.
    start_staging(staged, dest.c_str(), last_component(dest.c_str()), dir_fd,
                  private_dir);
    // A failed ASSERT returns only from this helper, not from the test. A caller that must not go
    // on with a half-made copy therefore wraps the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(STAGE_CREATED, staged->state);
    ASSERT_GE(create_staged_file(staged, 0644), 0) << strerror(errno);
    // A short write counts as a failure too. The cast keeps the comparison signed, so an error
    // shows up as -1 and not as a huge size.
    ASSERT_EQ(static_cast<ssize_t>(data.size()),
              write(staged->fd, data.data(), data.size()));
    mark_staged_filled(staged);
    ASSERT_EQ(STAGE_FILLED, staged->state);
}

// What a test leaves in DIR once the run's private directory is gone, as
// it is at exit.
static Names left_in(const TempDir &dir)
{
    // This ends the run for the whole process, so tests call left_in once they are done with the
    // copy. Listing first would catch the directory before the cleanup that the expected names
    // assume.
    end_staging_run();
    return entries_of(dir.path);
}

// Fixture for the tests that stage copies in this process. TearDown also runs after a failed
// ASSERT has left a test early, so a run cut short does not carry over into the next test.
struct Staging : testing::Test {
    void TearDown() override
    {
        end_staging_run();
    }
};

// Each row publishes over a different mix of what is really under the name and what the copy was
// told about it. The last two rows make the two disagree: the name is taken though marked free, or
// free though marked taken. Publishing has to succeed in both.
TEST_F(Staging, PublishedCopyTakesTheNameAndLeavesNothingElse)
{
    struct Case {
        const char *what;
        const char *old;       // what stands under the name, or null
        bool destination_free; // what the engine found there before
        bool private_dir;
    };
    const Case cases[] = {
        {"new name, unnamed file", nullptr, true, false},
        {"new name, private directory", nullptr, true, true},
        {"replaces a file, unnamed file", "old", false, false},
        {"replaces a file, private directory", "old", false, true},
        {"name taken after it was found free", "old", true, false},
        {"name found taken but free again", nullptr, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string dest = dir / "b";
        if (c.old != nullptr)
            write_file(dest, c.old);
        // Taken before staging starts, as the baseline for the descriptor check at the end of the
        // pass.
        int free_fd = lowest_free_fd();
        StagedCopy staged;
        ASSERT_NO_FATAL_FAILURE(
            stage_filled(&staged, dest, "new data", -1, c.private_dir));
        // Set by hand after staging, so the flag can contradict the directory: the fifth row has
        // "old" under the name and still says true.
        staged.destination_free = c.destination_free;
        Captured run =
            capture_output([&] { return publish_staged(&staged, false); });
        EXPECT_TRUE(run.ok) << run.err;
        EXPECT_EQ("", run.err);
        EXPECT_EQ(STAGE_PUBLISHED, staged.state);
        EXPECT_EQ("new data", read_file(dest));
        EXPECT_EQ(Names{"b"}, left_in(dir));
        // Compared after left_in has ended the run, so descriptors that the run gives up at its
        // end do not count. If 5 was the lowest free number before and something still holds it,
        // the lowest is now higher and the check fails.
        EXPECT_EQ(free_fd, lowest_free_fd());
    }
}

// Discards from each point a copy can have reached: started, with a file, and filled. The calls
// are spelled out here because stage_filled goes all the way to FILLED.
TEST_F(Staging, DiscardLeavesTheOldDestinationAndNoTrace)
{
    struct Case {
        const char *what;
        // A row with fill set must also set create, since the data is written through the
        // descriptor that create_staged_file opens.
        bool create, fill, private_dir;
        const char *old; // what stands under the name, or null
    };
    const Case cases[] = {
        {"created, no file yet", false, false, false, "old"},
        {"created with its file, unnamed", true, false, false, "old"},
        {"created with its file, private directory", true, false, true, "old"},
        {"filled, unnamed", true, true, false, "old"},
        {"filled, private directory", true, true, true, "old"},
        {"filled, to a new name", true, true, true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string dest = dir / "b";
        if (c.old != nullptr)
            write_file(dest, c.old);
        int free_fd = lowest_free_fd();
        StagedCopy staged;
        start_staging(&staged, dest.c_str(), last_component(dest.c_str()), -1,
                      c.private_dir);
        if (c.create) {
            ASSERT_GE(create_staged_file(&staged, 0644), 0) << strerror(errno);
        }
        if (c.fill) {
            ASSERT_EQ(3, write(staged.fd, "new", 3));
            mark_staged_filled(&staged);
        }
        Captured run = capture_output([&] {
            // The same true makes the discard in MovedBackupStaysOrComesBack print its
            // "(unbackup)" line. No backup was moved here, so the output must stay empty.
            discard_staged(&staged, true);
            return true;
        });
        EXPECT_EQ("", run.out);
        EXPECT_EQ("", run.err);
        EXPECT_EQ(STAGE_DISCARDED, staged.state);
        // With no old file there is nothing to read. That the new name was not left behind is then
        // checked by the empty listing below.
        if (c.old != nullptr) {
            EXPECT_EQ(c.old, read_file(dest));
        }
        EXPECT_EQ(c.old != nullptr ? Names{"b"} : Names{}, left_in(dir));
        EXPECT_EQ(free_fd, lowest_free_fd());
    }
}

// A backup moved aside before the copy stays when the copy is published
// and comes back, with its report line, when the copy is discarded.
TEST_F(Staging, MovedBackupStaysOrComesBack)
{
    for (bool publish : {true, false}) {
        SCOPED_TRACE(publish ? "published" : "discarded");
        TempDir dir;
        std::string dest = dir / "b", backup = dir / "b~";
        write_file(dest, "old");
        StagedCopy staged;
        ASSERT_NO_FATAL_FAILURE(stage_filled(&staged, dest, "new", -1, false));
        // The backup name goes in as a heap copy that the test does not free. publish_with_backup,
        // by contrast, is given a pointer into a string the test keeps.
        ASSERT_EQ(0, move_to_backup(&staged, strdup(backup.c_str()), false))
            << strerror(errno);
        // From the move until the publish or discard below, nothing stands under the destination's
        // name.
        EXPECT_FALSE(exists(dest));
        EXPECT_EQ("old", read_file(backup));
        Captured run = capture_output([&] {
            // Only the publish branch yields a real result. The discard branch returns true to
            // satisfy capture_output, so run.ok says nothing about it.
            if (publish)
                return publish_staged(&staged, true);
            discard_staged(&staged, true);
            return true;
        });
        EXPECT_TRUE(run.ok) << run.err;
        EXPECT_EQ("", run.err);
        if (publish) {
            EXPECT_EQ("", run.out);
            EXPECT_EQ("new", read_file(dest));
            EXPECT_EQ("old", read_file(backup));
            // The extra parentheses stop the preprocessor from splitting the macro argument at the
            // comma between the braces. Names{"b"} has no such comma and can do without.
            EXPECT_EQ((Names{"b", "b~"}), left_in(dir));
        } else {
            EXPECT_EQ(q(backup) + " -> " + q(dest) + " (unbackup)\n", run.out);
            EXPECT_EQ("old", read_file(dest));
            EXPECT_EQ(Names{"b"}, left_in(dir));
        }
    }
}

TEST_F(Staging, BackupSwapKeepsTheOldFileUnderTheBackupName)
{
    struct Case {
        const char *what, *backup;
        const char *earlier; // what stood under the backup name, or null
        // When true, an existing backup name must not be overwritten, and the swap reports
        // SWAP_BACKUP_TAKEN as the next test shows. When false, an earlier backup is replaced, as
        // in the second row.
        bool no_replace;
    };
    const Case cases[] = {
        {"simple backup", "b~", nullptr, false},
        {"simple backup replaces an earlier one", "b~", "older", false},
        {"free numbered name", "b.~1~", nullptr, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string dest = dir / "b", backup = dir / c.backup;
        write_file(dest, "old");
        if (c.earlier != nullptr)
            write_file(backup, c.earlier);
        StagedCopy staged;
        ASSERT_NO_FATAL_FAILURE(stage_filled(&staged, dest, "new", -1, false));
        // Starts as a failure, so SWAP_DONE can only come from the call inside the lambda.
        BackupSwap swap = SWAP_FAILED;
        Captured run = capture_output([&] {
            swap = publish_with_backup(&staged, backup.c_str(), c.no_replace,
                                       false);
            return true;
        });
        EXPECT_EQ(SWAP_DONE, swap) << run.err;
        EXPECT_EQ("", run.err);
        EXPECT_EQ(STAGE_PUBLISHED, staged.state);
        EXPECT_EQ("new", read_file(dest));
        EXPECT_EQ("old", read_file(backup));
        // The old file's second name, made on the way, is gone.
        EXPECT_EQ(1u, status_of(backup).st_nlink);
        EXPECT_EQ((Names{"b", c.backup}), left_in(dir));
    }
}

// A swap that finds the backup name taken, or the destination gone,
// changes nothing and leaves the copy staged for the engine's next try.
TEST_F(Staging, BackupSwapThatCannotBeMadeLeavesTheCopyStaged)
{
    // The name b.~1~ is taken in both rounds; only the destination's presence differs. The round
    // without it thus also shows which of the two obstacles is reported.
    for (bool gone : {false, true}) {
        SCOPED_TRACE(gone ? "destination gone" : "numbered name taken");
        TempDir dir;
        std::string dest = dir / "b", first = dir / "b.~1~",
                    second = dir / "b.~2~";
        write_file(dest, "old");
        write_file(first, "older");
        StagedCopy staged;
        ASSERT_NO_FATAL_FAILURE(stage_filled(&staged, dest, "new", -1, false));
        if (gone) {
            ASSERT_EQ(0, unlink(dest.c_str()));
        }
        BackupSwap swap = SWAP_FAILED;
        Captured run = capture_output([&] {
            swap = publish_with_backup(&staged, first.c_str(), true, false);
            return true;
        });
        // A missing destination wins over a taken backup name: with both true, the answer is
        // SWAP_NAME_FREE.
        EXPECT_EQ(gone ? SWAP_NAME_FREE : SWAP_BACKUP_TAKEN, swap);
        EXPECT_EQ("", run.err);
        EXPECT_EQ(STAGE_FILLED, staged.state);
        EXPECT_EQ("older", read_file(first));
        // The missing file is written as "" on both sides, and read_file is called only when there
        // is something to read.
        EXPECT_EQ(gone ? "" : "old", exists(dest) ? read_file(dest) : "");
        // The same copy is now published without being filled again: directly if the name is free,
        // otherwise by a swap to the next number, b.~2~.
        if (gone) {
            EXPECT_EQ(1, publish_staged_if_free(&staged, false));
        } else {
            EXPECT_EQ(SWAP_DONE, publish_with_backup(&staged, second.c_str(),
                                                     true, false));
            EXPECT_EQ("old", read_file(second));
        }
        EXPECT_EQ(STAGE_PUBLISHED, staged.state);
        EXPECT_EQ("new", read_file(dest));
        // Vectors compare position by position, so the expected names stand in byte order: "b",
        // then "b.~1~", then "b.~2~".
        EXPECT_EQ(gone ? (Names{"b", "b.~1~"}) : (Names{"b", "b.~1~", "b.~2~"}),
                  left_in(dir));
    }
}

TEST_F(Staging, PublishIfFreeWaitsWhileTheNameIsTaken)
{
    struct Case {
        const char *what;
        bool private_dir, link;
    };
    const Case cases[] = {
        {"file there, unnamed copy", false, false},
        {"file there, private directory", true, false},
        {"dangling link there", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string dest = dir / "b";
        // A dangling link still occupies the name, although opening or stat-ing through it finds
        // no file. A check that followed the link would wrongly take the name for free.
        if (c.link)
            ASSERT_EQ(0, symlink("nowhere", dest.c_str()));
        else
            write_file(dest, "old");
        StagedCopy staged;
        ASSERT_NO_FATAL_FAILURE(
            stage_filled(&staged, dest, "new", -1, c.private_dir));
        // The flag is out of date on purpose: it says free while the name is taken, and publishing
        // must still hold back.
        staged.destination_free = true;
        // The result 0 means the name is taken and the copy is kept; 1, below, means it was
        // published. Comparing with 0 makes any other result fail run.ok.
        Captured run = capture_output(
            [&] { return publish_staged_if_free(&staged, false) == 0; });
        EXPECT_TRUE(run.ok);
        EXPECT_EQ("", run.err);
        EXPECT_EQ(STAGE_FILLED, staged.state);
        // The link has to survive as a link. Its content cannot be compared, because its target
        // does not exist.
        if (c.link)
            EXPECT_TRUE(S_ISLNK(status_of(dest).st_mode));
        else
            EXPECT_EQ("old", read_file(dest));
        ASSERT_EQ(0, unlink(dest.c_str()));
        EXPECT_EQ(1, publish_staged_if_free(&staged, false));
        EXPECT_EQ(STAGE_PUBLISHED, staged.state);
        EXPECT_EQ("new", read_file(dest));
        EXPECT_EQ(Names{"b"}, left_in(dir));
    }
}

// A program given the new file's name (a stripper) may have put anything
// there: only a regular file of this user is taken back.
TEST_F(Staging, ReopenTakesBackOnlyTheOwnRegularFile)
{
    struct Case {
        const char *what;
        int (*replace)(int dir, const char *name); // 0, or -1
        int errnum;                                // 0: reopened
        bool needs_root;
    };
    const Case cases[] = {
        {"left as it was", [](int, const char *) { return 0; }, 0, false},
        {"replaced by a link to a file",
         [](int dir, const char *name) {
             // In a run as root the link's target is itself a regular file of this user, so the
             // refusal must rest on the link and not on what it points to.
             return unlinkat(dir, name, 0) == 0
                        ? symlinkat("/etc/passwd", dir, name)
                        : -1;
         },
         ELOOP, false},
        {"replaced by a FIFO",
         [](int dir, const char *name) {
             // The FIFO belongs to this user, so only its type can rule it out. Opening one can
             // wait for a peer, and a reopen that waited would hang the test.
             return unlinkat(dir, name, 0) == 0 ? mkfifoat(dir, name, 0600)
                                                : -1;
         },
         EPERM, false},
        {"given to another user",
         [](int dir, const char *name) {
             return fchownat(dir, name, nobody_uid, nobody_gid, 0);
         },
         EPERM, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && geteuid() != 0)
            continue; // only root can give a file away
        TempDir dir;
        std::string dest = dir / "b";
        StagedCopy staged;
        // The private directory gives the new file a name, which the replace functions need in
        // order to act on it.
        ASSERT_NO_FATAL_FAILURE(stage_filled(&staged, dest, "new", -1, true));
        ASSERT_EQ(0, close_staged_file(&staged));
        ASSERT_EQ(0, c.replace(staged.file_dir_fd, staged.file_name));
        int result = reopen_staged_file(&staged);
        // Saved at once, since the checks and cleanup that follow may change errno.
        int errnum = errno;
        if (c.errnum == 0) {
            EXPECT_EQ(0, result) << strerror(errnum);
            EXPECT_TRUE(staged.status_read);
            // The status must describe the file as reopened: 3 bytes, the length of "new".
            EXPECT_EQ(3, staged.status.st_size);
            EXPECT_TRUE(publish_staged(&staged, false));
            EXPECT_EQ("new", read_file(dest));
            EXPECT_EQ(Names{"b"}, left_in(dir));
        } else {
            EXPECT_EQ(-1, result);
            EXPECT_EQ(c.errnum, errnum);
            // After a refusal the copy holds no descriptor but can still be discarded. That
            // discard must also clear away whatever replaced the file, as the empty listing shows.
            EXPECT_EQ(-1, staged.fd);
            discard_staged(&staged, false);
            EXPECT_EQ(Names{}, left_in(dir));
        }
    }
}

// A fatal signal in the middle of a copy removes the new file and puts
// the backup back, as if the copy had never started.
TEST_F(Staging, FatalSignalUndoesTheCopyInProgress)
{
    for (bool private_dir : {false, true}) {
        SCOPED_TRACE(private_dir ? "private directory" : "unnamed file");
        TempDir dir;
        std::string dest = dir / "b", backup = dir / "b~";
        write_file(dest, "old");
        // Runs in the child process that EXPECT_EXIT forks, so the signal handlers and the copy's
        // state never reach the test process. Only the changes in the directory do.
        auto copy_then_die = [&] {
            catch_fatal_signals();
            StagedCopy staged;
            stage_filled(&staged, dest, "new", -1, private_dir);
            if (move_to_backup(&staged, strdup(backup.c_str()), false) != 0)
                _exit(3);
            // The exit codes 3 and 4 mark a failed backup move and a signal that did not kill.
            // Neither counts as death by SIGTERM, so both fail the expectation.
            raise(SIGTERM);
            _exit(4);
        };
        EXPECT_EXIT(copy_then_die(), testing::KilledBySignal(SIGTERM), "");
        EXPECT_EQ("old", read_file(dest));
        // Uses entries_of and not left_in: the dying child must have removed everything itself,
        // without help from end_staging_run in this process.
        EXPECT_EQ(Names{"b"}, entries_of(dir.path));
    }
}

// A step out of order is a bug: it stops the process before it can name
// or remove a file.
TEST(StagingDeathTest, StepInTheWrongStateStops)
{
    struct Case {
        const char *what;
        // The state the copy is brought to before the step runs.
        StageState reach;
        void (*step)(StagedCopy *);
    };
    const Case cases[] = {
        {"publish after discard", STAGE_DISCARDED,
         [](StagedCopy *s) { publish_staged(s, false); }},
        {"publish if free after discard", STAGE_DISCARDED,
         [](StagedCopy *s) { publish_staged_if_free(s, false); }},
        {"discard twice", STAGE_DISCARDED,
         [](StagedCopy *s) { discard_staged(s, false); }},
        {"discard after publish", STAGE_PUBLISHED,
         [](StagedCopy *s) { discard_staged(s, false); }},
        {"publish twice", STAGE_PUBLISHED,
         [](StagedCopy *s) { publish_staged(s, false); }},
        {"backup swap after publish", STAGE_PUBLISHED,
         [](StagedCopy *s) {
             std::string backup = std::string(s->destination) + "~";
             publish_with_backup(s, backup.c_str(), false, false);
         }},
        {"publish before the data is in", STAGE_CREATED,
         [](StagedCopy *s) { publish_staged(s, false); }},
        {"link before the data is in", STAGE_CREATED,
         [](StagedCopy *s) { try_link_in_place(s, false); }},
        {"wait before the data is in", STAGE_CREATED,
         [](StagedCopy *s) { mark_staged_waiting(s); }},
        {"filled twice", STAGE_FILLED,
         [](StagedCopy *s) { mark_staged_filled(s); }},
        {"second file", STAGE_FILLED,
         [](StagedCopy *s) { create_staged_file(s, 0600); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string dest = dir / "b";
        write_file(dest, "old");
        StagedCopy staged;
        start_staging(&staged, dest.c_str(), last_component(dest.c_str()), -1,
                      false);
        ASSERT_GE(create_staged_file(&staged, 0644), 0) << strerror(errno);
        ASSERT_EQ(3, write(staged.fd, "new", 3));
        // The other three states all pass through FILLED, because publishing requires it and the
        // discards here start from it.
        if (c.reach != STAGE_CREATED)
            mark_staged_filled(&staged);
        if (c.reach == STAGE_PUBLISHED) {
            ASSERT_TRUE(publish_staged(&staged, false));
        }
        if (c.reach == STAGE_DISCARDED)
            discard_staged(&staged, false);
        // The step runs in a forked child, so its abort leaves this process's copy in the state
        // reached above. Files are shared, however, so damage done before the abort would show in
        // the checks below.
        EXPECT_EXIT(c.step(&staged), testing::KilledBySignal(SIGABRT), "");
        EXPECT_EQ(c.reach == STAGE_PUBLISHED ? "new" : "old", read_file(dest));
        // Only an unfinished copy still needs a discard. For a published or discarded one, this
        // call would itself abort, as the table shows.
        if (staged.state == STAGE_CREATED || staged.state == STAGE_FILLED)
            discard_staged(&staged, false);
        EXPECT_EQ(Names{"b"}, left_in(dir));
    }
}

// The calling sequence allows these steps only while the copy is CREATED
// or FILLED; after its end they would act on names it no longer owns: a
// backup moved now takes the just-published file away from its name.
TEST(StagingDeathTest, StepAfterTheEndStops)
{
    struct Case {
        const char *what;
        bool publish;
        void (*step)(StagedCopy *);
    };
    const Case cases[] = {
        {"backup moved after publish", true,
         [](StagedCopy *s) {
             std::string backup = std::string(s->destination) + "~";
             move_to_backup(s, strdup(backup.c_str()), false);
         }},
        {"backup moved after discard", false,
         [](StagedCopy *s) {
             std::string backup = std::string(s->destination) + "~";
             move_to_backup(s, strdup(backup.c_str()), false);
         }},
        {"reopened after publish", true,
         [](StagedCopy *s) { reopen_staged_file(s); }},
        {"closed after discard", false,
         [](StagedCopy *s) { close_staged_file(s); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string dest = dir / "b";
        write_file(dest, "old");
        // The test owns this descriptor and closes it only after left_in has ended the run.
        int dir_fd = open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir_fd, 0);
        StagedCopy staged;
        ASSERT_NO_FATAL_FAILURE(
            stage_filled(&staged, dest, "new", dir_fd, false));
        if (c.publish) {
            ASSERT_TRUE(publish_staged(&staged, false));
        } else {
            discard_staged(&staged, false);
        }
        // If the step wrongly returns, _exit(0) ends the child with a normal status, which is not
        // death by SIGABRT. It also skips exit handlers, which could otherwise change the shared
        // directory.
        EXPECT_EXIT(
            {
                c.step(&staged);
                _exit(0);
            },
            testing::KilledBySignal(SIGABRT), "");
        // A backup moved in spite of the check would leave the name empty. That case reads as ""
        // and fails the comparison, without calling read_file on a missing file.
        EXPECT_EQ(c.publish ? "new" : "old",
                  exists(dest) ? read_file(dest) : "");
        EXPECT_EQ(Names{"b"}, left_in(dir));
        close(dir_fd);
    }
}
