// Tests of opening names without following other users' links.
#include "paths/resolve.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/call_hooks.h"
#include "testing/testing.h"

// What open_trusted made of one name: the object's identity, or the
// error and the refused link.
struct Opened {
    int error; // 0 when opened
    dev_t dev;
    ino_t ino;
    std::string refused; // the refused link's name, or empty
    bool refused_last;
};

static Opened open_it(const std::string &name, int flags, LinkTrust trust)
{
    RefusedLink refused;
    int fd = open_trusted(AT_FDCWD, name.c_str(), flags, trust, &refused);
    Opened o = {.error = fd < 0 ? errno : 0,
                .dev = 0,
                .ino = 0,
                .refused = refused.name != nullptr ? refused.name : "",
                .refused_last = refused.last};
    free(refused.name);
    if (fd >= 0) {
        struct stat st;
        EXPECT_EQ(0, fstat(fd, &st));
        EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC) << name;
        o.dev = st.st_dev;
        o.ino = st.st_ino;
        close(fd);
    }
    return o;
}

// Whether NAME was opened as the object EXPECTED names (followed by the
// system).
static void expect_leads_to(const std::string &name,
                            const std::string &expected, int flags = O_PATH,
                            LinkTrust trust = TRUST_OWNED)
{
    SCOPED_TRACE(name);
    struct stat st;
    ASSERT_EQ(0, stat(expected.c_str(), &st)) << expected;
    Opened o = open_it(name, flags, trust);
    EXPECT_EQ(0, o.error) << strerror(o.error);
    EXPECT_EQ("", o.refused);
    EXPECT_EQ(st.st_ino, o.ino);
    EXPECT_EQ(st.st_dev, o.dev);
}

// PREFIX followed by N in decimal.
static std::string numbered(const char *prefix, int n)
{
    char name[64];
    snprintf(name, sizeof name, "%s%d", prefix, n);
    return name;
}

static void link_to(const std::string &target, const std::string &link)
{
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str())) << link;
}

// Links of the user's own, which every rule follows, resolved as the
// system resolves them.
static void check_resolution()
{
    TempDir t;
    ASSERT_EQ(0, mkdir((t / "x").c_str(), 0755));
    ASSERT_EQ(0, mkdir((t / "x/y").c_str(), 0755));
    write_file(t / "x/y/f", "F");
    link_to("x/y", t / "rel");
    link_to(t / "x", t / "abs");
    link_to("../y/f", t / "x/y/up"); // relative to the link's directory
    link_to("rel", t / "chain");
    struct Case {
        std::string name, expected;
        int flags;
    };
    const Case cases[] = {
        {t / "x/y/f", t / "x/y/f", O_RDONLY},
        {t / "rel/f", t / "x/y/f", O_RDONLY | O_NONBLOCK},
        {t / "abs/y", t / "x/y", O_PATH | O_DIRECTORY},
        // ".." from where the link led, not from the link's name.
        {t / "rel/..", t / "x", O_PATH},
        {t / "chain/../y/up", t / "x/y/f", O_RDONLY},
        {t / "chain/", t / "x/y", O_RDONLY | O_DIRECTORY},
        {t / "rel", t / "x/y", O_PATH},
        {"/", "/", O_PATH},
    };
    for (const Case &c : cases)
        expect_leads_to(c.name, c.expected, c.flags);
}

static void check_errors()
{
    TempDir t;
    write_file(t / "f", "F");
    link_to("missing", t / "dangling");
    link_to("f", t / "lf");
    // 40 links in a chain (l0 to l39) are followed, one more is too many.
    link_to("f", t / "l0");
    for (int i = 1; i <= 40; i++)
        link_to(numbered("l", i - 1), t / numbered("l", i));
    struct Case {
        std::string name;
        int flags, error;
    };
    const Case cases[] = {
        {t / "dangling", O_PATH, ENOENT},
        {t / "lf/", O_PATH, ENOTDIR},
        {t / "f/x", O_RDONLY, ENOTDIR},
        {t / "lf", O_RDONLY | O_DIRECTORY, ENOTDIR},
        {t / "l39", O_RDONLY, 0},
        {t / "l40", O_RDONLY, ELOOP},
        {"", O_PATH, ENOENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Opened o = open_it(c.name, c.flags, TRUST_READABLE);
        EXPECT_EQ(c.error, o.error) << strerror(o.error);
        EXPECT_EQ("", o.refused);
    }
}

TEST(OpenTrusted, ResolvesLikeTheSystem)
{
    check_resolution();
}

TEST(OpenTrusted, ErrorsAsTheSystemGivesThem)
{
    check_errors();
}

// Where the kernel cannot resolve a name without links, every name is
// walked one component at a time, with the same results.
TEST(OpenTrusted, WalksWhereTheKernelCannotResolve)
{
    openat2_error = ENOSYS;
    check_resolution();
    check_errors();
    opened_names.clear();
    recording_calls = true;
    TempDir t;
    write_file(t / "f", "F");
    EXPECT_EQ(0, open_it(t / "f", O_RDONLY, TRUST_OWNED).error);
    recording_calls = false;
    openat2_error = 0;
    EXPECT_EQ("f", opened_names.empty() ? "" : opened_names.back());
}

// Links of the system's own, which stand for objects rather than names.
TEST(OpenTrusted, ProcessDescriptorLinks)
{
    int pipe_fds[2];
    ASSERT_EQ(0, pipe(pipe_fds));
    struct stat st;
    ASSERT_EQ(0, fstat(pipe_fds[0], &st));
    Opened o = open_it(numbered("/proc/self/fd/", pipe_fds[0]),
                       O_RDONLY | O_NONBLOCK, TRUST_READABLE);
    EXPECT_EQ(0, o.error) << strerror(o.error);
    EXPECT_EQ(st.st_ino, o.ino);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

// Links that nobody owns, seen by root: followed only to what nobody owns
// too, or, for reading, to what everyone may read.
TEST(OpenTrusted, LinksOfAnotherUser)
{
    SKIP_UNLESS_ROOT("to own links as another user");
    TempDir t;
    ASSERT_EQ(0, chmod(t.path.c_str(), 0755));
    ASSERT_EQ(0, mkdir((t / "private").c_str(), 0700));
    write_file(t / "private/secret", "S");
    ASSERT_EQ(0, chmod((t / "private/secret").c_str(), 0600));
    write_file(t / "public", "P");
    ASSERT_EQ(0, chmod((t / "public").c_str(), 0644));
    ASSERT_EQ(0, mkdir((t / "theirs").c_str(), 0700));
    ASSERT_EQ(0, chown((t / "theirs").c_str(), nobody_uid, nobody_gid));
    ASSERT_EQ(0, mkdir((t / "w").c_str(), 0777));
    auto plant = [&](const std::string &target, const std::string &name) {
        link_to(target, t / name);
        ASSERT_EQ(0, lchown((t / name).c_str(), nobody_uid, nobody_gid));
    };
    plant(t / "private", "w/to-private");
    plant(t / "private/secret", "w/to-secret");
    plant(t / "public", "w/to-public");
    plant(t / "theirs", "w/to-theirs");
    plant("to-private", "w/second"); // nobody's link to nobody's link
    link_to("w/to-private/secret", t / "roots"); // root's link, then theirs

    struct Case {
        std::string name;
        int flags;
        LinkTrust trust;
        std::string refused; // empty: followed
        bool last;
    };
    const Case cases[] = {
        {"w/to-private/secret", O_RDONLY, TRUST_OWNED, "w/to-private", false},
        {"w/to-private", O_PATH | O_DIRECTORY, TRUST_OWNED, "w/to-private",
         true},
        {"w/to-secret", O_RDONLY, TRUST_READABLE, "w/to-secret", true},
        {"w/to-public", O_RDONLY, TRUST_OWNED, "w/to-public", true},
        {"w/to-public", O_RDONLY, TRUST_READABLE, "", false},
        {"w/to-theirs", O_RDONLY | O_DIRECTORY, TRUST_OWNED, "", false},
        // The innermost link is the one refused, as its target spelled it.
        {"w/second", O_PATH, TRUST_OWNED, "to-private", false},
        {"roots", O_RDONLY, TRUST_READABLE, "w/to-private", false},
    };
    ASSERT_EQ(0, chdir(t.path.c_str()));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name + (c.trust == TRUST_OWNED ? " owned" : " read"));
        Opened o = open_it(c.name, c.flags, c.trust);
        EXPECT_EQ(c.refused, o.refused);
        if (c.refused.empty()) {
            EXPECT_EQ(0, o.error) << strerror(o.error);
        } else {
            EXPECT_EQ(EPERM, o.error);
            EXPECT_EQ(c.last, o.refused_last);
        }
    }
    ASSERT_EQ(0, chdir("/"));
}

// To the unprivileged user its own links and root's are trusted.
TEST(OpenTrusted, AsNobodyOwnAndRootLinks)
{
    SKIP_UNLESS_ROOT("to become nobody");
    TempDir t;
    ASSERT_EQ(0, chmod(t.path.c_str(), 0777));
    ASSERT_EQ(0, mkdir((t / "d").c_str(), 0755));
    link_to("d", t / "roots");
    EXPECT_EXIT(
        {
            become_nobody();
            bool ok =
                symlink("d", (t / "mine").c_str()) == 0 &&
                open_it(t / "mine", O_PATH | O_DIRECTORY, TRUST_OWNED).error ==
                    0 &&
                open_it(t / "roots/", O_RDONLY, TRUST_OWNED).error == 0;
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Links that nobody owns, seen by root, for reading: what they lead to is
// read only as nobody would meet it, every directory on the way searched
// and the file read with nobody's rights, and only when it is a regular
// file (or a directory to go on below).
TEST(OpenTrusted, ReadableAsTheLinksOwnerMeetsIt)
{
    SKIP_UNLESS_ROOT("to own links as another user");
    TempDir t;
    ASSERT_EQ(0, chmod(t.path.c_str(), 0755));
    ASSERT_EQ(0, mkdir((t / "private").c_str(), 0700));
    write_file(t / "private/conf", "C");
    ASSERT_EQ(0, chmod((t / "private/conf").c_str(), 0644));
    ASSERT_EQ(0, mkdir((t / "private/open").c_str(), 0755));
    write_file(t / "private/open/inner", "I");
    ASSERT_EQ(0, chmod((t / "private/open/inner").c_str(), 0644));
    ASSERT_EQ(0, mkdir((t / "open").c_str(), 0755));
    write_file(t / "open/shared", "S");
    ASSERT_EQ(0, chmod((t / "open/shared").c_str(), 0644));
    // Nobody's group may read the one, and not the other, which the
    // others may read.
    for (auto [name, mode] :
         {std::pair{"open/grouped", 0640}, std::pair{"open/ungrouped", 0604}}) {
        write_file(t / name, "G");
        ASSERT_EQ(0, chown((t / name).c_str(), 0, nobody_gid));
        ASSERT_EQ(0, chmod((t / name).c_str(), static_cast<mode_t>(mode)));
    }
    ASSERT_EQ(0, mkdir((t / "w").c_str(), 0777));
    auto plant = [&](const std::string &target, const std::string &name) {
        link_to(target, t / name);
        ASSERT_EQ(0, lchown((t / name).c_str(), nobody_uid, nobody_gid));
    };
    plant(t / "private/conf", "w/conf");
    plant(t / "private/open/inner", "w/inner");
    plant(t / "private/open", "w/open-below-private");
    plant("/proc/self/cwd/inner", "w/cwd");
    plant("/dev/zero", "w/zero");
    plant("/dev/tty", "w/tty");
    plant(t / "open/shared", "w/shared");
    plant(t / "open", "w/open");
    plant("../private/conf", "w/up"); // relative to w
    plant(t / "open/grouped", "w/grouped");
    plant(t / "open/ungrouped", "w/ungrouped");
    // Another user's link, met on nobody's way or on its own.
    link_to("shared", t / "open/second");
    ASSERT_EQ(0, lchown((t / "open/second").c_str(), 1, 1));
    // The link of a user the user database does not know, as unpacking
    // an archive leaves it: in no group, so only others' bits count.
    for (auto [name, target] : {std::pair{"w/unknown-shared", "open/shared"},
                                {"w/unknown-grouped", "open/grouped"}}) {
        link_to(t / target, t / name);
        ASSERT_EQ(0, lchown((t / name).c_str(), 4242424, 4242424));
    }

    constexpr int read_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
    struct Case {
        std::string name;
        int flags;
        std::string refused; // empty: followed
        bool last;
    };
    const Case cases[] = {
        {"w/conf", read_flags, "w/conf", true},
        {"w/conf", O_PATH, "w/conf", true}, // the judgement is not the open's
        {"w/inner", read_flags, "w/inner", true},
        {"w/up", read_flags, "w/up", true},
        {"w/open-below-private/inner", read_flags, "w/open-below-private",
         false},
        // Root's working directory is no place nobody could look into.
        {"w/cwd", read_flags, "w/cwd", true},
        {"w/zero", read_flags, "w/zero", true},
        {"w/tty", read_flags, "w/tty", true},
        {"w/ungrouped", read_flags, "w/ungrouped", true},
        {"w/grouped", read_flags, "", false},
        {"w/shared", read_flags, "", false},
        {"w/open/shared", read_flags, "", false},
        {"w/open/shared", O_PATH, "", false},
        {"w/open/second", read_flags, "w/open/second", true},
        {"open/second", read_flags, "", false},
        {"w/unknown-shared", read_flags, "", false},
        {"w/unknown-grouped", read_flags, "w/unknown-grouped", true},
    };
    // The working directory is searchable, but it lies in a private one.
    ASSERT_EQ(0, chdir((t / "private/open").c_str()));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name + (c.flags == O_PATH ? " (path only)" : ""));
        Opened o = open_it(t / c.name, c.flags, TRUST_READABLE);
        EXPECT_EQ(c.refused.empty() ? "" : t / c.refused, o.refused);
        if (c.refused.empty()) {
            EXPECT_EQ(0, o.error) << strerror(o.error);
        } else {
            EXPECT_EQ(EPERM, o.error) << strerror(o.error);
            EXPECT_EQ(c.last, o.refused_last);
        }
    }
    ASSERT_EQ(0, chdir("/"));
}

// An access list in the binary form the system keeps, granting each
// (tag, id, permissions) entry in order.
static std::string access_list(
    const std::vector<std::tuple<uint16_t, uint32_t, uint16_t>> &entries)
{
    std::string list;
    auto put = [&list](uint32_t value, size_t bytes) {
        for (size_t i = 0; i < bytes; i++)
            list += static_cast<char>(value >> (8 * i) & 0xff);
    };
    put(2, 4); // the format's version
    for (auto [tag, id, permissions] : entries) {
        put(tag, 2);
        put(permissions, 2);
        put(id, 4);
    }
    return list;
}

// Access lists grant and deny beyond the permission bits, as the system
// applies them.
TEST(OpenTrusted, ReadableAsAccessListsSay)
{
    SKIP_UNLESS_ROOT("to own links as another user");
    TempDir t;
    ASSERT_EQ(0, chmod(t.path.c_str(), 0755));
    // Permissions for the owner, nobody by name, the group and others.
    auto set_list = [](const std::string &name, uint16_t nobody_may,
                       uint16_t others_may) {
        constexpr uint32_t none = 0xffffffff;
        std::string list = access_list({{0x01, none, 7},
                                        {0x02, nobody_uid, nobody_may},
                                        {0x04, none, 0},
                                        {0x10, none, 7},
                                        {0x20, none, others_may}});
        return setxattr(name.c_str(), "system.posix_acl_access", list.data(),
                        list.size(), 0);
    };
    // Private but for nobody, who may search it, and read the file.
    ASSERT_EQ(0, mkdir((t / "listed").c_str(), 0700));
    if (set_list(t / "listed", 1, 0) != 0)
        GTEST_SKIP() << "no access lists here: " << strerror(errno);
    write_file(t / "listed/granted", "G");
    ASSERT_EQ(0, set_list(t / "listed/granted", 4, 0));
    // Anyone may read it but nobody.
    write_file(t / "denied", "D");
    ASSERT_EQ(0, set_list(t / "denied", 0, 4));
    ASSERT_EQ(0, mkdir((t / "w").c_str(), 0777));
    for (std::string name : {"granted", "denied"}) {
        std::string link = t / "w/" + name;
        link_to(name == "granted" ? t / "listed/granted" : t / "denied", link);
        ASSERT_EQ(0, lchown(link.c_str(), nobody_uid, nobody_gid));
    }
    Opened granted = open_it(t / "w/granted", O_RDONLY, TRUST_READABLE);
    EXPECT_EQ(0, granted.error) << strerror(granted.error);
    Opened denied = open_it(t / "w/denied", O_RDONLY, TRUST_READABLE);
    EXPECT_EQ(EPERM, denied.error);
    EXPECT_EQ(t / "w/denied", denied.refused);
}

// A link of root's is trusted as only root could have put it; in a
// directory others may write, a link with more than one name could have
// been linked there by anyone.
TEST(OpenTrusted, RootsLinksWithOtherNames)
{
    SKIP_UNLESS_ROOT("to own links as root");
    TempDir t;
    ASSERT_EQ(0, chmod(t.path.c_str(), 0755));
    ASSERT_EQ(0, mkdir((t / "run").c_str(), 0755));
    write_file(t / "run/f", "F");
    ASSERT_EQ(0, mkdir((t / "kept").c_str(), 0755));
    for (const char *shared : {"w", "g"}) {
        ASSERT_EQ(0, mkdir((t / shared).c_str(), 0755));
        ASSERT_EQ(0, chmod((t / shared).c_str(), *shared == 'w' ? 0777 : 0775));
    }
    link_to(t / "run", t / "kept/run");
    ASSERT_EQ(0, link((t / "kept/run").c_str(), (t / "w/run").c_str()));
    ASSERT_EQ(0, link((t / "kept/run").c_str(), (t / "g/run").c_str()));
    link_to(t / "run", t / "w/single");
    struct Case {
        std::string name;
        int flags;
        LinkTrust trust;
        std::string refused; // empty: followed
        bool last;
    };
    const Case cases[] = {
        {"w/run", O_PATH | O_DIRECTORY, TRUST_OWNED, "w/run", true},
        {"w/run/f", O_RDONLY, TRUST_READABLE, "w/run", false},
        {"g/run/f", O_RDONLY, TRUST_OWNED, "g/run", false},
        {"kept/run/f", O_RDONLY, TRUST_OWNED, "", false},
        {"w/single/f", O_RDONLY, TRUST_OWNED, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Opened o = open_it(t / c.name, c.flags, c.trust);
        EXPECT_EQ(c.refused.empty() ? "" : t / c.refused, o.refused);
        if (c.refused.empty()) {
            EXPECT_EQ(0, o.error) << strerror(o.error);
        } else {
            EXPECT_EQ(EPERM, o.error) << strerror(o.error);
            EXPECT_EQ(c.last, o.refused_last);
        }
    }
}
