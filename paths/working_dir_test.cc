// Tests of recording and re-entering the working directory.
#include "paths/working_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/dirs.h"

using WorkingDir = InTempDir;

// Saves the working directory, moves away and returns, comparing cwd_id before and after, and
// checks both fatal reports by message and exit status. Steps that close standard streams or need
// other rights run in a death-test child, so the test process keeps its own. There a lambda
// returns an empty string for success or a text naming the failed step.
TEST_F(WorkingDir, DescriptorStaysAboveClosedStandardStreams)
{
    DirId here = cwd_id();
    auto check = [&]() -> std::string {
        // With 0, 1 and 2 free, a plain open would return 0, so the save has to duplicate its
        // descriptor to 3 or above.
        close(0);
        close(1);
        close(2);
        SavedDir saved;
        if (save_working_dir(&saved) != 0)
            return "save failed";
        if (saved.descriptor < 3 || saved.path != nullptr)
            return "not saved by a descriptor above 2";
        // Leaving for / first means a restore that did nothing would be noticed.
        if (chdir("/") != 0 || restore_working_dir(&saved) != 0)
            return "restore failed";
        free_saved_dir(&saved);
        return cwd_id() == here ? "" : "restored elsewhere";
    };
    // Standard error is closed, so only the status tells.
    EXPECT_EXIT(exit_with_verdict(check, false), ::testing::ExitedWithCode(0),
                "");
}

TEST_F(WorkingDir, UnreadableDirectoryIsRecordedByName)
{
    SKIP_UNLESS_ROOT("to become nobody");
    auto check = []() -> std::string {
        // Mode 0300 allows entry but not reading, so both opens in save_working_dir fail and it
        // falls back to the name.
        if (mkdir("locked", 0300) != 0 || chdir("locked") != 0)
            return "cannot enter locked";
        return round_trip_by_name(cwd_id(), 1);
    };
    EXPECT_EXIT(exit_with_verdict(check, true), ::testing::ExitedWithCode(0),
                "");
}

TEST_F(WorkingDir, RecordOfVanishedDirectoryFailsInPlace)
{
    ASSERT_EQ(0, mkdir("gone", 0755));
    SavedDir saved = {.descriptor = -1, .path = nullptr};
    // Resolved while the directory still exists, into malloc memory that free_saved_dir can
    // release.
    saved.path = realpath("gone", nullptr);
    ASSERT_NE(nullptr, saved.path);
    ASSERT_EQ(0, rmdir("gone"));
    DirId here = cwd_id();
    errno = 0;
    EXPECT_EQ(-1, restore_working_dir(&saved));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(here, cwd_id());
    free_saved_dir(&saved);
}

TEST(WorkingDirReports, PrintMessageAndExitWithFailureStatus)
{
    EXPECT_EXIT(report_cwd_save_failure(EACCES), ::testing::ExitedWithCode(1),
                ": unable to record current working directory: "
                "Permission denied\n$");
    EXPECT_EXIT(report_cwd_restore_failure(ENOENT),
                ::testing::ExitedWithCode(1),
                ": failed to return to initial working directory: "
                "No such file or directory\n$");
    // With 0, error() leaves out the system text and its colon.
    EXPECT_EXIT(report_cwd_restore_failure(0), ::testing::ExitedWithCode(1),
                ": failed to return to initial working directory\n$");
}
