// Command-line tests of install meeting symbolic links and directories
// that another user planted in a directory everyone may write.
#include "install/install.h"

#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "testing/install_cli.h"
#include "testing/testing.h"

// A shared directory w (0777, not sticky) beside root's private victim
// directory and secret file, as root finds them.
struct SharedPlace {
    // Members are initialised in the order they are declared, so t must stay first: w and victim
    // are built from its path.
    TempDir t;
    std::string w = t / "w";
    std::string victim = t / "victim";
    SharedPlace()
    {
        // Nobody must be able to search the scratch directory. Otherwise a link to something
        // inside it would lead where its owner cannot go, and the cases that expect such links to
        // be followed would fail.
        chmod(t.path.c_str(), 0755);
        mkdir(w.c_str(), 0777);
        // The umask cuts the mode given to mkdir: under 022, 0777 would come out as 0755, and w
        // would not be shared. chmod is not subject to it.
        chmod(w.c_str(), 0777);
        mkdir(victim.c_str(), 0700);
        write_file(victim + "/keep", "K");
        write_file(t / "secret", "S");
        chmod((t / "secret").c_str(), 0600);
        write_file(t / "public", "P");
        chmod((t / "public").c_str(), 0644);
        write_file(t / "src", "SRC");
    }
    // A link NAME in w to TARGET, owned by OWNER.
    void plant(const std::string &name, const std::string &target,
               uid_t owner = nobody_uid) const
    {
        // TARGET goes into the link as given, so a relative one is resolved from w, not from the
        // caller's directory.
        ASSERT_EQ(0, symlink(target.c_str(), (w + "/" + name).c_str()));
        // lchown changes the link itself; chown would follow it and give the target away, for
        // example the victim directory. The link's owner is what these tests vary.
        ASSERT_EQ(0, lchown((w + "/" + name).c_str(), owner, owner));
    }
    // Everything that may not change: the victim and its entry, w's
    // entries.
    std::string state() const
    {
        // For a place set up by root the string starts with "0 40700 0 ": the victim's owner, its
        // type and mode in octal, then the owner of keep. Time stamps are left out, so merely
        // reading something does not count as a change.
        struct stat v = status_of(victim), k = status_of(victim + "/keep");
        char ids[96];
        snprintf(ids, sizeof ids, "%u %o %u %o ", v.st_uid, v.st_mode, k.st_uid,
                 k.st_mode);
        std::string line = ids + read_file(victim + "/keep") + " |";
        for (const std::string &e : entries_of(victim))
            line += " " + e;
        // The bar keeps the two listings apart, so an entry that moved from victim to w would
        // still change the string.
        line += " |";
        for (const std::string &e : entries_of(w))
            line += " " + e;
        return line;
    }
    // Runs install inside w, so relative names in ARGS are entries of the shared directory. ARGS
    // is a copy, which lets the placeholder be replaced without touching the caller's table. Only
    // an argument that is exactly "SRC" becomes the path of the real source; lower-case "src"
    // stays a name in w.
    RunResult run(std::vector<std::string> args) const
    {
        for (std::string &a : args)
            if (a == "SRC")
                a = t / "src";
        RunOptions options;
        options.cwd = w;
        return run_install(t, args, options);
    }
};

// Counts line ends, so an empty text gives 0 and a last line without its newline is not counted.
static int line_count(const std::string &text)
{
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Each refused operand: status 1, one message naming the link, and
// nothing made or changed anywhere.
TEST(InstallLinks, LinksOfAnotherUserAreRefused)
{
    SKIP_UNLESS_ROOT("to own links as another user");
    struct Case {
        const char *what;
        std::vector<std::string> args;
        // This is the component that is a link, not the whole operand: "new/sub" and "new/dest"
        // are both refused because of "new".
        std::string link; // as the message names it
    };
    // "SRC" is root's own file outside w, while "src" is the planted link to the secret. In the
    // last two rows the source side is refused; with -m 644, following the link would leave a copy
    // of the 0600 secret that others could read.
    const Case cases[] = {
        {"-d -o", {"-d", "-o", "65534", "new"}, "new"},
        {"-d below it", {"-d", "new/sub"}, "new"},
        {"-D", {"-D", "SRC", "new/file"}, "new"},
        {"directory operand", {"SRC", "new"}, "new"},
        {"-t", {"-t", "new", "SRC"}, "new"},
        {"destination's directory", {"SRC", "new/dest"}, "new"},
        {"source", {"-m", "644", "src", "out"}, "src"},
        {"source's directory", {"-m", "644", "pub/secret", "out"}, "pub"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SharedPlace p;
        p.plant("new", p.victim);
        p.plant("src", p.t / "secret");
        p.plant("pub", p.t.path); // a directory anyone may search
        // Taken after planting, so the three links are part of the recorded entries and removing
        // or replacing one would show up too.
        const std::string before = p.state();
        RunResult r = p.run(c.args);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(1, line_count(r.err)) << r.err;
        EXPECT_NE(std::string::npos,
                  r.err.find("not following symbolic link `" + c.link + "'"))
            << r.err;
        EXPECT_EQ(before, p.state());
    }
}

// A refused operand fails alone: the others are installed all the same.
TEST(InstallLinks, OtherOperandsGoOn)
{
    SKIP_UNLESS_ROOT("to own links as another user");
    SharedPlace p;
    p.plant("new", p.victim);
    p.plant("src", p.t / "secret");
    // This directory lies outside w and belongs to root, so the destination gives no reason for a
    // refusal; only the source "src" does.
    ASSERT_EQ(0, mkdir((p.t / "into").c_str(), 0755));
    RunResult files = p.run({"-m", "644", "src", "SRC", p.t / "into"});
    EXPECT_EQ(1, files.status);
    EXPECT_EQ(1, line_count(files.err)) << files.err;
    // Both operands end in "src" and would get the same name in the directory. The content tells
    // them apart: "SRC" comes from the real file, while "S" would mean the planted link had been
    // followed to the secret.
    EXPECT_EQ((std::vector<std::string>{"src"}), entries_of(p.t / "into"));
    EXPECT_EQ("SRC", read_file(p.t / "into/src"));
    // The refused operand comes first, so "made" exists only if install went on after the failure.
    RunResult dirs = p.run({"-d", "new/a", "made"});
    EXPECT_EQ(1, dirs.status);
    EXPECT_EQ(1, line_count(dirs.err)) << dirs.err;
    EXPECT_TRUE(S_ISDIR(status_of(p.w + "/made").st_mode));
    EXPECT_EQ((std::vector<std::string>{"keep"}), entries_of(p.victim));
}

// Links that lead nowhere their owner could not go are followed.
TEST(InstallLinks, TrustedLinksAreFollowed)
{
    SKIP_UNLESS_ROOT("to own links as another user");
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string made; // relative to the scratch directory
        // Empty for a row that makes a directory; the check at the end of the loop then looks at
        // the type instead of the content.
        std::string content;
    };
    // In the ".." row, "roots" leads to d1/d2, so ".." is d1 and the file lands in d1/x.
    // Shortening the name as text, "roots/../x" to "x", would put it in w instead.
    const Case cases[] = {
        {"root's link to a directory", {"SRC", "roots"}, "d1/d2/src", "SRC"},
        {"nobody's link to nobody's directory",
         {"SRC", "theirs/f"},
         "w/nobodys/f",
         "SRC"},
        {"-d through nobody's link to nobody's directory",
         {"-d", "theirs/sub"},
         "w/nobodys/sub",
         ""},
        {"\"..\" from where a link led", {"SRC", "roots/../x"}, "d1/x", "SRC"},
        {"nobody's link to a file anyone may read",
         {"-m", "644", "pub", "copy"},
         "w/copy",
         "P"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SharedPlace p;
        ASSERT_EQ(0, mkdir((p.t / "d1").c_str(), 0755));
        ASSERT_EQ(0, mkdir((p.t / "d1/d2").c_str(), 0755));
        p.plant("roots", p.t / "d1/d2", 0);
        ASSERT_EQ(0, mkdir((p.w + "/nobodys").c_str(), 0755));
        // The link and the directory it leads to now have the same owner, who may write there
        // without the link's help. That is what sets "theirs" apart from a link to root's private
        // victim directory.
        ASSERT_EQ(0, chown((p.w + "/nobodys").c_str(), nobody_uid, nobody_gid));
        // The target is relative, so this also covers a link resolved from the directory that
        // holds it.
        p.plant("theirs", "nobodys");
        p.plant("pub", p.t / "public");
        RunResult r = p.run(c.args);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("", r.err);
        if (c.content.empty())
            EXPECT_TRUE(S_ISDIR(status_of(p.t / c.made).st_mode));
        else
            EXPECT_EQ(c.content, read_file(p.t / c.made));
    }
}

// The limit of links in one name is the system's: 40.
TEST(InstallLinks, LinkChains)
{
    TempDir t;
    ASSERT_EQ(0, mkdir((t / "d").c_str(), 0755));
    write_file(t / "src", "SRC");
    // The chain ends in a real directory: l0 leads to d, l1 to l0, and so on. Resolving lN
    // therefore follows N + 1 links.
    ASSERT_EQ(0, symlink("d", (t / "l0").c_str()));
    char link[16], target[16];
    for (int i = 1; i <= 40; i++) {
        snprintf(link, sizeof link, "l%d", i);
        snprintf(target, sizeof target, "l%d", i - 1);
        ASSERT_EQ(0, symlink(target, (t / link).c_str()));
    }
    // l39 takes exactly 40 links, l39 down to l0, and is still accepted. l40 below takes 41 and
    // fails, so the two runs sit on either side of the limit.
    RunResult ok = run_install(t, {"src", "l39"});
    EXPECT_EQ(0, ok.status) << ok.err;
    EXPECT_EQ("SRC", read_file(t / "d/src"));
    RunResult loop = run_install(t, {"src", "l40/x"});
    EXPECT_EQ(1, loop.status);
    EXPECT_EQ("install: accessing `l40/x': Too many levels of symbolic "
              "links\n",
              loop.err);
}

// The unprivileged user's own links lead where that user may go.
TEST(InstallLinks, OwnLinksOfAnUnprivilegedUser)
{
    SKIP_UNLESS_ROOT("to become nobody");
    TempDir t;
    RunOptions as_nobody = nobody_scratch(t);
    // ln runs under the same options as install does below, so the link gets its owner from the
    // user who makes it and needs no chown.
    ASSERT_EQ(0,
              run_program("/bin/ln", {"-s", "dir", "mine"}, as_nobody).status);
    RunResult r = run_install(t, {"a", "mine/"}, as_nobody);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("A", read_file(t / "dir/a"));
}

// A user with a private group: its own, named as the user, which no
// other user has.
struct PrivateUser {
    uid_t uid = 0;
    gid_t gid = 0;
    // Callers must test this before using the ids: uid and gid stay 0, which is root, when there
    // is no such user, and are filled in even when the group turns out not to be private.
    bool found = false;
};

static PrivateUser daemon_user()
{
    PrivateUser u;
    const passwd *pw = getpwnam("daemon");
    if (pw == nullptr)
        return u;
    u = {pw->pw_uid, pw->pw_gid, false};
    const group *gr = getgrgid(u.gid);
    // The group must exist, bear the user's name and list no members. The order matters, as the
    // null test guards the two reads of gr after it.
    u.found = gr != nullptr && strcmp(gr->gr_name, "daemon") == 0 &&
              gr->gr_mem[0] == nullptr;
    return u;
}

// Directories of another user that install is to make, or that -D is to
// put a file into, are taken as they are only where no one but their
// owner could have put them; those it only passes through are never
// refused for that.
TEST(InstallLinks, DirectoriesMadeByAnotherUser)
{
    SKIP_UNLESS_ROOT("to own directories as another user");
    const PrivateUser u = daemon_user();
    if (!u.found)
        GTEST_SKIP() << "no user daemon with a private group daemon";
    const std::string user = std::to_string(u.uid);
    const std::string group = std::to_string(u.gid);
    const std::string nobody = std::to_string(nobody_uid);
    const std::string nogroup = std::to_string(nobody_gid);
    struct Dir {
        // A parent has to come before what lies in it, because the loop below makes one level at a
        // time with mkdir.
        std::string name; // in the scratch directory
        std::string owner, group;
        mode_t mode;
    };
    // A user's staging tree, every directory the user's own.
    auto staging = [&](mode_t mode) {
        // With 0775 the group may write as well, but it is the private group that daemon_user
        // checked, so both modes are expected to be accepted.
        return std::vector<Dir>{{"stage", user, group, mode},
                                {"stage/usr", user, group, mode},
                                {"stage/usr/bin", user, group, mode}};
    };
    // Anyone may make an entry in tmp, so tmp/nd could have been put there by nobody and is
    // refused. Only nobody may write in tmp/nd, so tmp/nd/sub is where its owner put it and is
    // taken.
    const std::vector<Dir> sticky = {{"tmp", "0", "0", 01777},
                                     {"tmp/nd", nobody, nogroup, 0755},
                                     {"tmp/nd/sub", nobody, nogroup, 0755}};
    // w itself is not listed, since SharedPlace has already made it as root's 0777 directory.
    const std::vector<Dir> shared = {{"w/nd", nobody, nogroup, 0777}};
    const std::vector<Dir> grouped = {{"grp", "0", nogroup, 0775},
                                      {"grp/nd", nobody, nogroup, 0755}};
    // Here nd is open to everyone, yet it is accepted: the directory that holds it decides, and
    // only root may write in ro.
    const std::vector<Dir> root_only = {{"ro", "0", "0", 0755},
                                        {"ro/nd", nobody, nogroup, 0777}};
    const std::vector<Dir> sticky_only = {{"st", "0", "0", 01755},
                                          {"st/nd", nobody, nogroup, 0755}};
    // The holding directory is closed to others, but its owner, daemon, is neither root nor the
    // owner of nd, which is enough for a refusal.
    const std::vector<Dir> users = {{"home", user, group, 0755},
                                    {"home/nd", nobody, nogroup, 0755}};
    const std::string others_write = "others may write in the directory "
                                     "that holds it";
    struct Case {
        const char *what;
        std::vector<Dir> dirs;
        std::vector<std::string> args;
        // Compared as the whole rest of the message after "not taking over ". Empty means the run
        // must succeed and print nothing.
        std::string refused; // the directory and why, or empty
    };
    // Three rows use w/nd without a refusal of the kind its neighbours get: one only passes
    // through it to make sub, and one asks with -o for the owner the directory already has. The
    // plain -d and -D rows on it are refused.
    const Case cases[] = {
        {"-d in a 0755 tree",
         staging(0755),
         {"-d", "-m", "755", "stage/usr/bin"},
         ""},
        {"-D in a 0755 tree",
         staging(0755),
         {"-D", "SRC", "stage/usr/bin/f"},
         ""},
        {"-D -o root in a 0755 tree",
         staging(0755),
         {"-D", "-o", "root", "SRC", "stage/usr/bin/f"},
         ""},
        {"-d in a 0775 private-group tree",
         staging(0775),
         {"-d", "-m", "755", "stage/usr/bin"},
         ""},
        {"-D in a 0775 private-group tree",
         staging(0775),
         {"-D", "SRC", "stage/usr/bin/f"},
         ""},
        {"-D -o root in a 0775 private-group tree",
         staging(0775),
         {"-D", "-o", "root", "SRC", "stage/usr/bin/f"},
         ""},
        {"-d directly in a sticky directory",
         sticky,
         {"-d", "tmp/nd"},
         "`tmp/nd': it belongs to `nobody', and " + others_write},
        {"-D directly in a sticky directory",
         sticky,
         {"-D", "SRC", "tmp/nd/f"},
         "`tmp/nd': it belongs to `nobody', and " + others_write},
        {"-d below that", sticky, {"-d", "tmp/nd/sub"}, ""},
        {"-D below that", sticky, {"-D", "SRC", "tmp/nd/sub/f"}, ""},
        {"-d -o -m 700 under root's 0777 directory",
         shared,
         {"-d", "-o", "1000", "-g", "1000", "-m", "700", "w/nd"},
         "`w/nd': it belongs to `nobody', and " + others_write},
        {"-D under root's 0777 directory",
         shared,
         {"-D", "SRC", "w/nd/f"},
         "`w/nd': it belongs to `nobody', and " + others_write},
        {"-D -o passing through it",
         shared,
         {"-D", "-o", "1000", "SRC", "w/nd/sub/f"},
         ""},
        {"-d -o of its own owner", shared, {"-d", "-o", nobody, "w/nd"}, ""},
        {"-d under a directory another group may write",
         grouped,
         {"-d", "grp/nd"},
         "`grp/nd': it belongs to `nobody', and the group `nogroup' may "
         "write in the directory that holds it"},
        {"-d under a sticky directory only root may write",
         sticky_only,
         {"-d", "st/nd"},
         "`st/nd': it belongs to `nobody', and the directory that holds it "
         "is sticky"},
        {"-d under another user's directory",
         users,
         {"-d", "home/nd"},
         "`home/nd': it belongs to `nobody', and `daemon' owns the directory "
         "that holds it"},
        {"-d -o under a directory only root may write",
         root_only,
         {"-d", "-o", "1000", "-g", "1000", "-m", "700", "ro/nd"},
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SharedPlace p;
        for (const Dir &d : c.dirs) {
            const std::string name = p.t / d.name;
            ASSERT_EQ(0, mkdir(name.c_str(), 0700));
            write_file(name + "/theirs", "T");
            ASSERT_EQ(0, chown(name.c_str(), std::stoul(d.owner),
                               std::stoul(d.group)));
            // The mode is set last and by chmod, so that neither the umask nor the change of owner
            // can alter it; modes such as 0777 and 01777 must arrive whole.
            ASSERT_EQ(0, chmod(name.c_str(), d.mode));
        }
        RunOptions options;
        options.cwd = p.t.path;
        std::vector<std::string> args = c.args;
        for (std::string &a : args)
            if (a == "SRC")
                a = p.t / "src";
        RunResult r = run_install(p.t, args, options);
        if (c.refused.empty()) {
            EXPECT_EQ(0, r.status) << r.err;
            EXPECT_EQ("", r.err);
            continue;
        }
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("install: not taking over " + c.refused + "\n", r.err);
        // Nothing was made in any of them, nor changed.
        for (const Dir &d : c.dirs) {
            struct stat st = status_of(p.t / d.name);
            // The mask drops the file type but keeps the sticky bit, so 01777 is compared in full.
            // An -m 700 applied before the refusal would show here.
            EXPECT_EQ(d.mode, st.st_mode & 07777) << d.name;
            EXPECT_EQ(std::stoul(d.owner), st.st_uid) << d.name;
            EXPECT_FALSE(exists(p.t / d.name + "/f")) << d.name;
        }
    }
}

// An access list that lets another user write where a user's directory
// is makes it a shared place, whatever the permission bits say.
TEST(InstallLinks, DirectoryWhereAnAccessListLetsOthersWrite)
{
    SKIP_UNLESS_ROOT("to own directories as another user");
    const PrivateUser u = daemon_user();
    if (!u.found)
        GTEST_SKIP() << "no user daemon with a private group daemon";
    SharedPlace p;
    const std::string stage = p.t / "stage";
    // Apart from the access list added below, this is the 0755 tree of daemon's that the test
    // above expects to be accepted, so the list alone accounts for the refusal.
    ASSERT_EQ(0, mkdir(stage.c_str(), 0755));
    ASSERT_EQ(0, mkdir((stage + "/bin").c_str(), 0755));
    ASSERT_EQ(0, chown(stage.c_str(), u.uid, u.gid));
    ASSERT_EQ(0, chown((stage + "/bin").c_str(), u.uid, u.gid));
    std::string list;
    // Appends the low BYTES bytes of VALUE, lowest first, whatever the machine's byte order:
    // put(2, 4) adds 02 00 00 00.
    auto put = [&list](uint32_t value, size_t bytes) {
        for (size_t i = 0; i < bytes; i++)
            list += static_cast<char>(value >> (8 * i) & 0xff);
    };
    put(2, 4); // the format's version
    // An entry takes 2 + 2 + 4 = 8 bytes, so the list is 4 + 5 * 8 = 44 bytes long. Only one entry
    // carries a real id, nobody's, and it grants 7. The first element spells out the tuple type,
    // from which the type of the others is deduced.
    for (auto [tag, id, permissions] : {std::tuple{0x01, 0xffffffffu, 7},
                                        {0x02, nobody_uid, 7},
                                        {0x04, 0xffffffffu, 5},
                                        {0x10, 0xffffffffu, 7},
                                        {0x20, 0xffffffffu, 5}}) {
        put(tag, 2);
        put(permissions, 2);
        put(id, 4);
    }
    // The list contains zero bytes, so its length is passed explicitly. A file system that does
    // not take the attribute skips the test instead of failing it.
    if (setxattr(stage.c_str(), "system.posix_acl_access", list.data(),
                 list.size(), 0) != 0)
        GTEST_SKIP() << "no access lists here: " << strerror(errno);
    RunResult r = run_install(p.t, {"-d", "stage/bin"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("install: not taking over `stage/bin': it belongs to `daemon', "
              "and an access list lets others write in the directory that "
              "holds it\n",
              r.err);
}

// Sources behind nobody's links that nobody could not read: a file in a
// private directory, root's working directory through /proc, a device.
// Each is refused, and no copy is made.
TEST(InstallLinks, SourcesTheLinksOwnerCouldNotRead)
{
    SKIP_UNLESS_ROOT("to own links as another user");
    struct Case {
        const char *what;
        std::string target; // relative to the scratch directory, or not
    };
    // Only the 0700 mode of victim keeps nobody from the first three files, which are 0644
    // themselves. A check of the file's own permission bits alone would let them through.
    const Case cases[] = {
        {"a file anyone may read in a private directory", "victim/conf"},
        {"relative, up and into a private directory", "../victim/conf"},
        {"root's working directory", "/proc/self/cwd/inner"},
        {"a device anyone may read", "/dev/null"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SharedPlace p;
        write_file(p.victim + "/conf", "SECRET");
        chmod((p.victim + "/conf").c_str(), 0644);
        mkdir((p.victim + "/private").c_str(), 0755);
        write_file(p.victim + "/private/inner", "SECRET");
        chmod((p.victim + "/private/inner").c_str(), 0644);
        // Only "victim/conf" counts as relative here and gets the scratch path in front.
        // "../victim/conf" is planted as it stands and is resolved from w, which gives the same
        // file.
        bool relative = c.target[0] != '/' && c.target[0] != '.';
        p.plant("tool.conf", relative ? p.t / c.target : c.target);
        RunOptions options;
        // /proc/self/cwd is the working directory of whichever process resolves it, so for install
        // the third link leads to victim/private/inner. As this is not w, the operands below are
        // given as full paths.
        options.cwd = p.victim + "/private";
        RunResult r = run_install(
            p.t, {"-m", "644", p.w + "/tool.conf", p.t / "out"}, options);
        EXPECT_EQ(1, r.status);
        // The name appears twice because the message gives the operand and then the link met on
        // the way; here the link is the operand's last component, so they are the same.
        EXPECT_EQ("install: `" + p.w +
                      "/tool.conf': not following symbolic link `" + p.w +
                      "/tool.conf' owned by another user\n",
                  r.err);
        EXPECT_FALSE(exists(p.t / "out"));
    }
}

// A link of root's that others could have linked where they may write, as
// a second name of a link such as /var/run, is not followed there.
TEST(InstallLinks, RootsLinksWithOtherNames)
{
    SKIP_UNLESS_ROOT("to link a link of root's");
    SharedPlace p;
    ASSERT_EQ(0, symlink(p.victim.c_str(), (p.t / "run").c_str()));
    // On Linux link does not follow a symbolic link, so w/run is a second name of the link itself:
    // still owned by root, but with a link count of 2. plant could not make this, as its links
    // have one name.
    ASSERT_EQ(0, link((p.t / "run").c_str(), (p.w + "/run").c_str()));
    // Taken once for the whole loop: a refused run must change nothing, so the next case can start
    // from the same place.
    const std::string before = p.state();
    struct Case {
        const char *what;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"-D", {"-D", "SRC", "run/f"}},
        {"-d", {"-d", "run/sub"}},
        {"directory operand", {"SRC", "run"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = p.run(c.args);
        EXPECT_EQ(1, r.status);
        EXPECT_NE(std::string::npos,
                  r.err.find("not following symbolic link `run'"))
            << r.err;
        EXPECT_EQ(before, p.state());
    }
    // Where only root may write, the same link is root's own.
    ASSERT_EQ(0, chmod(p.w.c_str(), 0755));
    // The link still has its two names; only the mode of w has changed, from 0777 to 0755. The
    // same command that was refused above now puts the file into victim.
    RunResult r = p.run({"-D", "SRC", "run/f"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("SRC", read_file(p.victim + "/f"));
}
