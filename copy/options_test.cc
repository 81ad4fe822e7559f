// Tests of the options check, which must stop the process on a bad record.
#include "copy/options.h"

#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "copy/copy.h"
#include "testing/copy_runs.h"
#include "testing/testing.h"

// The failure of the check on FIELD: an assertion of valid_options in
// copy whose message names the field, so that it tells which check fired.
static std::string assertion_on(const std::string &field)
{
    return literal("copy:") + "[0-9]+" +
           literal(": valid_options: Assertion `") + ".*" + literal(field) +
           ".*" + literal("' failed.");
}

// Each field the check guards stops the process for the first value
// beyond what it allows, and for that field's check, not another's.
TEST(ValidOptionsDeathTest, BadRecordStopsTheProcess)
{
    struct Case {
        const char *what;
        void (*spoil)(CopyOptions *);
        const char *field;
    };
    const Case cases[] = {
        {"backup type one past numbered",
         [](CopyOptions *co) {
             co->backup_type = static_cast<BackupMethod>(numbered_backups + 1);
         },
         "backup_type"},
        {"backup type all ones, negative as a signed value",
         [](CopyOptions *co) {
             co->backup_type = static_cast<BackupMethod>(0xffffffffu);
         },
         "backup_type"},
        {"sparse mode below the first",
         [](CopyOptions *co) { co->sparse_mode = static_cast<SparseMode>(0); },
         "sparse_mode"},
        {"sparse mode past the last",
         [](CopyOptions *co) {
             co->sparse_mode = static_cast<SparseMode>(SPARSE_ALWAYS + 1);
         },
         "sparse_mode"},
        {"sync mode below the first",
         [](CopyOptions *co) { co->sync_mode = static_cast<SyncMode>(0); },
         "sync_mode"},
        {"sync mode past the last",
         [](CopyOptions *co) {
             co->sync_mode = static_cast<SyncMode>(SYNC_ALL + 1);
         },
         "sync_mode"},
        {"hard and symbolic links",
         [](CopyOptions *co) { co->hard_link = co->symbolic_link = true; },
         "hard_link"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CopyOptions co = install_options();
        c.spoil(&co);
        EXPECT_EXIT(valid_options(&co), testing::KilledBySignal(SIGABRT),
                    assertion_on(c.field));
    }
    EXPECT_EXIT(valid_options(nullptr), testing::KilledBySignal(SIGABRT),
                assertion_on("co"));
}

// The values at the edges of what each check allows pass.
TEST(ValidOptions, EveryAllowedValuePasses)
{
    CopyOptions co = install_options();
    for (BackupMethod b : {BACKUP_NONE, numbered_backups}) {
        co.backup_type = b;
        for (SparseMode m : {SPARSE_NEVER, SPARSE_AUTO, SPARSE_ALWAYS}) {
            co.sparse_mode = m;
            for (SyncMode y : {SYNC_NONE, SYNC_REPLACED, SYNC_ALL}) {
                co.sync_mode = y;
                EXPECT_TRUE(valid_options(&co)) << b << " " << m << " " << y;
            }
        }
    }
    co = install_options();
    co.hard_link = true;
    EXPECT_TRUE(valid_options(&co));
    co.hard_link = false;
    co.symbolic_link = true;
    EXPECT_TRUE(valid_options(&co));
}

TEST(ValidOptionsDeathTest, CopyChecksBeforeTouchingFiles)
{
    TempDir dir;
    write_file(dir / "a", "data");
    write_file(dir / "b", "old");
    CopyOptions co = install_options();
    co.sparse_mode = static_cast<SparseMode>(0);
    bool into_self;
    EXPECT_DEATH(copy((dir / "a").c_str(), (dir / "b").c_str(), false, &co,
                      &into_self, nullptr),
                 "Assertion");
    EXPECT_EQ("old", read_file(dir / "b"));
}

TEST(ValidOptions, InstallerRecordPasses)
{
    CopyOptions co = install_options();
    EXPECT_TRUE(valid_options(&co));
    co.backup_type = numbered_backups;
    co.sparse_mode = SPARSE_ALWAYS;
    EXPECT_TRUE(valid_options(&co));
}
