// Tests of the same-file decision and of the same-entry test of two names.
#include "copy/same_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/copy_runs.h"
#include "testing/testing.h"

// x a file, h a hard link of it, s and t symbolic links to it.
struct LinkedNames : testing::Test {
    TempDir dir;
    void SetUp() override
    {
        write_file(dir / "x", "x");
        // The hard link raises the link count of x to 2, which the decision without a backup needs
        // before it allows x onto h.
        ASSERT_EQ(0, link((dir / "x").c_str(), (dir / "h").c_str()));
        // The target is relative, so it resolves beside the link, inside the temporary directory.
        ASSERT_EQ(0, symlink("x", (dir / "s").c_str()));
        ASSERT_EQ(0, symlink("x", (dir / "t").c_str()));
        write_file(dir / "other", "o");
    }
    bool allowed(const std::string &source, const std::string &dest,
                 BackupMethod backup)
    {
        struct stat s, d;
        // stat follows links, so s, t, h and x all report one identity and get past the first
        // check. ASSERT_EQ can't be used here because the function returns a value.
        EXPECT_EQ(0, stat(source.c_str(), &s));
        EXPECT_EQ(0, stat(dest.c_str(), &d));
        CopyOptions options = install_options();
        options.backup_type = backup;
        return same_file_allowed(source.c_str(), &s, dest.c_str(), &d,
                                 &options);
    }
};

TEST_F(LinkedNames, SameFileDecisions)
{
    struct Case {
        const char *source, *dest;
        bool allowed;
    };
    // For s onto x, the backup branch refuses a link source with a non-link destination, and the
    // branch without backups refuses at its last line. The pair x and ./x is one entry under one
    // name, so it is refused either way.
    const Case cases[] = {
        {"x", "x", false},    {"x", "./x", false}, {"x", "h", true},
        {"x", "s", true},     {"s", "x", false},   {"s", "t", true},
        {"x", "other", true},
    };
    for (BackupMethod backup : {BACKUP_NONE, BACKUP_SIMPLE, numbered_backups})
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.source) + " onto " + c.dest +
                         ", backup method " + std::to_string(backup));
            EXPECT_EQ(c.allowed, allowed(dir / c.source, dir / c.dest, backup));
        }
}

TEST(SameFileName, ComparesLastComponentAndDirectory)
{
    TempDir dir;
    ASSERT_EQ(0, mkdir((dir / "d").c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir / "e").c_str(), 0755));
    std::string d = dir.path;
    struct Case {
        std::string a, b;
        bool same;
    };
    // The files named x, y and xy don't exist: only their directories are examined. The pair xy
    // and x differs in length, so a shared prefix is not enough.
    const Case cases[] = {
        {d + "/x", d + "/x", true},      {d + "/x", d + "/./x", true},
        {d + "/x", d + "/d/../x", true}, {d + "/d/x/", d + "/d/x", true},
        {d + "/x", d + "/y", false},     {d + "/d/x", d + "/e/x", false},
        {d + "/xy", d + "/x", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.a + " and " + c.b);
        EXPECT_EQ(c.same, same_file_name(c.a.c_str(), c.b.c_str()));
    }
}

TEST(SameFileName, NamesWithoutDirectoryUseTheWorkingOne)
{
    EXPECT_TRUE(same_file_name("x", "./x"));
    EXPECT_FALSE(same_file_name("x", "y"));
}

// The set of written files asks this from its equality function, which
// must answer and never end the process.
TEST(SameFileName, UnreadableDirectoryIsNotTheSameName)
{
    TempDir dir;
    // Both arguments are the same string, so the last components match and the result depends on
    // the failing stat of gone.
    std::string missing = dir / "gone/x";
    Captured c = capture_output(
        [&] { return same_file_name(missing.c_str(), missing.c_str()); });
    EXPECT_FALSE(c.ok);
    EXPECT_EQ("", c.err);
}
