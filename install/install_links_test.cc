// Command-line tests of install meeting symbolic links and directories
// that another user planted in a directory everyone may write.
#include "install/install.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/install_cli.h"
#include "testing/testing.h"

// A shared directory w (0777, not sticky) beside root's private victim
// directory and secret file, as root finds them.
struct SharedPlace {
    TempDir t;
    std::string w = t / "w";
    std::string victim = t / "victim";
    SharedPlace()
    {
        chmod(t.path.c_str(), 0755);
        mkdir(w.c_str(), 0777);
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
        ASSERT_EQ(0, symlink(target.c_str(), (w + "/" + name).c_str()));
        ASSERT_EQ(0, lchown((w + "/" + name).c_str(), owner, owner));
    }
    // Everything that may not change: the victim and its entry, w's
    // entries.
    std::string state() const
    {
        struct stat v = status_of(victim), k = status_of(victim + "/keep");
        char ids[96];
        snprintf(ids, sizeof ids, "%u %o %u %o ", v.st_uid, v.st_mode, k.st_uid,
                 k.st_mode);
        std::string line = ids + read_file(victim + "/keep") + " |";
        for (const std::string &e : entries_of(victim))
            line += " " + e;
        line += " |";
        for (const std::string &e : entries_of(w))
            line += " " + e;
        return line;
    }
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
        std::string link; // as the message names it
    };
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
    ASSERT_EQ(0, mkdir((p.t / "into").c_str(), 0755));
    RunResult files = p.run({"-m", "644", "src", "SRC", p.t / "into"});
    EXPECT_EQ(1, files.status);
    EXPECT_EQ(1, line_count(files.err)) << files.err;
    EXPECT_EQ((std::vector<std::string>{"src"}), entries_of(p.t / "into"));
    EXPECT_EQ("SRC", read_file(p.t / "into/src"));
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
        std::string content;
    };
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
        ASSERT_EQ(0, chown((p.w + "/nobodys").c_str(), nobody_uid, nobody_gid));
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
    ASSERT_EQ(0, symlink("d", (t / "l0").c_str()));
    char link[16], target[16];
    for (int i = 1; i <= 40; i++) {
        snprintf(link, sizeof link, "l%d", i);
        snprintf(target, sizeof target, "l%d", i - 1);
        ASSERT_EQ(0, symlink(target, (t / link).c_str()));
    }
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
    ASSERT_EQ(0,
              run_program("/bin/ln", {"-s", "dir", "mine"}, as_nobody).status);
    RunResult r = run_install(t, {"a", "mine/"}, as_nobody);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("A", read_file(t / "dir/a"));
}

// A directory someone else made in advance where others can write is not
// taken over; in a place only root can write, it is, as ever.
TEST(InstallLinks, DirectoriesMadeByAnotherUser)
{
    SKIP_UNLESS_ROOT("to own a directory as another user");
    struct Case {
        const char *what;
        std::vector<std::string> args;
        mode_t parent_mode;
        bool refused;
    };
    const Case cases[] = {
        {"-d -o -m 700 in a shared directory",
         {"-d", "-o", "1000", "-g", "1000", "-m", "700", "new"},
         0777,
         true},
        {"-d in a shared directory", {"-d", "new"}, 0777, true},
        {"-D -o into it in a shared directory",
         {"-D", "-o", "1000", "SRC", "new/sub/f"},
         0777,
         true},
        {"-d -o of its own owner", {"-d", "-o", "65534", "new"}, 0777, false},
        {"-D without an owner", {"-D", "SRC", "new/f"}, 0777, false},
        {"-d -o under a parent only root can write",
         {"-d", "-o", "1000", "-g", "1000", "-m", "700", "new"},
         0755,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SharedPlace p;
        chmod(p.w.c_str(), c.parent_mode);
        const std::string made = p.w + "/new";
        ASSERT_EQ(0, mkdir(made.c_str(), 0777));
        chmod(made.c_str(), 0777);
        write_file(made + "/theirs", "T");
        ASSERT_EQ(0, chown(made.c_str(), nobody_uid, nobody_gid));
        RunResult r = p.run(c.args);
        struct stat st = status_of(made);
        EXPECT_EQ(0777u, st.st_mode & 07777);
        if (c.refused) {
            EXPECT_EQ(1, r.status);
            EXPECT_EQ("install: not taking over `new': another user made it "
                      "where others can write\n",
                      r.err);
            EXPECT_EQ(nobody_uid, st.st_uid);
            EXPECT_EQ((std::vector<std::string>{"theirs"}), entries_of(made));
        } else {
            EXPECT_EQ(0, r.status) << r.err;
        }
    }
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
        mkdir((p.victim + "/work").c_str(), 0755);
        write_file(p.victim + "/work/inner", "SECRET");
        chmod((p.victim + "/work/inner").c_str(), 0644);
        bool relative = c.target[0] != '/' && c.target[0] != '.';
        p.plant("tool.conf", relative ? p.t / c.target : c.target);
        RunOptions options;
        options.cwd = p.victim + "/work";
        RunResult r = run_install(
            p.t, {"-m", "644", p.w + "/tool.conf", p.t / "out"}, options);
        EXPECT_EQ(1, r.status);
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
    ASSERT_EQ(0, link((p.t / "run").c_str(), (p.w + "/run").c_str()));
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
    RunResult r = p.run({"-D", "SRC", "run/f"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("SRC", read_file(p.victim + "/f"));
}
