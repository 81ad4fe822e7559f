// Tests of what new files do with the access lists their directories
// hand down.
#include "support/inherited_acl.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/testing.h"

// Gives the directory PATH that default list; false where the file
// system has none.
static bool give_default_list(const std::string &path)
{
    std::string list = access_list_granting_nobody();
    return setxattr(path.c_str(), "system.posix_acl_default", list.data(),
                    list.size(), 0) == 0;
}

static InheritedAcl decided_for(const std::string &dir)
{
    int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << dir;
    InheritedAcl result = inherited_acl_in(fd);
    close(fd);
    return result;
}

TEST(InheritedAclIn, TheUsersOwnListsAreKept)
{
    TempDir t;
    mkdir((t / "plain").c_str(), 0755);
    mkdir((t / "listed").c_str(), 0755);
    if (!give_default_list(t / "listed"))
        GTEST_SKIP() << "no default access lists here: " << strerror(errno);
    // Made in a listed directory, it gets that list: the user's own.
    mkdir((t / "listed/below").c_str(), 0755);
    for (const char *dir : {"plain", "listed", "listed/below"}) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(ACL_KEPT, decided_for(t / dir));
    }
}

// nobody may give its directory a default list at any moment, and each
// directory root makes in it carries that list on.
TEST(InheritedAclIn, ListsAnotherUserCouldHaveSetAreDropped)
{
    SKIP_UNLESS_ROOT("to give directories to nobody");
    TempDir t;
    chmod(t.path.c_str(), 0755);
    for (const char *dir : {"theirs", "bare", "bare/mine"})
        mkdir((t / dir).c_str(), 0755);
    if (!give_default_list(t / "theirs"))
        GTEST_SKIP() << "no default access lists here: " << strerror(errno);
    mkdir((t / "theirs/made").c_str(), 0755);
    mkdir((t / "theirs/made/deeper").c_str(), 0755);
    ASSERT_TRUE(give_default_list(t / "bare/mine"));
    for (const char *dir : {"theirs", "bare"})
        ASSERT_EQ(0, chown((t / dir).c_str(), nobody_uid, nobody_gid));
    struct Case {
        const char *what, *dir;
    };
    static constexpr Case cases[] = {
        {"another user's, with a list", "theirs"},
        {"another user's, without one", "bare"},
        {"root's, the list handed down", "theirs/made"},
        {"two levels down", "theirs/made/deeper"},
        {"root's own list in another user's directory", "bare/mine"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ACL_DROPPED, decided_for(t / c.dir));
    }
    // Taking the list away again does not make what it handed down root's.
    ASSERT_EQ(0,
              removexattr((t / "theirs").c_str(), "system.posix_acl_default"));
    EXPECT_EQ(ACL_DROPPED, decided_for(t / "theirs/made/deeper"));
}

static bool has_access_list(int fd)
{
    return fgetxattr(fd, "system.posix_acl_access", nullptr, 0) >= 0;
}

TEST(SettleInheritedAcl, DropsTheListAndSetsTheModeOnlyWhereAsked)
{
    TempDir t;
    mkdir((t / "listed").c_str(), 0755);
    if (!give_default_list(t / "listed"))
        GTEST_SKIP() << "no default access lists here: " << strerror(errno);
    struct Case {
        const char *what;
        InheritedAcl policy;
        bool listed, list_kept;
        mode_t mode; // after settling
    };
    // Made with 0644 there, a file gets the list with the mask r--, and
    // others r-x narrowed to r--: 0644 still, but nobody may read it.
    static constexpr Case cases[] = {
        {"kept", ACL_KEPT, true, true, 0644},
        {"dropped", ACL_DROPPED, true, false, 0640},
        {"undecided: the user's own directory", ACL_UNDECIDED, true, true,
         0644},
        {"dropped where there is no list", ACL_DROPPED, false, false, 0644},
    };
    mode_t old_umask = umask(022);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = c.listed ? t / "listed" : t.path;
        std::string name = dir + "/f";
        int dir_fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir_fd, 0);
        int fd =
            openat(dir_fd, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // The mode asked for differs from the one made with, to show it
        // is set only where a list was dropped.
        EXPECT_EQ(0, settle_inherited_acl(fd, dir_fd, c.policy, 0640));
        EXPECT_EQ(c.list_kept, has_access_list(fd));
        EXPECT_EQ(static_cast<int>(c.mode), mode_of(name));
        close(fd);
        close(dir_fd);
        unlink(name.c_str());
    }
    umask(old_umask);
}
