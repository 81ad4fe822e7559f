// Command-line tests of install raced by a hostile user who swaps what it
// makes, or the names it writes to, for links: nothing outside what the
// run made is ever changed.
#include "install/install.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/install_cli.h"
#include "testing/testing.h"

static constexpr int race_runs = 200;

// Mode, owner, group, size, modification and change times of NAME (not
// following a link), or "missing".
static std::string status_line(const std::string &name)
{
    struct stat st;
    if (lstat(name.c_str(), &st) != 0)
        return "missing";
    char line[160];
    snprintf(line, sizeof line, "%o %u:%u %lld m%lld.%09ld c%lld.%09ld",
             st.st_mode, st.st_uid, st.st_gid,
             static_cast<long long>(st.st_size),
             static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
             static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
    return line;
}

// What a victim of a redirected write or change would lose.
struct Fingerprint {
    std::string content;
    struct stat st;
};

static Fingerprint fingerprint(const std::string &path)
{
    Fingerprint f = {read_file(path), {}};
    EXPECT_EQ(0, lstat(path.c_str(), &f.st));
    return f;
}

static void expect_unchanged(const Fingerprint &before, const std::string &path)
{
    Fingerprint now = fingerprint(path);
    EXPECT_EQ(before.content, now.content);
    EXPECT_EQ(before.st.st_mode, now.st.st_mode);
    EXPECT_EQ(before.st.st_uid, now.st.st_uid);
    EXPECT_EQ(before.st.st_gid, now.st.st_gid);
    EXPECT_EQ(before.st.st_mtim.tv_sec, now.st.st_mtim.tv_sec);
    EXPECT_EQ(before.st.st_mtim.tv_nsec, now.st.st_mtim.tv_nsec);
    EXPECT_EQ(before.st.st_atim.tv_sec, now.st.st_atim.tv_sec);
    EXPECT_EQ(before.st.st_atim.tv_nsec, now.st.st_atim.tv_nsec);
}

// Runs install RACE_RUNS times in a shared directory (0777, not sticky)
// while nobody keeps replacing its every entry with a link to a private
// directory of root's. ARGS name the new path "NEW", which each run spells
// differently, as a fresh name is what a run makes; with PREMADE, root
// makes that directory before each run, for the forms that name an
// existing one. FAULTS, when given, are rules for the fault library, to
// hold calls back and widen the race. Returns what went wrong, or an
// empty string.
static std::string race_with_links(const std::vector<std::string> &args,
                                   const std::string &faults = "",
                                   bool premade = false)
{
    TempDir t;
    chmod(t.path.c_str(), 0755);
    const std::string shared = t / "shared";
    const std::string victim = t / "victim";
    mkdir(shared.c_str(), 0777);
    chmod(shared.c_str(), 0777);
    mkdir(victim.c_str(), 0700);
    write_file(victim + "/keep", "K");
    write_file(t / "src", "SRC");
    const std::string before =
        status_line(victim) + " / " + status_line(victim + "/keep");

    std::vector<std::string> racer_argv = nobody_prefix();
    racer_argv.insert(racer_argv.end(), {LINK_RACER, shared, victim});
    pid_t racer = start_program(racer_argv, "/");
    int succeeded = 0;
    for (int run = 0; run < race_runs; run++) {
        std::vector<std::string> words;
        const std::string name = "new" + std::to_string(run);
        if (premade)
            mkdir((shared + "/" + name).c_str(), 0755);
        for (std::string word : args) {
            if (word.compare(0, 3, "NEW") == 0)
                word.replace(0, 3, name);
            else if (word == "SRC")
                word = t / "src";
            words.push_back(word);
        }
        RunOptions options;
        options.cwd = shared;
        if (!faults.empty())
            preload_faults(&options, faults);
        succeeded += run_install(t, words, options).status == 0;
    }
    kill(racer, SIGTERM);
    if (wait_program(racer) != 128 + SIGTERM)
        return "the racer did not run";

    std::string after =
        status_line(victim) + " / " + status_line(victim + "/keep");
    if (after != before)
        return "victim changed: " + before + " became " + after;
    if (entries_of(victim) != std::vector<std::string>{"keep"})
        return "something was made in the victim";
    int swapped = 0;
    for (const std::string &name : entries_of(shared))
        swapped += name.compare(0, 7, ".racer-") == 0;
    if (swapped == 0)
        return "the racer never swapped a directory";
    fprintf(stderr, "%d of %d runs succeeded; %d directories swapped\n",
            succeeded, race_runs, swapped);
    return "";
}

TEST(InstallDirRaces, DirectoriesSwappedForLinks)
{
    SKIP_UNLESS_ROOT("to race as another user");
    const std::vector<std::string> forms[] = {
        {"-d", "-o", "65534", "NEW/a/b"},
        // Leading directories made private, then given their mode at the
        // end.
        {"-d", "-m", "2750", "-g", "65534", "NEW/a/b"},
    };
    for (const auto &form : forms) {
        SCOPED_TRACE(form[form.size() - 2]);
        EXPECT_EQ("", race_with_links(form));
    }
}

// Directories root made beforehand and then names, swapped for links
// meanwhile.
TEST(InstallDirRaces, NamedDirectoriesSwappedForLinks)
{
    SKIP_UNLESS_ROOT("to race as another user");
    const std::vector<std::string> forms[] = {
        {"-d", "-o", "65534", "NEW"}, {"-D", "SRC", "NEW/file"}, {"SRC", "NEW"},
        {"-t", "NEW", "SRC"},         {"SRC", "NEW/dest"},
    };
    for (const auto &form : forms) {
        SCOPED_TRACE(form[0] + " " + form[1]);
        EXPECT_EQ("", race_with_links(form, "", true));
    }
}

// A source root names in a shared directory, swapped meanwhile for a link
// to a file only root may read: what is copied is never that file.
TEST(InstallDirRaces, SourceSwappedForALinkToASecret)
{
    SKIP_UNLESS_ROOT("to race as another user");
    TempDir t;
    chmod(t.path.c_str(), 0755);
    const std::string shared = t / "shared";
    mkdir(shared.c_str(), 0777);
    chmod(shared.c_str(), 0777);
    write_file(t / "secret", "SECRET");
    chmod((t / "secret").c_str(), 0600);
    std::vector<std::string> racer_argv = nobody_prefix();
    racer_argv.insert(racer_argv.end(), {LINK_RACER, shared, t / "secret"});
    pid_t racer = start_program(racer_argv, "/");
    int leaked = 0, succeeded = 0;
    for (int run = 0; run < race_runs; run++) {
        const std::string source = shared + "/src" + std::to_string(run);
        write_file(source, "PUBLIC");
        const std::string out = t / "out";
        unlink(out.c_str());
        RunResult r = run_install(t, {"-m", "644", source, out});
        succeeded += r.status == 0;
        leaked += exists(out) && read_file(out) == "SECRET";
    }
    kill(racer, SIGTERM);
    EXPECT_EQ(128 + SIGTERM, wait_program(racer));
    EXPECT_EQ(0, leaked);
    fprintf(stderr, "%d of %d runs succeeded\n", succeeded, race_runs);
}

// The installer creates its file through the descriptor of the directory
// it has just made. Every open by name is held back, so that a directory
// reached by name again would be a link by then.
TEST(InstallDirRaces, LeadingDirectoryOfAFileSwappedForALink)
{
    SKIP_UNLESS_ROOT("to race as another user");
    EXPECT_EQ("", race_with_links({"-D", "SRC", "NEW/file"}, "open:1+:pause"));
}

// Root installs into a directory that nobody may write (0777, not
// sticky) while nobody keeps swapping every entry there for a link to a
// file of root's.
TEST(InstallRaces, NothingIsChangedThroughASwappedName)
{
    SKIP_UNLESS_ROOT("to race as another user");
    TempDir t;
    chmod(t.path.c_str(), 0755);
    write_file(t / "src", "SRC\n");
    mkdir((t / "bin").c_str(), 0755);
    write_script(t / "bin/strip", "echo STRIPPED >> \"$1\"\n");
    ASSERT_EQ(0, mkdir((t / "race").c_str(), 0777));
    chmod((t / "race").c_str(), 0777);
    // Made afresh for each form, so that each is judged alone.
    auto make_victim = [&] {
        write_file(t / "victim", "VICTIM\n");
        EXPECT_EQ(0, chown((t / "victim").c_str(), 0, 0));
        chmod((t / "victim").c_str(), 0600);
        const timespec times[2] = {{1000000000, 1}, {1000000000, 2}};
        EXPECT_EQ(0, utimensat(AT_FDCWD, (t / "victim").c_str(), times, 0));
        return fingerprint(t / "victim");
    };

    std::vector<std::string> racer_argv = nobody_prefix();
    racer_argv.insert(racer_argv.end(), {LINK_RACER, t / "race", t / "victim"});
    pid_t racer = start_program(racer_argv, t.path);
    struct Form {
        const char *what;
        std::vector<std::string> options;
    };
    const Form forms[] = {
        {"-m 644", {"-m", "644"}},
        {"-o 65534 -g 65534 -m 4755",
         {"-o", "65534", "-g", "65534", "-m", "4755"}},
        {"-p", {"-p"}},
        {"-s", {"-s"}},
    };
    RunOptions options;
    options.env = {"PATH=" + t.path + "/bin:/usr/bin:/bin"};
    for (const Form &f : forms) {
        SCOPED_TRACE(f.what);
        Fingerprint victim = make_victim();
        std::vector<std::string> args = f.options;
        args.insert(args.end(), {"src", "race/dest"});
        int succeeded = 0;
        for (int run = 0; run < 200; run++)
            succeeded += run_install(t, args, options).status == 0;
        // The racer only spoils names; the installs themselves go on.
        EXPECT_GT(succeeded, 0);
        expect_unchanged(victim, t / "victim");
    }
    kill(racer, SIGKILL);
    wait_program(racer);
}

// Keeps swapping the directory SHARED/NAME with a link of the same name to
// DECOY and back, as nobody, until killed. Runs in a child.
[[noreturn]] static void flip_directory(const std::string &shared,
                                        const std::string &name,
                                        const std::string &decoy)
{
    become_nobody();
    const std::string at = shared + "/" + name;
    const std::string aside = shared + "/aside";
    for (;;) {
        if (rename(at.c_str(), aside.c_str()) != 0 ||
            symlink(decoy.c_str(), at.c_str()) != 0)
            continue;
        unlink(at.c_str());
        rename(aside.c_str(), at.c_str());
    }
}

// Keeps replacing, as nobody, every directory of root's named "new..." in
// SHARED with a directory of nobody's own, open to all and with a file in
// it, made beforehand so that it is whole the moment it takes the name:
// root's is moved aside under ".aside-N". Runs in a child until killed.
[[noreturn]] static void replace_fresh_directories(const std::string &shared)
{
    become_nobody();
    umask(0);
    const std::string ready = shared + "/.ready";
    for (unsigned long n = 0;; n++) {
        if (mkdir(ready.c_str(), 0777) == 0)
            write_file(ready + "/planted", "P");
        for (const std::string &name : entries_of(shared)) {
            const std::string at = shared + "/" + name;
            struct stat st;
            if (name.compare(0, 3, "new") != 0 || lstat(at.c_str(), &st) != 0 ||
                !S_ISDIR(st.st_mode) || st.st_uid != 0)
                continue;
            const std::string aside = shared + "/.aside-" + std::to_string(n);
            if (rename(at.c_str(), aside.c_str()) == 0)
                rename(ready.c_str(), at.c_str());
            break;
        }
    }
}

// Between the mkdirat that makes a directory and the open that follows,
// held back a little, nobody puts a directory of their own in its place:
// no run gives that one the mode asked for or makes anything in it.
TEST(InstallDirRaces, FreshDirectoryReplacedAsItIsMade)
{
    SKIP_UNLESS_ROOT("to race as another user");
    const std::vector<std::string> forms[] = {
        {"-d", "-m", "2750", "NEW"},
        {"-d", "NEW/sub"},
    };
    for (const auto &form : forms) {
        SCOPED_TRACE(form[form.size() - 1]);
        TempDir t;
        chmod(t.path.c_str(), 0755);
        const std::string shared = t / "shared";
        mkdir(shared.c_str(), 0777);
        chmod(shared.c_str(), 0777);
        pid_t racer = fork();
        ASSERT_LE(0, racer);
        if (racer == 0)
            replace_fresh_directories(shared);
        int taken = 0, replaced = 0;
        for (int run = 0; run < race_runs; run++) {
            const std::string name = "new" + std::to_string(run);
            std::vector<std::string> args = form;
            args.back().replace(0, 3, name);
            RunOptions options;
            options.cwd = shared;
            preload_faults(&options, "openat:1+:pause");
            RunResult r = run_install(t, args, options);
            const std::string at = shared + "/" + name;
            struct stat st;
            if (lstat(at.c_str(), &st) != 0 || st.st_uid != nobody_uid)
                continue;
            replaced++;
            // The racer leaves its own directory 0777 with one file in it.
            bool changed =
                (st.st_mode & 07777) != 0777 ||
                entries_of(at) != std::vector<std::string>{"planted"};
            taken += changed && r.status == 0;
            EXPECT_FALSE(changed) << name << ": " << r.err;
        }
        kill(racer, SIGKILL);
        waitpid(racer, nullptr, 0);
        fprintf(stderr,
                "%d of %d runs went on in another user's directory; %d "
                "directories replaced\n",
                taken, race_runs, replaced);
        EXPECT_GT(replaced, 0) << "the racer never replaced a directory";
    }
}

// A numbered backup goes into the directory install holds, under a number
// read from that very directory: a directory name swapped for a link to
// another one meanwhile never makes an older backup give way.
TEST(InstallDirRaces, DirectorySwappedDuringNumberedBackup)
{
    SKIP_UNLESS_ROOT("to race as another user");
    TempDir t;
    chmod(t.path.c_str(), 0755);
    const std::string shared = t / "shared";
    const std::string decoy = t / "decoy"; // holds no backups at all
    mkdir(shared.c_str(), 0777);
    chmod(shared.c_str(), 0777);
    mkdir(decoy.c_str(), 0755);
    ASSERT_EQ(0, chown(decoy.c_str(), nobody_uid, nobody_gid));
    write_file(t / "f", "NEW");
    constexpr int runs = 100;
    int into_held = 0;
    for (int run = 0; run < runs; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string real = shared + "/d";
        mkdir(real.c_str(), 0755);
        write_file(real + "/f", "cur");
        write_file(real + "/f.~1~", "old1");
        write_file(real + "/f.~2~", "old2");
        int held = open(real.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_LE(0, held);
        pid_t flipper = fork();
        ASSERT_LE(0, flipper);
        if (flipper == 0)
            flip_directory(shared, "d", decoy);
        run_install(t, {"--backup=numbered", t / "f", shared + "/d"});
        kill(flipper, SIGKILL);
        waitpid(flipper, nullptr, 0);
        std::string at = "/proc/self/fd/";
        at += std::to_string(held);
        EXPECT_EQ("old1", read_file(at + "/f.~1~"));
        EXPECT_EQ("old2", read_file(at + "/f.~2~"));
        if (exists(at + "/f") && read_file(at + "/f") == "NEW") {
            into_held++;
            EXPECT_EQ("cur", read_file(at + "/f.~3~"));
        }
        close(held);
        std::filesystem::remove_all(shared + "/d");
        std::filesystem::remove_all(shared + "/aside");
        for (const std::string &entry : entries_of(decoy))
            std::filesystem::remove_all(decoy + "/" + entry);
    }
    fprintf(stderr, "%d of %d runs installed into the held directory\n",
            into_held, runs);
    EXPECT_LT(0, into_held);
}

// -C compares what the copy would replace: with the directory's name
// swapped for a link to a copy of it that already holds the new file, a
// run that succeeds has the new file in the directory it held.
TEST(InstallDirRaces, CompareWithTheDirectorySwapped)
{
    SKIP_UNLESS_ROOT("to race as another user");
    TempDir t;
    chmod(t.path.c_str(), 0755);
    const std::string shared = t / "shared";
    const std::string decoy = t / "decoy";
    mkdir(shared.c_str(), 0777);
    chmod(shared.c_str(), 0777);
    mkdir(decoy.c_str(), 0755);
    write_file(t / "f", "NEW");
    write_file(decoy + "/f", "NEW");
    chmod((decoy + "/f").c_str(), 0755);
    // A wrong success needs the swap to land between two calls: a few
    // hundred runs meet it.
    constexpr int runs = 300;
    int succeeded = 0;
    for (int run = 0; run < runs; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string real = shared + "/d";
        mkdir(real.c_str(), 0755);
        write_file(real + "/f", "OLD");
        chmod((real + "/f").c_str(), 0755);
        int held = open(real.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_LE(0, held);
        pid_t flipper = fork();
        ASSERT_LE(0, flipper);
        if (flipper == 0)
            flip_directory(shared, "d", decoy);
        const std::vector<std::string> forms[] = {
            {"-C", t / "f", shared + "/d/f"},
            {"-C", "-t", shared + "/d", t / "f"},
        };
        RunResult r = run_install(t, forms[run % 2]);
        kill(flipper, SIGKILL);
        waitpid(flipper, nullptr, 0);
        std::string at = "/proc/self/fd/";
        at += std::to_string(held);
        if (r.status == 0) {
            succeeded++;
            EXPECT_EQ("NEW", read_file(at + "/f")) << "install -C exited 0";
        }
        EXPECT_EQ("NEW", read_file(decoy + "/f"));
        close(held);
        std::filesystem::remove_all(shared + "/d");
        std::filesystem::remove_all(shared + "/aside");
    }
    fprintf(stderr, "%d of %d runs succeeded\n", succeeded, runs);
    EXPECT_LT(0, succeeded);
}

// An existing destination is replaced from a temporary name that only
// root can reach, while nobody keeps swapping every temporary name in the
// shared directory for a link to a file of nobody's: a run that succeeds
// has put its own copy in place.
TEST(InstallRaces, TemporaryNamesCannotBeSwapped)
{
    SKIP_UNLESS_ROOT("to race as another user");
    TempDir t;
    chmod(t.path.c_str(), 0755);
    write_file(t / "src", "SRC");
    write_file(t / "theirs", "THEIRS");
    chmod((t / "theirs").c_str(), 0644);
    ASSERT_EQ(0, mkdir((t / "race").c_str(), 0777));
    chmod((t / "race").c_str(), 0777);
    std::vector<std::string> racer_argv = nobody_prefix();
    racer_argv.insert(racer_argv.end(),
                      {LINK_RACER, t / "race", t / "theirs", ".install."});
    pid_t racer = start_program(racer_argv, t.path);
    const std::string dest = t / "race/dest";
    int wrong = 0, succeeded = 0;
    for (int run = 0; run < race_runs; run++) {
        unlink(dest.c_str());
        write_file(dest, "OLD");
        if (run_install(t, {"-m", "644", "src", "race/dest"}).status != 0)
            continue;
        succeeded++;
        wrong += !S_ISREG(status_of(dest).st_mode) || read_file(dest) != "SRC";
    }
    kill(racer, SIGTERM);
    EXPECT_EQ(128 + SIGTERM, wait_program(racer));
    EXPECT_EQ(0, wrong);
    EXPECT_GT(succeeded, 0);
    int swapped = 0;
    for (const std::string &name : entries_of(t / "race"))
        swapped += name.compare(0, 7, ".racer-") == 0;
    EXPECT_GT(swapped, 0) << "the racer never moved a private directory";
    fprintf(stderr, "%d of %d runs succeeded; %d private directories moved\n",
            succeeded, race_runs, swapped);
}
