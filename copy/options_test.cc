// Tests of the options check, which must stop the process on a bad record.
#include "copy/options.h"

#include <string>

#include <gtest/gtest.h>

#include "copy/copy.h"
#include "testing/copy_runs.h"
#include "testing/testing.h"

static std::string assertion(const std::string &check)
{
    return literal("copy:") + "[0-9]+" +
           literal(": valid_options: Assertion `" + check + "' failed.");
}

TEST(ValidOptionsDeathTest, BadRecordStopsTheProcess)
{
    struct Case {
        const char *what;
        void (*spoil)(CopyOptions *);
        const char *check;
    };
    const char *sparse_check =
        "((co->sparse_mode) == SPARSE_NEVER || (co->sparse_mode) == "
        "SPARSE_AUTO || (co->sparse_mode) == SPARSE_ALWAYS)";
    const char *sync_check =
        "((co->sync_mode) == SYNC_NONE || (co->sync_mode) == SYNC_REPLACED "
        "|| (co->sync_mode) == SYNC_ALL)";
    const char *backup_check =
        "((unsigned int) (co->backup_type) <= numbered_backups)";
    const Case cases[] = {
        {"backup type 4",
         [](CopyOptions *co) {
             co->backup_type = static_cast<BackupMethod>(4);
         },
         backup_check},
        {"backup type all ones",
         [](CopyOptions *co) {
             co->backup_type = static_cast<BackupMethod>(0xffffffffu);
         },
         backup_check},
        {"sparse mode 0",
         [](CopyOptions *co) { co->sparse_mode = static_cast<SparseMode>(0); },
         sparse_check},
        {"sparse mode 4",
         [](CopyOptions *co) { co->sparse_mode = static_cast<SparseMode>(4); },
         sparse_check},
        {"sync mode 0",
         [](CopyOptions *co) { co->sync_mode = static_cast<SyncMode>(0); },
         sync_check},
        {"hard and symbolic links",
         [](CopyOptions *co) { co->hard_link = co->symbolic_link = true; },
         "!(co->hard_link && co->symbolic_link)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CopyOptions co = install_options();
        c.spoil(&co);
        EXPECT_DEATH(valid_options(&co), assertion(c.check));
    }
    EXPECT_DEATH(valid_options(nullptr), assertion("co != ((void *)0)"));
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
