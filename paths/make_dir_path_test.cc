// Tests of creating a directory together with its missing parents.
#include "paths/make_dir_path.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "paths/call_hooks.h"
#include "paths/dir_testing.h"
#include "paths/working_dir.h"

static constexpr uint32_t NONE = static_cast<uint32_t>(-1);
static constexpr int UNTOUCHED = -7;

struct Outcome {
    bool ok;
    std::string err;
    int return_error;
};

struct Request {
    uint32_t final_mode = 0755;
    uint32_t leading_mode = 0755;
    uint32_t owner = NONE;
    uint32_t group = NONE;
    bool existing_ok = false;
};

static Outcome make(const std::string &name, const Request &r = {})
{
    Outcome outcome = {false, "", UNTOUCHED};
    outcome.err = capture_stderr([&] {
        outcome.ok = make_dir_path(
            name.c_str(), r.final_mode, r.leading_mode, r.owner, r.group,
            r.existing_ok, "creating directory %s", &outcome.return_error);
    });
    return outcome;
}

static std::string announcements(const std::vector<std::string> &names)
{
    std::string text;
    for (const std::string &name : names)
        text += "prog: creating directory `" + name + "'\n";
    return text;
}

static unsigned mode_of(const std::string &name)
{
    struct stat st;
    return stat(name.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffffu;
}

static uid_t owner_of(const std::string &name)
{
    struct stat st;
    return stat(name.c_str(), &st) == 0 ? st.st_uid : 12345;
}

using MakeDirPath = InTempDir;

TEST_F(MakeDirPath, CreatesMissingDirectoriesInOrder)
{
    ASSERT_EQ(0, mkdir("old", 0711));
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
            EXPECT_EQ(0755u, mode_of(name)) << name;
        EXPECT_EQ(here, cwd_id());
    }
    EXPECT_EQ(0711u, mode_of("old")); // passed through, never changed
}

// Each component is entered by its own name, after the root for an
// absolute name: "//" for exactly two leading slashes, which may name
// another root, else "/".
TEST_F(MakeDirPath, WalkEntersRootThenEachComponent)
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
        std::vector<std::string> entered;
    };
    const Case cases[] = {
        {"relative", "r/s//t", {"r", "s"}},
        {"one slash", temp.path + "/a/b", below("/", "a")},
        {"two slashes", "/" + temp.path + "/c/d", below("//", "c")},
        {"three slashes", "//" + temp.path + "/e/f", below("/", "e")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        entered_names.clear();
        recording_calls = true;
        Outcome o = make(c.name);
        recording_calls = false;
        EXPECT_TRUE(o.ok) << o.err;
        EXPECT_EQ(c.entered, entered_names);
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
    EXPECT_EQ(0777u, mode_of("m"));
    EXPECT_EQ(0700u, mode_of("m/n"));
}

// Unprivileged, a leading directory made with its final mode 0555 could not
// receive the next one, so it only gets that mode at the end. Without
// search permission (0400) the deepest must be changed first, or its parent
// would already bar the way to it.
TEST_F(MakeDirPath, LeadingModeWithoutOwnerWriteIsSetLast)
{
    SKIP_UNLESS_ROOT();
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
        Outcome o =
            make("barred/b/c", {.final_mode = 0700, .leading_mode = 0400});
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
    SKIP_UNLESS_ROOT();
    ASSERT_EQ(0, mkdir("old", 0755));
    Outcome o = make("old/a/b", {.final_mode = 02750,
                                 .leading_mode = 02750,
                                 .owner = 65534,
                                 .group = 65534});
    EXPECT_TRUE(o.ok) << o.err;
    EXPECT_EQ(0u, owner_of("old"));
    EXPECT_EQ(0755u, mode_of("old"));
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
    SKIP_UNLESS_ROOT();
    struct Case {
        const char *what;
        Request request;
        unsigned mode;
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
    SKIP_UNLESS_ROOT();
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
    SKIP_UNLESS_ROOT();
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
    EXPECT_EQ(0755u, mode_of("rooted"));
}

// Stranded after the walk, a relative fix-up would change whatever happens
// to bear that name where the process stands (here the new rel/b/rel), so
// it is only reported; an absolute one is still made. The failed return
// alone is no failure.
TEST_F(MakeDirPath, FailedReturnSkipsRelativeFixUps)
{
    const std::string abs = temp / "abs";
    struct Case {
        const char *what;
        std::string top;
        bool ok;
        std::string err;
        unsigned leading_mode_seen;
    };
    const Case cases[] = {
        {"relative", "rel", false,
         announcements({"rel", "rel/b", "rel/b/rel"}) +
             "prog: cannot change permissions of `rel/b'\n"
             "prog: cannot change permissions of `rel'\n",
         0700},
        {"absolute", abs, true,
         announcements({abs, abs + "/b", abs + "/b/rel"}), 0555},
    };
    int home = open(".", O_PATH | O_DIRECTORY);
    ASSERT_GE(home, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = c.top + "/b/rel";
        failing_fchdir_errno = EIO;
        Outcome o = make(name, {.leading_mode = 0555});
        failing_fchdir_errno = 0;
        DirId stranded = cwd_id();
        ASSERT_EQ(0, fchdir(home));
        EXPECT_EQ(c.ok, o.ok);
        EXPECT_EQ(c.err, o.err);
        EXPECT_EQ(EIO, o.return_error);
        EXPECT_EQ(dir_id(c.top + "/b"), stranded);
        EXPECT_EQ(c.leading_mode_seen, mode_of(c.top));
        EXPECT_EQ(c.leading_mode_seen, mode_of(c.top + "/b"));
        EXPECT_EQ(0755u, mode_of(name));
    }
    close(home);
}

// Walking into each component in turn creates names longer than any single
// lookup accepts; such a name is judged like a short one once it exists.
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

// With a working directory that can be neither opened nor named, every
// step uses the whole name from the start instead.
TEST_F(MakeDirPath, PrefixWalkWithoutWayBack)
{
    SKIP_UNLESS_ROOT();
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
