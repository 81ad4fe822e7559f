// Command-line tests of -o and -g: names and numbers, and what an
// unprivileged user may give.
#include "install/install_file.h"

#include <ctype.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/install_cli.h"
#include "testing/testing.h"

// How numbers and names are read is the owner unit's; these rows show that
// both reach the file, and that an option not given or the all-bits-set
// number leaves the id as the copy made it.
TEST(InstallOwners, NumbersAndNames)
{
    SKIP_UNLESS_ROOT("to give files away");
    struct Case {
        const char *owner, *group; // null: option not given
        uid_t uid;
        gid_t gid;
    };
    static constexpr Case cases[] = {
        {"010", "0x10", 8, 16},
        {"nobody", nullptr, 65534, 0},
        {nullptr, "nogroup", 0, 65534},
        {"4294967295", "4294967295", 0, 0},
    };
    TempDir t;
    write_file(t / "src", "S");
    int n = 0;
    for (const Case &c : cases) {
        std::string what = "owner ";
        what += c.owner != nullptr ? c.owner : "-";
        what += ", group ";
        what += c.group != nullptr ? c.group : "-";
        SCOPED_TRACE(what);
        std::string dest = std::string("d") + std::to_string(n++);
        std::vector<std::string> args;
        if (c.owner != nullptr)
            args.insert(args.end(), {"-o", c.owner});
        if (c.group != nullptr)
            args.insert(args.end(), {"--group", c.group});
        args.insert(args.end(), {"-m", "4755", "src", dest});
        RunResult r = run_install(t, args);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
        struct stat st = status_of(t / dest);
        EXPECT_EQ(c.uid, st.st_uid);
        EXPECT_EQ(c.gid, st.st_gid);
        // The mode comes after the owner, so a change of owner cannot
        // clear the set-user-id bit.
        EXPECT_EQ(04755u, st.st_mode & 07777);
    }
}

TEST(InstallOwners, UnprivilegedUser)
{
    SKIP_UNLESS_ROOT("to become nobody");
    TempDir t;
    RunOptions options = nobody_scratch(t);

    // Without -o and -g the ids stay as they are, and nothing is said.
    RunResult r = run_program(install_program, {"a", "own"}, options);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0755, mode_of(t / "own"));
    EXPECT_EQ(65534u, status_of(t / "own").st_uid);

    write_file(t / "dir/a", "old a");
    ASSERT_EQ(0, chown((t / "dir/a").c_str(), 65534, 65534));
    r = run_program(install_program, {"-o", "root", "a", "b", "dir"}, options);
    EXPECT_EQ(1, r.status);
    const std::string refused =
        install_program + ": cannot change ownership of `dir/";
    EXPECT_EQ(refused + "a': Operation not permitted\n" + refused +
                  "b': Operation not permitted\n",
              r.err);
    // Neither copy took the place of what was there.
    EXPECT_EQ((std::vector<std::string>{"a"}), entries_of(t / "dir"));
    EXPECT_EQ("old a", read_file(t / "dir/a"));
}
