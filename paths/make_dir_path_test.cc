// Tests of creating a directory together with its missing parents.
#include "paths/make_dir_path.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "paths/working_dir.h"
#include "testing/call_hooks.h"
#include "testing/dirs.h"

static constexpr int UNTOUCHED = -7;

struct Outcome {
    bool ok;
    std::string err;
    int return_error;
};

struct Request {
    uint32_t final_mode = 0755;
    uint32_t leading_mode = 0755;
    uint32_t owner = no_change;
    uint32_t group = no_change;
    bool existing_ok = false;
};

static Outcome make(const std::string &name, const Request &r = {},
                    int *dir_fd = nullptr)
{
    Outcome outcome = {false, "", UNTOUCHED};
    DirRequest request = {
        .final_mode = r.final_mode,
        .leading_mode = r.leading_mode,
        .owner = r.owner,
        .group = r.group,
        .existing_ok = r.existing_ok,
        .announce_format = "creating directory %s",
        .made = nullptr,
        .ids_hint = nullptr,
    };
    Captured run = capture_output([&] {
        return make_dir_path(name.c_str(), request, &outcome.return_error,
                             dir_fd);
    });
    outcome.ok = run.ok;
    outcome.err = run.err;
    return outcome;
}

static std::string announcements(const std::vector<std::string> &names)
{
    std::string text;
    for (const std::string &name : names)
        text += "prog: creating directory `" + name + "'\n";
    return text;
}

static uid_t owner_of(const std::string &name)
{
    struct stat st;
    return stat(name.c_str(), &st) == 0 ? st.st_uid : 12345;
}

// What a change of the directory NAME would show: mode, owner, group,
// modification and change times.
static std::string status_line(const std::string &name)
{
    struct stat st;
    if (lstat(name.c_str(), &st) != 0)
        return "missing";
    char line[128];
    snprintf(line, sizeof line, "%o %u:%u m%lld.%09ld c%lld.%09ld", st.st_mode,
             st.st_uid, st.st_gid, static_cast<long long>(st.st_mtim.tv_sec),
             st.st_mtim.tv_nsec, static_cast<long long>(st.st_ctim.tv_sec),
             st.st_ctim.tv_nsec);
    return line;
}

using MakeDirPath = InTempDir;

TEST_F(MakeDirPath, CreatesMissingDirectoriesInOrder)
{
    ASSERT_EQ(0, mkdir("old", 0711));
    ASSERT_EQ(0, symlink("old", "link"));
    struct Case {
        const char *what;
        std::string name;
        std::vector<std::string> created;
    };
    const std::string abs = temp / "abs";
    const Case cases[] = {
        {"relative", "a/b/c", {"a", "a/b", "a/b/c"}},
        {"absolute", abs + "/b/c", {abs, abs + "/b", abs + "/b/c"}},
        {"trailing slashes", "t/u//", {"t", "t/u"}},
        {"doubled slash", "p//q", {"p", "p//q"}},
        {"existing leading directory", "old/new", {"old/new"}},
        // A link the user names is followed, even below the root.
        {"existing link to a directory",
         "link/fresh/x",
         {"link/fresh", "link/fresh/x"}},
        // The final mkdir meets a directory that is there already.
        {"final component is a dot", "n/.", {"n", "n/."}},
    };
    DirId here = cwd_id();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = make(c.name);
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(announcements(c.created), o.err);
        EXPECT_EQ(UNTOUCHED, o.return_error);
        for (const std::string &name : c.created)
            EXPECT_EQ(0755, mode_of(name)) << name;
        EXPECT_EQ(here, cwd_id());
    }
    EXPECT_EQ(0711, mode_of("old")); // passed through, never changed
    EXPECT_EQ(0755, mode_of("old/fresh/x"));
}

// Each component is opened by its own name, below the root for an
// absolute name: "//" for exactly two leading slashes, which may name
// another root, else "/". Only what the walk goes on below is opened.
TEST_F(MakeDirPath, WalkOpensRootThenEachComponent)
{
    // The components of the temporary directory's absolute name, then ROOT
    // and NEXT around them.
    auto below = [&](const std::string &root, const std::string &next) {
        std::vector<std::string> names = {root};
        for (size_t at = 1; at < temp.path.size();) {
            size_t end = std::min(temp.path.find('/', at), temp.path.size());
            if (end > at)
                names.push_back(temp.path.substr(at, end - at));
            at = end + 1;
        }
        names.push_back(next);
        return names;
    };
    struct Case {
        const char *what;
        std::string name;
        std::vector<std::string> opened;
    };
    const Case cases[] = {
        {"relative", "r/s//t", {"r", "s"}},
        {"one slash", temp.path + "/a/b", below("/", "a")},
        {"two slashes", "/" + temp.path + "/c/d", below("//", "c")},
        {"three slashes", "//" + temp.path + "/e/f", below("/", "e")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        opened_names.clear();
        recording_calls = true;
        Outcome o = make(c.name);
        recording_calls = false;
        EXPECT_TRUE(o.ok) << o.err;
        // First the one lookup of the whole name, which finds it missing.
        std::vector<std::string> expected = {c.name};
        expected.insert(expected.end(), c.opened.begin(), c.opened.end());
        EXPECT_EQ(expected, opened_names);
    }
}

// The leading directories get exactly their mode; the final one is left to
// the caller's umask.
TEST_F(MakeDirPath, UmaskAppliesToFinalDirectoryOnly)
{
    umask(077);
    Outcome o = make("m/n", {.final_mode = 0777, .leading_mode = 0777});
    EXPECT_EQ(077u, umask(0));
    EXPECT_TRUE(o.ok) << o.err;
    EXPECT_EQ(0777, mode_of("m"));
    EXPECT_EQ(0700, mode_of("m/n"));
}

// Unprivileged, a leading directory made with its final mode 0555 could not
// receive the next one, so it only gets that mode at the end. Without
// search permission (0400) the deepest must be changed first, or its parent
// would already bar the way to it.
TEST_F(MakeDirPath, LeadingModeWithoutOwnerWriteIsSetLast)
{
    SKIP_UNLESS_ROOT("to become nobody");
    const std::string abs = temp / "abs";
    auto check = [&]() -> std::string {
        for (const std::string &top : {std::string("rel"), abs}) {
            Outcome o =
                make(top + "/b/c", {.final_mode = 0750, .leading_mode = 0555});
            if (!o.ok)
                return top + " failed: " + o.err;
            if (mode_of(top) != 0555 || mode_of(top + "/b") != 0555 ||
                mode_of(top + "/b/c") != 0750)
                return top + ": wrong modes";
            if (o.err != announcements({top, top + "/b", top + "/b/c"}))
                return top + ": wrong announcements " + o.err;
        }
        // Deeper than the fix-ups reached again at a time.
        const std::string deep = chain_of("d", 400);
        Outcome o = make(deep, {.final_mode = 0750, .leading_mode = 0555});
        if (!o.ok)
            return "deep failed: " + o.err.substr(0, 200);
        for (size_t end = 1; end < deep.size(); end += 2)
            if (mode_of(deep.substr(0, end)) != 0555)
                return "deep: wrong mode at " + std::to_string(end);
        o = make("barred/b/c", {.final_mode = 0700, .leading_mode = 0400});
        if (!o.ok ||
            o.err != announcements({"barred", "barred/b", "barred/b/c"}))
            return "barred failed: " + o.err;
        if (mode_of("barred") != 0400 || chmod("barred", 0700) != 0 ||
            mode_of("barred/b") != 0400)
            return "barred: wrong modes";
        return "";
    };
    EXPECT_EXIT(exit_with_verdict(check, true), ::testing::ExitedWithCode(0),
                "");
}

TEST_F(MakeDirPath, OwnerAndGroupGoToCreatedDirectoriesOnly)
{
    SKIP_UNLESS_ROOT("to give directories away");
    ASSERT_EQ(0, mkdir("old", 0755));
    Outcome o = make("old/a/b", {.final_mode = 02750,
                                 .leading_mode = 02750,
                                 .owner = 65534,
                                 .group = 65534});
    EXPECT_TRUE(o.ok) << o.err;
    EXPECT_EQ(0u, owner_of("old"));
    EXPECT_EQ(0755, mode_of("old"));
    for (const char *name : {"old/a", "old/a/b"}) {
        SCOPED_TRACE(name);
        struct stat st;
        ASSERT_EQ(0, stat(name, &st));
        EXPECT_EQ(65534u, st.st_uid);
        EXPECT_EQ(65534u, st.st_gid);
        // Set after the change of owner, which may clear set-ID bits.
        EXPECT_EQ(02750u, st.st_mode & 07777);
    }
}

TEST_F(MakeDirPath, ExistingFinalDirectory)
{
    SKIP_UNLESS_ROOT("to give directories away");
    struct Case {
        const char *what;
        Request request;
        int mode;
        uid_t owner;
    };
    const Case cases[] = {
        {"accepted untouched",
         {.final_mode = 02755, .owner = 65534, .existing_ok = true},
         0711,
         0},
        {"set-ID mode applied", {.final_mode = 02755}, 02755, 0},
        {"sticky mode applied", {.final_mode = 01777}, 01777, 0},
        {"plain mode left alone", {.final_mode = 0700}, 0711, 0},
        {"owner applied", {.owner = 65534}, 0711, 65534},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, mkdir("d", 0711));
        Outcome o = make("d/", c.request);
        EXPECT_TRUE(o.ok);
        EXPECT_EQ("", o.err); // nothing created, nothing announced
        EXPECT_EQ(c.mode, mode_of("d"));
        EXPECT_EQ(c.owner, owner_of("d"));
        ASSERT_EQ(0, rmdir("d"));
    }
}

TEST_F(MakeDirPath, RefusesWhatIsNoDirectory)
{
    ASSERT_EQ(0, mkdir("dir", 0755));
    write_file("dir/f", "");
    write_file("plain", "");
    struct Case {
        const char *what, *name, *message;
    };
    const Case cases[] = {
        {"component is a file", "dir/f/x/y",
         "prog: cannot create directory `dir/f': File exists\n"},
        {"first component is a file", "plain/x",
         "prog: cannot create directory `plain': File exists\n"},
        {"name is a file", "plain",
         "prog: `plain' exists but is not a directory\n"},
        {"name is a file, with a trailing slash", "plain/",
         "prog: cannot create directory `plain': File exists\n"},
        {"empty name", "", "prog: `': No such file or directory\n"},
    };
    DirId here = cwd_id();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        umask(027);
        Outcome o = make(c.name);
        EXPECT_EQ(027u, umask(0));
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(c.message, o.err);
        EXPECT_EQ(here, cwd_id());
    }
    EXPECT_FALSE(exists("dir/f/x"));
    struct stat st;
    EXPECT_TRUE(stat("plain", &st) == 0 && S_ISREG(st.st_mode));
}

TEST_F(MakeDirPath, UnprivilegedOwnerChangeStopsTheWalk)
{
    SKIP_UNLESS_ROOT("to become nobody");
    auto check = []() -> std::string {
        Outcome o = make("a/b", {.owner = 0});
        // Announced as soon as it exists, before its owner is changed.
        if (o.ok || o.err != "prog: creating directory `a'\n"
                             "prog: cannot change owner and/or group of "
                             "`a': Operation not permitted\n")
            return "unexpected outcome: " + o.err;
        return exists("a/b") ? "went on after the failure" : "";
    };
    EXPECT_EXIT(exit_with_verdict(check, true), ::testing::ExitedWithCode(0),
                "");
}

// Each fix-up that fails is reported, and the others are still made.
TEST_F(MakeDirPath, UnprivilegedFixOfExistingDirectoryReportsEach)
{
    SKIP_UNLESS_ROOT("to become nobody");
    ASSERT_EQ(0, mkdir("rooted", 0755));
    auto check = []() -> std::string {
        Outcome o = make("rooted", {.final_mode = 02755, .owner = 0});
        if (o.ok || o.err != "prog: cannot change owner and/or group of "
                             "`rooted': Operation not permitted\n"
                             "prog: cannot change permissions of `rooted': "
                             "Operation not permitted\n")
            return "unexpected outcome: " + o.err;
        return "";
    };
    EXPECT_EXIT(exit_with_verdict(check, true), ::testing::ExitedWithCode(0),
                "");
    EXPECT_EQ(0755, mode_of("rooted"));
}

// Working below each component in turn creates names longer than any
// single lookup accepts; such a name is judged like a short one once it exists.
TEST_F(MakeDirPath, RelativeNameBeyondThePathLimit)
{
    const std::string component(99, 'd');
    std::string name = component;
    std::vector<std::string> created = {name};
    while (name.size() < 6000) {
        name += "/" + component;
        created.push_back(name);
    }
    DirId here = cwd_id();
    Outcome o = make(name);
    EXPECT_TRUE(o.ok) << o.err.substr(0, 300);
    EXPECT_EQ(announcements(created), o.err);
    EXPECT_EQ(here, cwd_id());

    int fd = open(".", O_PATH | O_DIRECTORY);
    for (size_t level = 0; fd >= 0 && level < created.size(); level++) {
        int next = openat(fd, component.c_str(), O_PATH | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    EXPECT_GE(fd, 0) << "the deepest directory is missing";
    close(fd);

    Outcome again = make(name, {.existing_ok = true});
    EXPECT_TRUE(again.ok);
    EXPECT_EQ("", again.err);
    EXPECT_TRUE(make(name + "/", {.final_mode = 0700}).ok);
}

// The walk needs nothing of a working directory that can be neither opened
// nor named.
TEST_F(MakeDirPath, AbsoluteNameFromAVanishedWorkingDirectory)
{
    SKIP_UNLESS_ROOT("to become nobody");
    ASSERT_EQ(0, mkdir("old", 0777));
    write_file("file", "");
    const std::string base = temp.path;
    auto check = [&]() -> std::string {
        SavedDir saved;
        if (mkdir("limbo", 0700) != 0 || chdir("limbo") != 0 ||
            chmod(".", 0300) != 0 || rmdir("../limbo") != 0)
            return "cannot set up the working directory";
        if (save_working_dir(&saved) == 0)
            return "the working directory could still be recorded";
        Outcome o = make(base + "/old/a/b", {.leading_mode = 0555});
        if (!o.ok)
            return "failed: " + o.err;
        if (o.err != announcements({base + "/old/a", base + "/old/a/b"}))
            return "wrong announcements: " + o.err;
        if (mode_of(base + "/old/a") != 0555 ||
            mode_of(base + "/old/a/b") != 0755)
            return "wrong modes";
        o = make(base + "/file/x");
        if (o.ok || o.err != "prog: cannot create directory `" + base +
                                 "/file': File exists\n")
            return "unexpected outcome: " + o.err;
        return "";
    };
    EXPECT_EXIT(exit_with_verdict(check, true), ::testing::ExitedWithCode(0),
                "");
}

// Between two steps of the walk, right after mkdirat made TRIGGER, another
// user moves the new directory "new" aside and leaves a link to a private
// directory in its place, or plants such a link inside it. Whatever the
// walk would change (owner, set-ID mode, fix-ups, what it makes inside) it
// changes only in what it made, and the private directory stays as it was.
TEST_F(MakeDirPath, RacedNamesAreNeverFollowed)
{
    ASSERT_EQ(0, mkdir("victim", 0700));
    write_file("victim/keep", "K");
    const std::string victim = temp / "victim";
    const std::string before = status_line("victim");
    enum Act { SWAP_NEW, PLANT_IN_NEW };
    struct Case {
        const char *what;
        std::string name;
        const char *trigger;
        Act act;
        std::string err;
    };
    const std::string made = announcements({"new", "new/a", "new/a/b"});
    const Case cases[] = {
        {"leading directory swapped", "new/a", "new", SWAP_NEW,
         announcements({"new"}) + "prog: cannot chdir to directory `new': "
                                  "Not a directory\n"},
        {"final directory swapped", "new", "new", SWAP_NEW,
         announcements({"new"}) + "prog: cannot chdir to directory `new': "
                                  "Not a directory\n"},
        {"link planted for a leading directory", "new/a/b", "new", PLANT_IN_NEW,
         announcements({"new"}) + "prog: cannot create directory `new/a': "
                                  "File exists\n"},
        {"link planted for the final directory", "new/a", "new", PLANT_IN_NEW,
         announcements({"new"}) + "prog: cannot create directory `new/a': "
                                  "File exists\n"},
        {"leading directories swapped before their fix-up", "new/a/b", "b",
         SWAP_NEW,
         made + "prog: cannot change permissions of `new/a': Not a "
                "directory\n"
                "prog: cannot change permissions of `new': Not a "
                "directory\n"},
    };
    // Set-ID bits with a new group make every leading directory a fix-up
    // and the final one need an owner change and a mode change.
    const Request request = {
        .final_mode = 02755, .leading_mode = 02755, .group = getegid()};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int free_fd = lowest_free_fd();
        bool raced = false;
        after_mkdirat = [&](int, const char *name) {
            if (raced || strcmp(name, c.trigger) != 0)
                return;
            raced = true;
            if (c.act == SWAP_NEW) {
                EXPECT_EQ(0, rename("new", "moved"));
            }
            EXPECT_EQ(0, symlink(victim.c_str(),
                                 c.act == SWAP_NEW ? "new" : "new/a"));
        };
        Outcome o = make(c.name, request);
        after_mkdirat = nullptr;
        EXPECT_TRUE(raced);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(c.err, o.err);
        EXPECT_EQ(free_fd, lowest_free_fd());

        EXPECT_EQ(before, status_line("victim"));
        EXPECT_EQ(std::vector<std::string>{"keep"}, entries_of("victim"));
        std::filesystem::remove_all("new");
        std::filesystem::remove_all("moved");
    }
}

// Right after mkdirat made "new", another user moves it aside and puts a
// directory of their own, open to all and with a file in it, in its place.
// What the walk would make inside it or change on it, it does not: the
// directory it made is not the one it finds.
TEST_F(MakeDirPath, FreshDirectoryReplacedByAnotherUsers)
{
    SKIP_UNLESS_ROOT("to own a directory as another user");
    struct Case {
        const char *what;
        std::string name;
        Request request;
    };
    const Case cases[] = {
        {"leading directory", "new/a/b", {}},
        {"final directory given a group and mode",
         "new",
         {.final_mode = 02755, .group = getegid()}},
        {"final directory given an owner", "new", {.owner = 0}},
    };
    const std::string err = announcements({"new"}) +
                            "prog: not using `new': the directory made there "
                            "was replaced by one that another user owns\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int free_fd = lowest_free_fd();
        bool raced = false;
        after_mkdirat = [&](int, const char *name) {
            if (raced || strcmp(name, "new") != 0)
                return;
            raced = true;
            EXPECT_EQ(0, rename("new", "moved"));
            EXPECT_EQ(0, mkdir("new", 0777));
            write_file("new/planted", "P");
            EXPECT_EQ(0, chown("new", nobody_uid, nobody_gid));
        };
        Outcome o = make(c.name, c.request);
        after_mkdirat = nullptr;
        EXPECT_TRUE(raced);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(err, o.err);
        EXPECT_EQ(free_fd, lowest_free_fd());
        struct stat st;
        ASSERT_EQ(0, stat("new", &st));
        EXPECT_EQ(nobody_uid, st.st_uid);
        EXPECT_EQ(nobody_gid, st.st_gid);
        EXPECT_EQ(0777u, st.st_mode & 07777);
        EXPECT_EQ(std::vector<std::string>{"planted"}, entries_of("new"));
        std::filesystem::remove_all("new");
        std::filesystem::remove_all("moved");
    }
}

// Where the file system gives every new file the owner of its directory,
// a directory just made belongs to that owner: it is taken as the one
// made when no one else may write there, as no one else could have put
// another in its place.
TEST_F(MakeDirPath, FreshDirectoryOfTheParentsOwner)
{
    SKIP_UNLESS_ROOT("to own a directory as another user");
    for (mode_t parent_mode : {0755, 0775}) {
        SCOPED_TRACE(parent_mode);
        ASSERT_EQ(0, mkdir("p", parent_mode));
        ASSERT_EQ(0, chown("p", nobody_uid, nobody_gid));
        after_mkdirat = [](int dir_fd, const char *name) {
            EXPECT_EQ(0, fchownat(dir_fd, name, nobody_uid, nobody_gid, 0));
        };
        Outcome o = make("p/new/sub", {.final_mode = 02755});
        after_mkdirat = nullptr;
        if (parent_mode == 0755) {
            EXPECT_TRUE(o.ok) << o.err;
            EXPECT_EQ(02755, mode_of("p/new/sub"));
        } else {
            EXPECT_FALSE(o.ok);
            EXPECT_EQ(announcements({"p/new"}) +
                          "prog: not using `p/new': the directory made there "
                          "was replaced by one that another user owns\n",
                      o.err);
        }
        std::filesystem::remove_all("p");
    }
}

// The caller may have a descriptor of the final directory, made or found,
// and gets none when that fails; nothing else stays open.
TEST_F(MakeDirPath, HandsOverTheFinalDirectory)
{
    ASSERT_EQ(0, mkdir("old", 0755));
    ASSERT_EQ(0, symlink("old", "link"));
    write_file("plain", "");
    struct Case {
        const char *what;
        std::string name;
        bool existing_ok;
        std::string dir; // empty: the call fails
    };
    const Case cases[] = {
        {"made", "a/b", false, "a/b"},
        {"made below a link", "link/c", false, "old/c"},
        {"found", "old/", true, "old"},
        {"found through a link", "link", true, "old"},
        {"found with nothing to fix", "old", false, "old"},
        {"found by the walk", "a/b/.", false, "a/b"},
        {"refused leading file", "plain/x", false, ""},
        {"refused final file", "plain", true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int free_fd = lowest_free_fd();
        int fd = -7;
        Outcome o = make(c.name, {.existing_ok = c.existing_ok}, &fd);
        if (c.dir.empty()) {
            EXPECT_FALSE(o.ok);
            EXPECT_EQ(-1, fd);
        } else {
            EXPECT_TRUE(o.ok) << o.err;
            ASSERT_GE(fd, 3);
            EXPECT_EQ(dir_id(c.dir), dir_id_of_fd(fd));
            EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC);
            close(fd);
        }
        EXPECT_EQ(free_fd, lowest_free_fd());
    }
}

// Directories their owner may search but not read are worked in and
// changed all the same, through descriptors for search only.
TEST_F(MakeDirPath, UnprivilegedUnreadableDirectories)
{
    SKIP_UNLESS_ROOT("to become nobody");
    auto check = []() -> std::string {
        int fd = -1;
        Outcome o =
            make("r/s", {.final_mode = 01311, .leading_mode = 0311}, &fd);
        if (!o.ok || fd < 0)
            return "make failed: " + o.err;
        if ((fcntl(fd, F_GETFL) & O_PATH) == 0 ||
            dir_id_of_fd(fd) != dir_id("r/s"))
            return "wrong descriptor";
        close(fd);
        if (mode_of("r") != 0311 || mode_of("r/s") != 01311)
            return "wrong modes after making";
        o = make("r/s", {.final_mode = 02311});
        if (!o.ok || mode_of("r/s") != 02311)
            return "existing directory not fixed: " + o.err;
        o = make("u/v/w", {.final_mode = 0311, .leading_mode = 0311});
        if (!o.ok || mode_of("u/v/w") != 0311)
            return "deeper path failed: " + o.err;
        return "";
    };
    EXPECT_EXIT(exit_with_verdict(check, true), ::testing::ExitedWithCode(0),
                "");
}
