// Command-line tests of the metalog and of unprivileged installing: what
// an archiver builds from the record, parallel appends, refusals.
#include "install/metalog.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/install_cli.h"
#include "testing/testing.h"

// Starts the install program as a separate process in temporary directories and checks its exit
// status, its exact error text, the files it made and the lines it appended to the metalog. Two
// tests also hand the metalog to bsdtar and compare the archive it builds with what was asked for.
// Small helpers build expected messages, parse records, probe locks and bound runs that might
// hang. Every test makes its own TempDir, so the tests share nothing but this path, looked up
// once, and may run in any order. Tests that need root or bsdtar skip themselves.
static const std::string bsdtar = find_in_path("bsdtar");

#define SKIP_WITHOUT_BSDTAR()                                                  \
    SKIP_WITHOUT(bsdtar, "bsdtar (package libarchive-tools)",                  \
                 "to read the metalog as an archiver does")

// Falls back to the decimal number for an id with no entry in the user database, so an expected
// owner can still be written down. The entry lives in storage that the next lookup may overwrite;
// returning a std::string copies the name out at once.
static std::string user_name(uid_t uid)
{
    const passwd *user = getpwuid(uid);
    return user != nullptr ? user->pw_name : std::to_string(uid);
}

static std::string group_name(gid_t gid)
{
    // As for users, an id the group database does not know is given as its number, for example
    // "12345".
    const group *found = getgrgid(gid);
    return found != nullptr ? found->gr_name : std::to_string(gid);
}

// NAME as the lister shows it: a newline and a backslash escaped.
static std::string shown(const std::string &name)
{
    std::string result;
    // Each branch yields a std::string so that the nested conditional has one type. The odd name
    // with a newline comes out as "new", a backslash, "nline" on a single line, and the one
    // backslash of "back\slash" is doubled.
    for (char c : name)
        result += c == '\n'   ? std::string("\\n")
                  : c == '\\' ? std::string("\\\\")
                              : std::string(1, c);
    return result;
}

// Builds one stage in five runs that append to the same metalog, checks chosen lines of it word by
// word, then lets bsdtar pack the stage from the metalog and compares the listing and the
// extracted files with the table of expected entries.
TEST(Metalog, UnprivilegedStageArchivesWithTheRecordedOwners)
{
    SKIP_WITHOUT_BSDTAR();
    TempDir t;
    RunOptions as_user = unprivileged_in(t);
    write_file(t / "tool", "#!/bin/sh\necho tool\n");
    write_file(t / "conf", "key=value\n");
    write_file(t / "data", "0123456789");
    // Between them these names hold the characters that could break a line of blank-separated
    // key=value words: a blank, a newline, an equals sign, the comment sign, the escape character
    // and wildcards.
    const std::vector<std::string> odd = {"with space", "new\nline", "eq=sign",
                                          "hash#back\\slash", "glob*?[]"};
    for (const std::string &name : odd)
        write_file(t / name, "odd " + name);
    const std::vector<std::string> log = {"--metalog=ML",
                                          "--metalog-root=stage"};
    struct Step {
        const char *what;
        std::vector<std::string> args;
    };
    // The order of the steps fixes the order of the records, which the line numbers below and the
    // expected table both rely on. A step added in the middle shifts all later indexes.
    std::vector<Step> steps = {
        {"-D, names",
         {"-D", "-o", "root", "-g", "root", "-m", "4755", "tool",
          "stage/usr/bin/tool"}},
        {"-d, numbers",
         {"-d", "-o", "0", "-g", "0", "-m", "750", "stage/usr/share/doc"}},
        {"unknown names",
         {"-D", "-o", "svc-user", "-g", "svc-group", "-m", "640", "conf",
          "stage/etc/svc/conf"}},
        {"the user's own", {"-m", "644", "data", "stage/usr/share/data"}},
        {"-p, odd names", {"-p", "-m", "600", "-t", "stage/usr/share/doc"}},
    };
    // The last step names only a target directory so far; its sources are the odd names, appended
    // here so that the list is written just once.
    steps.back().args.insert(steps.back().args.end(), odd.begin(), odd.end());
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        std::vector<std::string> args = {"--unprivileged"};
        args.insert(args.end(), log.begin(), log.end());
        args.insert(args.end(), step.args.begin(), step.args.end());
        RunResult r = run_program(install_program, args, as_user);
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ("", r.err);
    }
    // Nothing was given away, but the modes are what was asked for.
    struct stat tool = status_of(t / "stage/usr/bin/tool");
    EXPECT_EQ(unprivileged_uid(), tool.st_uid);
    EXPECT_EQ(04755u, tool.st_mode & 07777);

    const std::string me = user_name(unprivileged_uid());
    const std::string my_uid = std::to_string(unprivileged_uid());
    const std::string my_group = group_name(unprivileged_gid());
    const std::string my_gid = std::to_string(unprivileged_gid());
    // Nine records come before the odd names: usr, usr/bin and tool from the first step, usr/share
    // and doc from the second, etc, etc/svc and conf from the third, and data from the fourth.
    // Indexes 0 to 8 are therefore these, and the odd names start at 9.
    std::vector<std::string> lines = lines_of(read_file(t / "ML"));
    // The format itself, once for a file, a directory and an odd name.
    ASSERT_EQ(9u + odd.size(), lines.size()) << read_file(t / "ML");
    EXPECT_EQ("./usr type=dir uname=root uid=0 gname=root gid=0 mode=755",
              lines[0]);
    // The size is that of the script written above: ten bytes for "#!/bin/sh" and its newline, and
    // ten for "echo tool" and its newline.
    EXPECT_EQ("./usr/bin/tool type=file uname=root uid=0 gname=root gid=0 "
              "mode=4755 size=20",
              lines[2]);
    // Owners given as numbers are recorded as numbers alone, with no uname or gname word, even
    // though user 0 has a name.
    EXPECT_EQ("./usr/share/doc type=dir uid=0 gid=0 mode=750", lines[4]);
    // The reverse of the numeric case: names the system does not know are recorded without a uid
    // or gid word, and the run still succeeds because it is unprivileged.
    EXPECT_EQ("./etc/svc/conf type=file uname=svc-user gname=svc-group "
              "mode=640 size=10",
              lines[7]);
    // Only the start of the line is compared, since the record goes on with group, mode, size and
    // time. The blank in the name is written as \040, its octal code, so the line still splits
    // into words at blanks.
    EXPECT_EQ(0u, lines[9].find("./usr/share/doc/with\\040space type=file "
                                "uname=" +
                                me + " uid=" + my_uid))
        << lines[9];
    // Some readers would take wildcards as a pattern.
    EXPECT_EQ(0u, lines.back().find(
                      "./usr/share/doc/glob\\052\\077\\133\\135 type=file "))
        << lines.back();

    // The @ operand makes bsdtar read the metalog as an archive and copy its entries, while -C
    // lets it find the file contents below the stage. The pax format keeps fractions of a second
    // in file times, which the comparison at the end of the test needs.
    ASSERT_EQ(0, run_program(bsdtar, {"--format=pax", "-cf", t / "pkg.tar",
                                      "-C", t / "stage", "@" + (t / "ML")})
                     .status);
    struct Entry {
        std::string name, mode, owner, group, uid, gid, data;
    };
    // In record order, as the archive keeps it. An empty uid means that the record holds no
    // number, and the numeric comparison below is then left out.
    std::vector<Entry> expected = {
        {"./usr/", "drwxr-xr-x", "root", "root", "0", "0", ""},
        {"./usr/bin/", "drwxr-xr-x", "root", "root", "0", "0", ""},
        {"./usr/bin/tool", "-rwsr-xr-x", "root", "root", "0", "0",
         read_file(t / "tool")},
        // -d records the leading directory it made, then the named one.
        {"./usr/share/", "drwxr-x---", "0", "0", "0", "0", ""},
        {"./usr/share/doc/", "drwxr-x---", "0", "0", "0", "0", ""},
        // Names unknown here have no number to record.
        {"./etc/", "drwxr-xr-x", "svc-user", "svc-group", "", "", ""},
        {"./etc/svc/", "drwxr-xr-x", "svc-user", "svc-group", "", "", ""},
        {"./etc/svc/conf", "-rw-r-----", "svc-user", "svc-group", "", "",
         "key=value\n"},
        {"./usr/share/data", "-rw-r--r--", me, my_group, my_uid, my_gid,
         "0123456789"},
    };
    for (const std::string &name : odd)
        expected.push_back({"./usr/share/doc/" + name, "-rw-------", me,
                            my_group, my_uid, my_gid, "odd " + name});
    // The same archive is listed twice, once with owner names and once with numbers, because a
    // single listing shows only one of the two.
    std::vector<Listed> named = list_archive(bsdtar, t / "pkg.tar", false);
    std::vector<Listed> numeric = list_archive(bsdtar, t / "pkg.tar", true);
    // These two must be fatal: the loop below indexes both listings by the position in the
    // expected table.
    ASSERT_EQ(expected.size(), named.size());
    ASSERT_EQ(expected.size(), numeric.size());
    TempDir out;
    chmod(out.path.c_str(), 0777);
    ASSERT_EQ(
        0, run_program(bsdtar, {"-xf", t / "pkg.tar", "-C", out.path}).status);
    for (size_t i = 0; i < expected.size(); i++) {
        const Entry &e = expected[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(shown(e.name), named[i].name);
        EXPECT_EQ(e.mode, named[i].mode);
        EXPECT_EQ(e.owner, named[i].owner);
        EXPECT_EQ(e.group, named[i].group);
        if (!e.uid.empty()) {
            EXPECT_EQ(e.uid, numeric[i].owner);
            EXPECT_EQ(e.gid, numeric[i].group);
        }
        EXPECT_EQ(std::to_string(e.data.size()), named[i].size);
        // Directory entries end in a slash and have no contents to read back.
        if (e.name.back() != '/') {
            EXPECT_EQ(e.data, read_file(out / e.name));
        }
    }
    // -p: the source's time to the nanosecond, through the archive.
    for (const std::string &name : odd) {
        SCOPED_TRACE(name);
        struct stat source = status_of(t / name);
        struct stat extracted = status_of(out / ("usr/share/doc/" + name));
        EXPECT_EQ(source.st_mtim.tv_sec, extracted.st_mtim.tv_sec);
        EXPECT_EQ(source.st_mtim.tv_nsec, extracted.st_mtim.tv_nsec);
    }
}

// The empty string is not a number, so a word such as "size=" with nothing after it is turned
// down.
static bool all_digits(const std::string &text)
{
    return !text.empty() &&
           text.find_first_not_of("0123456789") == std::string::npos;
}

// Whether LINE is a whole record of the parallel test,
// "./pRUN/fFILE type=file [uname=U] uid=N [gname=G] gid=N mode=644 size=N",
// and what its numbers are.
static bool parallel_record(const std::string &line, std::string *run,
                            std::string *file, std::string *size)
{
    std::stringstream in(line);
    std::string name, word;
    in >> name;
    // For "./p3/f12" the slash is found at 4, so the run is the one character from 3, "3", and the
    // file is what follows "/f", "12". That both are digits is checked only at the end.
    size_t slash = name.find("/f");
    if (name.rfind("./p", 0) != 0 || slash == std::string::npos)
        return false;
    *run = name.substr(3, slash - 3);
    *file = name.substr(slash + 2);
    std::vector<std::string> keys;
    while (in >> word) {
        size_t equals = word.find('=');
        if (equals == std::string::npos)
            return false;
        std::string key = word.substr(0, equals);
        std::string value = word.substr(equals + 1);
        // The names are optional, because an id may have no entry in the database, so they need
        // only be non-empty and are left out of the key list. Any key other than type and mode
        // must have digits as its value; an unknown key that passes here still fails the
        // comparison of the key list.
        if (key == "uname" || key == "gname") {
            if (value.empty())
                return false;
        } else if (key == "type"   ? value != "file"
                   : key == "mode" ? value != "644"
                                   : !all_digits(value)) {
            return false;
        }
        if (key == "size")
            *size = value;
        if (key != "uname" && key != "gname")
            keys.push_back(key);
    }
    // Comparing the whole list demands each required key exactly once and in this order. A line
    // made of pieces of two records, say with mode twice or with size missing, does not pass even
    // if each of its words looks right.
    return all_digits(*run) && all_digits(*file) &&
           keys ==
               std::vector<std::string>{"type", "uid", "gid", "mode", "size"};
}

// Sixteen runs append to one metalog at the same time, 200 records each. Every one of the 3200
// lines must then parse as a whole record, match its own file and occur only once, so a torn,
// mixed, lost or repeated record shows up.
TEST(Metalog, ParallelRunsAppendWholeRecords)
{
    TempDir t;
    constexpr int runs = 16, files = 200;
    std::vector<std::string> sources;
    mkdir((t / "src").c_str(), 0755);
    for (int i = 0; i < files; i++) {
        sources.push_back(std::string("f").append(std::to_string(i)));
        // File i holds i bytes, so that the size in a record can be checked against the file
        // number in the same record without looking at the disk.
        write_file(t / ("src/" + sources.back()), std::string(i, 'x'));
    }
    std::vector<pid_t> pids;
    for (int k = 0; k < runs; k++) {
        std::string dir = std::string("stage/p").append(std::to_string(k));
        std::vector<std::string> argv = {install_program,
                                         "-D",
                                         "--metalog=" + (t / "ML"),
                                         "--metalog-root=" + (t / "stage"),
                                         "-m",
                                         "644",
                                         "-t",
                                         t / dir};
        // The target directories exist before the run starts, so -D has none to make and record,
        // and the line count is exactly runs times files. From the second round on, making the
        // stage fails because it is already there, which does no harm.
        mkdir((t / "stage").c_str(), 0755);
        mkdir((t / dir).c_str(), 0755);
        argv.insert(argv.end(), sources.begin(), sources.end());
        // The program is only started here; waiting for it in this loop would run the copies one
        // after another and leave nothing parallel to test. Each run has its own error file so
        // that messages cannot mix.
        pids.push_back(
            start_program(argv, t / "src", t / ("err" + std::to_string(k))));
    }
    for (int k = 0; k < runs; k++) {
        EXPECT_EQ(0, wait_program(pids[k])) << "run " << k;
        EXPECT_EQ("", read_file(t / ("err" + std::to_string(k))));
    }
    std::set<std::string> seen;
    std::vector<std::string> lines = lines_of(read_file(t / "ML"));
    EXPECT_EQ(size_t{runs} * files, lines.size());
    for (const std::string &line : lines) {
        std::string run, file, size;
        ASSERT_TRUE(parallel_record(line, &run, &file, &size)) << line;
        EXPECT_EQ(file, size) << line; // file i has i bytes
        EXPECT_TRUE(seen.insert(run + "/" + file).second) << "twice: " << line;
    }
    // The skip comes this late on purpose of order: the checks of the metalog itself need no
    // archiver and have already been made when bsdtar turns out to be absent.
    SKIP_WITHOUT_BSDTAR();
    ASSERT_EQ(0, run_program(bsdtar, {"-cf", t / "pkg.tar", "-C", t / "stage",
                                      "@" + (t / "ML")})
                     .status);
    RunResult listed = run_program(bsdtar, {"-tf", t / "pkg.tar"});
    EXPECT_EQ(0, listed.status);
    EXPECT_EQ(size_t{runs} * files, lines_of(listed.out).size());
}

// The root's name is fixed in the message, so this fits only runs given --metalog-root=stage.
static std::string outside(const std::string &name)
{
    std::string message = install_program;
    message.append(": `").append(name).append(
        "' is outside the metalog root `stage'\n");
    return message;
}

// Each case tries to install to a place outside the metalog root, by a plain path, by .., through
// a link or by way of -t, -D or -d, and must end with status 1, one exact message and nothing made
// at the refused place.
TEST(Metalog, RefusalsInstallAndRecordNothing)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string err;
        std::string absent; // what must not have been made
    };
    // Two of these look right to a mere comparison of text: "stage2/a" begins with the letters of
    // the root, and "stage/out/a" lies below it by name but leads through a link to elsewhere. In
    // the -d case the first operand is good, so it alone leaves a record.
    const Case cases[] = {
        {"beside the root",
         {"a", "elsewhere/a"},
         outside("elsewhere/a"),
         "elsewhere/a"},
        {"a name the root's begins with",
         {"a", "stage2/a"},
         outside("stage2/a"),
         "stage2/a"},
        {"up through ..", {"a", "stage/../b"}, outside("stage/../b"), "b"},
        {"out through a link",
         {"a", "stage/out/a"},
         outside("stage/out/a"),
         "elsewhere/a"},
        {"into a directory",
         {"-t", "elsewhere", "a"},
         outside("elsewhere/a"),
         "elsewhere/a"},
        {"-D",
         {"-D", "a", "elsewhere/new/a"},
         outside("elsewhere/new/a"),
         "elsewhere/new"},
        {"-d",
         {"-d", "stage/ok", "elsewhere/new"},
         outside("elsewhere/new"),
         "elsewhere/new"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        RunOptions as_user = unprivileged_in(t);
        write_file(t / "a", "A");
        for (const char *dir : {"stage", "elsewhere"}) {
            // The mode given to mkdir is cut by the umask, so chmod sets it again in full. The run
            // may be by another user than the test, and with open directories a missing file means
            // a refusal and not a lack of permission.
            mkdir((t / dir).c_str(), 0755);
            chmod((t / dir).c_str(), 0777);
        }
        // A link's target is taken from the directory that holds the link, so this one in stage
        // leads to the elsewhere beside stage.
        ASSERT_EQ(0, symlink("../elsewhere", (t / "stage/out").c_str()));
        std::vector<std::string> args = {"--metalog=ML",
                                         "--metalog-root=stage"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = run_program(install_program, args, as_user);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(c.err, r.err);
        EXPECT_FALSE(exists(t / c.absent));
        // The operands that were fine are installed and recorded.
        EXPECT_EQ(c.args[0] == "-d" ? "./ok type=dir" : "",
                  read_file(t / "ML").substr(0, 13));
    }
}

// Separates two kinds of failure: a metalog that cannot be opened stops the run before any file is
// installed, while one that fails on writing leaves the installed files in place. Both end with
// status 1, and earlier records stay as they were.
TEST(Metalog, UnwritableMetalogFailsTheRun)
{
    struct Case {
        const char *what, *metalog, *faults;
        std::string err;
        bool installed; // the files went in before the records failed
    };
    const std::string old_record = "./old type=file mode=644\n";
    const Case cases[] = {
        {"no such directory", "none/ML", "",
         ": cannot open metalog `none/ML': No such file or directory\n", false},
        {"no write permission", "ML", "",
         ": cannot open metalog `ML': Permission denied\n", false},
        {"no room", "new", "write:1+:ENOSPC",
         ": cannot write to metalog `new': No space left on device\n", true},
        // What the short write put there is cut off again.
        {"half written", "old", "write:1:short,write:2+:ENOSPC",
         ": cannot write to metalog `old': No space left on device\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        RunOptions options = unprivileged_in(t);
        // Faults reach only the program the fault library is loaded into.
        if (*c.faults != '\0') {
            options.as_nobody = false;
            preload_faults(&options, c.faults);
        }
        write_file(t / "a", "A");
        write_file(t / "c", "C");
        mkdir((t / "out").c_str(), 0755);
        chmod((t / "out").c_str(), 0777);
        write_file(t / "ML", "");
        // Read-only for everyone, which stops the run only because it is not root's: root may
        // write regardless of the permission bits.
        chmod((t / "ML").c_str(), 0444);
        write_file(t / "old", old_record);
        chmod((t / "old").c_str(), 0666);
        ASSERT_EQ(0, symlink("elsewhere", (t / "link").c_str()));
        RunResult r = run_program(
            install_program,
            {std::string("--metalog=") + c.metalog, "-t", "out", "a", "c"},
            options);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(install_program + c.err, r.err);
        // Nothing is installed unless the metalog could be opened.
        EXPECT_EQ(c.installed, exists(t / "out/a"));
        // The second operand tells whether the run went on: after a failed write both files are in
        // place, after a failed open neither is.
        EXPECT_EQ(c.installed, exists(t / "out/c"));
        EXPECT_FALSE(exists(t / "elsewhere"));
        // In the half-written case this shows that the metalog is back at its former contents,
        // with no piece of the new record behind the old one. In the other cases the file is not
        // the metalog at all.
        EXPECT_EQ(old_record, read_file(t / "old"));
    }
}

// Runs install with ARGS under OPTIONS, killing it after SECONDS: a run
// that hangs ends in status 128 + SIGKILL.
static RunResult run_bounded(int seconds, const std::vector<std::string> &args,
                             const RunOptions &options)
{
    // The shell takes the first word after the script as $0 and the rest as $@, so the seconds
    // become $0 and the program with its arguments becomes $@. With 20 seconds this runs "timeout
    // -s KILL 20 install ...", and exec makes the status of timeout that of the shell.
    std::vector<std::string> words = {"-c",
                                      "exec timeout -s KILL \"$0\" \"$@\"",
                                      std::to_string(seconds), install_program};
    words.insert(words.end(), args.begin(), args.end());
    return run_program("/bin/sh", words, options);
}

static std::string not_using(const std::string &name, const std::string &why)
{
    return install_program + ": not using metalog `" + name + "': " + why +
           "\n";
}

// Only a regular file of the user's with no other name is written to; a
// FIFO is refused at once, not waited on for a reader.
TEST(Metalog, RefusesWhatIsNotTheUsersOwnPlainFile)
{
    struct Case {
        const char *what, *metalog;
        std::string err;
    };
    // The messages repeat the name as it was given on the command line.
    const Case cases[] = {
        {"a symbolic link", "link", not_using("link", "it is a symbolic link")},
        {"a FIFO", "fifo", not_using("fifo", "it is not a regular file")},
        {"a device", "/dev/full",
         not_using("/dev/full", "it is not a regular file")},
        {"a file with another name", "linked",
         not_using("linked", "it has other hard links")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        write_file(t / "a", "A");
        // The link's target does not exist, so opening the metalog through the link with
        // permission to create would make "elsewhere"; its absence is checked after the run.
        ASSERT_EQ(0, symlink("elsewhere", (t / "link").c_str()));
        make_fifo(t / "fifo", 0600);
        write_file(t / "linked", "");
        // The second name raises the link count of the file to two, which is what this case is
        // about.
        ASSERT_EQ(0, link((t / "linked").c_str(), (t / "other").c_str()));
        RunOptions options;
        options.cwd = t.path;
        // A run that hangs is ended, and fails the test.
        RunResult r = run_bounded(
            20, {std::string("--metalog=") + c.metalog, "a", "out"}, options);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(c.err, r.err);
        EXPECT_FALSE(exists(t / "out"));
        EXPECT_FALSE(exists(t / "elsewhere"));
        EXPECT_EQ("", read_file(t / "linked"));
    }
}

// A new metalog gets the usual 0666 less the umask: 0666 without the bits of 027 is 0640. The
// installed file has an explicit -m 644 and so is not narrowed by the same umask.
TEST(Metalog, MadeAsTheUsersUmaskSays)
{
    TempDir t;
    write_file(t / "a", "A");
    RunOptions options;
    options.cwd = t.path;
    RunResult r =
        run_program("/bin/sh",
                    {"-c", "umask 027; exec \"$0\" --metalog=ML -m 644 a b",
                     install_program},
                    options);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0640, mode_of(t / "ML"));
    EXPECT_EQ(geteuid(), status_of(t / "ML").st_uid);
    EXPECT_EQ(0644, mode_of(t / "b"));
}

// What nobody leaves for root's run: a metalog of its own making in a
// directory anyone may write (with forged records in it), and a link of
// its own to a directory only root may enter.
TEST(Metalog, AnotherUsersPlantsAreRefused)
{
    SKIP_UNLESS_ROOT("to plant files as nobody");
    TempDir t;
    // A temporary directory is normally closed to others; nobody must be able to pass through it
    // to plant anything.
    chmod(t.path.c_str(), 0755);
    write_file(t / "a", "A");
    mkdir((t / "sticky").c_str(), 01777);
    chmod((t / "sticky").c_str(), 01777);
    mkdir((t / "W").c_str(), 0755);
    ASSERT_EQ(0, chown((t / "W").c_str(), nobody_uid, nobody_gid));
    mkdir((t / "rootonly").c_str(), 0700);
    // The planting is done by a shell run as nobody, so that the file and the link really belong
    // to that user. The path of the root-only directory is handed over as $0, which avoids quoting
    // it within the script.
    std::vector<std::string> plant = nobody_prefix();
    plant.insert(plant.end(),
                 {"sh", "-c",
                  "echo './etc/x type=file mode=4755' > sticky/ML && "
                  "ln -s \"$0\" W/pkg",
                  t / "rootonly"});
    ASSERT_EQ(0, wait_program(start_program(plant, t.path)));
    struct Case {
        const char *what, *metalog;
        std::string err;
    };
    const Case cases[] = {
        {"another user's file", "sticky/ML",
         not_using("sticky/ML", "it belongs to another user")},
        {"through another user's link", "W/pkg/ML",
         install_program + ": not using metalog `W/pkg/ML': not following "
                           "symbolic link `W/pkg' owned by another user\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RunOptions options;
        options.cwd = t.path;
        RunResult r = run_program(
            install_program,
            {std::string("--metalog=") + c.metalog, "-m", "644", "a", "out"},
            options);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(c.err, r.err);
        EXPECT_FALSE(exists(t / "out"));
    }
    // The forged record is neither extended nor removed, and the root-only directory is still
    // empty, so nothing was written through the link either.
    EXPECT_EQ("./etc/x type=file mode=4755\n", read_file(t / "sticky/ML"));
    EXPECT_EQ(std::vector<std::string>{}, entries_of(t / "rootonly"));
}

// Whether someone holds a lock on PATH that excludes every other.
static bool locked(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A shared lock is refused only while somebody holds an exclusive one, and LOCK_NB makes the
    // answer immediate. The file is opened anew because flock locks belong to the open file, so
    // even a lock held by this same process would be seen. If the lock is granted, closing the
    // descriptor gives it back.
    bool held = flock(fd, LOCK_SH | LOCK_NB) != 0;
    close(fd);
    return held;
}

static double seconds_since(const timespec &start)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The difference in nanoseconds may be negative and the sum is still right: from 1.9 to 3.1
    // seconds it is 2 - 0.8 = 1.2. The monotonic clock does not jump when the time of day is set.
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// Anyone who may read the metalog may lock it: such a lock delays the
// run a few seconds at most, and then fails it.
TEST(Metalog, LockThatIsNeverLetGoEndsTheRun)
{
    TempDir t;
    chmod(t.path.c_str(), 0755);
    write_file(t / "a", "A");
    write_file(t / "ML", "");
    chmod((t / "ML").c_str(), 0644);
    // As root the lock is held by nobody, who can only read the metalog; otherwise the test's own
    // user holds it. The descriptor is open for reading and stays open across exec, so the lock
    // lasts as long as the sleep does.
    std::vector<std::string> holder =
        geteuid() == 0 ? nobody_prefix() : std::vector<std::string>{};
    holder.insert(holder.end(), {"sh", "-c",
                                 "exec 9<ML && flock -x 9 && "
                                 "exec sleep 60"});
    pid_t pid = start_program(holder, t.path);
    // Waits for the holder to get its lock, up to 500 times 10 ms or about five seconds. Starting
    // the run earlier could let it write before the lock is taken.
    for (int i = 0; i < 500 && !locked(t / "ML"); i++)
        usleep(10000);
    ASSERT_TRUE(locked(t / "ML"));
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    RunOptions options;
    options.cwd = t.path;
    RunResult r =
        run_bounded(60, {"--metalog=ML", "-m", "644", "a", "out"}, options);
    double waited = seconds_since(start);
    kill(pid, SIGTERM);
    wait_program(pid);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(install_program + ": cannot write to metalog `ML': another "
                                "process has held its lock for 5 seconds\n",
              r.err);
    // Far above the five seconds the message speaks of, so that a busy machine does not fail the
    // test, yet well below the 60 seconds at which the run would be killed.
    EXPECT_LT(waited, 30.0);
    EXPECT_EQ("", read_file(t / "ML"));
}

// Runs the same command twice and then one with a missing source. The unchanged inode number
// proves that -C left the file alone the second time, yet the metalog gains an equal record for
// it; the failed run adds none, which leaves two lines.
TEST(Metalog, LeftAloneIsRecordedFailedIsNot)
{
    TempDir t;
    write_file(t / "a", "A");
    const std::vector<std::string> args = {"--metalog=ML", "-C", "-m",
                                           "644",          "a",  "stage/a"};
    mkdir((t / "stage").c_str(), 0755);
    ASSERT_EQ(0, run_install(t, args).status);
    ino_t first = status_of(t / "stage/a").st_ino;
    ASSERT_EQ(0, run_install(t, args).status);
    EXPECT_EQ(first, status_of(t / "stage/a").st_ino);
    RunResult r = run_install(t, {"--metalog=ML", "missing", "stage/m"});
    EXPECT_EQ(1, r.status);
    std::vector<std::string> lines = lines_of(read_file(t / "ML"));
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(lines[0], lines[1]);
    // Without a root the paths start at the top of the file system.
    char *real = realpath(t.path.c_str(), nullptr);
    ASSERT_NE(nullptr, real);
    // The resolved path begins with a slash, so a dot before it gives the form of a record:
    // "/tmp/x" becomes "./tmp/x/stage/a". It is resolved because the temporary directory may
    // itself be reached through a link.
    std::string top = std::string(".") + real + "/stage/a type=file ";
    free(real);
    EXPECT_EQ(top, lines[0].substr(0, top.size()));
}

// Without a metalog, --unprivileged still accepts owners and groups, even ones that do not exist,
// but the results belong to the calling user. Special mode bits such as 04755 and 02750 must
// survive, and a file without -m gets 0755.
TEST(UnprivilegedInstall, ModesWithoutOwners)
{
    TempDir t;
    RunOptions as_user = unprivileged_in(t);
    write_file(t / "a", "A");
    struct Case {
        const char *what;
        std::vector<std::string> args;
        const char *made;
        int mode;
    };
    const Case cases[] = {
        {"a file",
         {"-o", "root", "-g", "root", "-m", "4755", "a", "f"},
         "f",
         04755},
        {"a directory",
         {"-d", "-o", "0", "-g", "0", "-m", "2750", "d"},
         "d",
         02750},
        {"unknown names",
         {"-o", "no-such-user", "-g", "no-such-group", "a", "u"},
         "u",
         0755},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--unprivileged"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = run_program(install_program, args, as_user);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(c.mode, mode_of(t / c.made));
        EXPECT_EQ(unprivileged_uid(), status_of(t / c.made).st_uid);
    }
    // Only unprivileged are unknown names taken as given.
    RunResult r =
        run_program(install_program, {"-o", "no-such-user", "a", "v"}, as_user);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(install_program + ": invalid user `no-such-user'\n", r.err);
    EXPECT_FALSE(exists(t / "v"));
}

TEST(Metalog, ReplacedCopyIsRecordedOnlyOnceInPlace)
{
    TempDir t;
    mkdir((t / "out").c_str(), 0755);
    for (const char *name : {"a", "b", "c"}) {
        write_file(t / name, std::string("new ") + name);
        // The targets must exist beforehand so that all three copies are replacements; the old
        // contents then show which of them took place.
        write_file(t / (std::string("out/") + name), "old");
    }
    // Each replacing copy is flushed before it takes its name; the second
    // flush fails, so b keeps its old file and gets no record.
    RunOptions options;
    options.cwd = t.path;
    preload_faults(&options, "fsync:2:EIO");
    RunResult r = run_program(
        install_program,
        {"--metalog=ML", "-m", "644", "-t", "out", "a", "b", "c"}, options);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("out/b")) << r.err;
    EXPECT_EQ("new a", read_file(t / "out/a"));
    EXPECT_EQ("old", read_file(t / "out/b"));
    EXPECT_EQ("new c", read_file(t / "out/c"));
    std::vector<std::string> lines = lines_of(read_file(t / "ML"));
    ASSERT_EQ(2u, lines.size()) << read_file(t / "ML");
    // No root is given, so the records carry the whole path from the top of the file system, and
    // only its end is looked for.
    EXPECT_NE(std::string::npos, lines[0].find("/out/a type=file "));
    EXPECT_NE(std::string::npos, lines[1].find("/out/c type=file "));
}

// Each record's size is the file's in whole decimal digits, at every
// change in their number.
TEST(Metalog, SizesAreWholeDecimalNumbers)
{
    TempDir t;
    mkdir((t / "out").c_str(), 0755);
    // Steps over the borders 9 to 10 and 99 to 100, and includes zero, which must still be written
    // as one digit.
    const size_t sizes[] = {0, 7, 10, 99, 100, 101, 4096, 1234567};
    std::vector<std::string> args = {
        "--metalog=ML", "--metalog-root=.", "-m", "644", "-t", "out"};
    for (size_t size : sizes) {
        std::string name = "s";
        name += std::to_string(size);
        write_file(t / name, std::string(size, 'x'));
        args.push_back(name);
    }
    RunOptions options;
    options.cwd = t.path;
    RunResult r = run_program(install_program, args, options);
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<std::string> lines = lines_of(read_file(t / "ML"));
    ASSERT_EQ(std::size(sizes), lines.size()) << read_file(t / "ML");
    for (size_t i = 0; i < std::size(sizes); i++) {
        std::string tail = " size=";
        tail += std::to_string(sizes[i]);
        EXPECT_EQ(0u, lines[i].find("./out/s" + std::to_string(sizes[i]) +
                                    " type=file "))
            << lines[i];
        // The last place where the tail occurs must be exactly its own length before the end, so
        // the line has to end in it. A size of 10 written as "size=1" or "size=100" fails.
        EXPECT_EQ(lines[i].size() - tail.size(), lines[i].rfind(tail))
            << lines[i];
    }
}

// Records of one run that share the type and mode but not the group each
// carry their own: a directory made in a set-group-ID one takes its group.
TEST(Metalog, EachRecordOfARunHasItsOwnGroup)
{
    SKIP_UNLESS_ROOT("giving a directory another group needs root");
    TempDir t;
    mkdir((t / "sg").c_str(), 0755);
    ASSERT_EQ(0, chown((t / "sg").c_str(), 0, 1));
    // Set by chmod because the mode given to mkdir is subject to the umask, and whether it takes
    // the set-group-ID bit depends on the system.
    ASSERT_EQ(0, chmod((t / "sg").c_str(), 02755));
    RunOptions options;
    options.cwd = t.path;
    RunResult r = run_program(
        install_program,
        {"--metalog=ML", "--metalog-root=.", "-d", "plain", "sg/sub", "again"},
        options);
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<std::string> lines = lines_of(read_file(t / "ML"));
    ASSERT_EQ(3u, lines.size()) << read_file(t / "ML");
    // The name of group 1 differs between systems and may be missing; then the record has no gname
    // word and the expected text has none either.
    const group *group1 = getgrgid(1);
    std::string named1 =
        group1 != nullptr ? std::string("gname=") + group1->gr_name + " " : "";
    EXPECT_EQ("./plain type=dir uname=root uid=0 gname=root gid=0 mode=755",
              lines[0]);
    EXPECT_EQ("./sg/sub type=dir uname=root uid=0 " + named1 + "gid=1 mode=755",
              lines[1]);
    EXPECT_EQ("./again type=dir uname=root uid=0 gname=root gid=0 mode=755",
              lines[2]);
}

// A valid value becomes the time of every record, even over -p. An empty one counts as not set,
// and anything that is not a whole number in range stops the run before the stage or the metalog
// is made.
TEST(Metalog, SourceDateEpochTimesEveryRecord)
{
    struct Case {
        const char *value;
        std::string time; // of every record; empty: none
        std::string err;
    };
    // The last value has twenty digits and exceeds even an unsigned 64-bit number, whose largest
    // value is about 1.8 times 10 to the 19th.
    const Case cases[] = {
        {"1700000000", " time=1700000000.000000000", ""},
        {"0", " time=0.000000000", ""},
        {"", "", ""},
        {"17e8", "", ": invalid SOURCE_DATE_EPOCH `17e8'\n"},
        {"-1", "", ": invalid SOURCE_DATE_EPOCH `-1'\n"},
        {"99999999999999999999", "",
         ": invalid SOURCE_DATE_EPOCH `99999999999999999999'\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        TempDir t;
        write_file(t / "a", "A");
        RunOptions options;
        options.cwd = t.path;
        options.env = {std::string("SOURCE_DATE_EPOCH=") + c.value};
        // With -p too, the files get the time of the whole build.
        RunResult r = run_program(install_program,
                                  {"--metalog=ML", "--metalog-root=stage", "-D",
                                   "-p", "-m", "644", "a", "stage/x/a"},
                                  options);
        if (!c.err.empty()) {
            EXPECT_EQ(1, r.status);
            EXPECT_EQ(install_program + c.err, r.err);
            EXPECT_FALSE(exists(t / "stage"));
            EXPECT_FALSE(exists(t / "ML"));
            continue;
        }
        ASSERT_EQ(0, r.status) << r.err;
        std::vector<std::string> lines = lines_of(read_file(t / "ML"));
        // One record for the directory x and one for the file, in this order; the stage, being the
        // root, has none. The index 1 used below is thus the file.
        ASSERT_EQ(2u, lines.size());
        // Without it, only -p gives a time: the file's own.
        struct stat source = status_of(t / "a");
        char own[64];
        // The fraction is padded to nine digits, since 5 nanoseconds must read ".000000005" and
        // not ".5".
        snprintf(own, sizeof own, " time=%lld.%09ld",
                 static_cast<long long>(source.st_mtim.tv_sec),
                 source.st_mtim.tv_nsec);
        for (size_t i = 0; i < lines.size(); i++) {
            size_t at = lines[i].find(" time=");
            // Takes everything from the time word to the end of the line, so the comparison also
            // demands that no other word follows it.
            std::string time =
                at == std::string::npos ? "" : lines[i].substr(at);
            EXPECT_EQ(c.time.empty() && i == 1 ? own : c.time, time)
                << lines[i];
        }
    }
}

// The root is misspelled while the intended directory exists. The message must name the missing
// root and not call the operand outside of it, and -D must not have made any directory by then.
TEST(Metalog, MissingRootIsReportedAsMissing)
{
    TempDir t;
    write_file(t / "a", "A");
    mkdir((t / "stage").c_str(), 0755);
    RunResult r = run_install(
        t, {"--metalog=ML", "--metalog-root=stgae", "-D", "a", "stage/x/a"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("install: the metalog root `stgae' does not exist\n", r.err);
    EXPECT_FALSE(exists(t / "stage/x"));
}

TEST(Metalog, RefusedOwnerSuggestsUnprivileged)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string err;
    };
    const std::string hint = ": with --metalog, add --unprivileged to record "
                             "owners and groups without changing them\n";
    // Each text starts with the colon because the program's name is put before it in the
    // comparison; the hint is a second message and therefore needs the name once more. Without a
    // metalog the hint must not appear.
    const Case cases[] = {
        {"a file",
         {"--metalog=ML", "-o", "root", "a", "f"},
         ": cannot change ownership of `f': Operation not permitted\n" +
             install_program + hint},
        {"a directory",
         {"--metalog=ML", "-d", "-g", "root", "d"},
         ": cannot change owner and/or group of `d': Operation not "
         "permitted\n" +
             install_program + hint},
        {"without a metalog",
         {"-o", "root", "a", "g"},
         ": cannot change ownership of `g': Operation not permitted\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        RunOptions as_user = unprivileged_in(t);
        write_file(t / "a", "A");
        RunResult r = run_program(install_program, c.args, as_user);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(install_program + c.err, r.err);
    }
}

// Plays the part of a finishing run: holds the lock while an install waits for it, puts a new file
// under the metalog's name and then lets go. The waiting run must notice this and fail rather than
// add its record to either file unseen.
TEST(Metalog, RunWaitingWhileTheMetalogIsReplacedFails)
{
    TempDir t;
    write_file(t / "a", "A");
    write_file(t / "ML", "");
    // The test holds the lock as a finishing run would.
    int fd = open((t / "ML").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, flock(fd, LOCK_EX));
    pid_t pid = start_program({install_program, "--metalog=ML", "a", "b"},
                              t.path, t / "err");
    // The copy is in place before its record is written: from then on the
    // run tries the lock, for five seconds at most.
    bool copied = false;
    // Polls for up to ten seconds, and the assignment in the condition remembers whether the copy
    // appeared before the tries ran out.
    for (int i = 0; i < 1000 && !(copied = exists(t / "b")); i++)
        usleep(10000);
    EXPECT_TRUE(copied);
    // Gives the run a moment to get from the finished copy to waiting for the lock.
    usleep(100000);
    write_file(t / "new", "./finished type=dir\n");
    ASSERT_EQ(0, rename((t / "new").c_str(), (t / "ML").c_str()));
    // Closing the only descriptor releases the lock. It was opened with O_CLOEXEC, so the started
    // program does not inherit it; an inherited copy would keep the lock held after this close.
    // The rename has to come first, or the run could write its record to the old file and succeed.
    close(fd);
    EXPECT_EQ(1, wait_program(pid));
    EXPECT_EQ(install_program +
                  ": metalog `ML' was finished while this run wrote to it\n",
              read_file(t / "err"));
    // The finished metalog has gained nothing from the failed run, while the file copied before
    // the lock was tried stays installed.
    EXPECT_EQ("./finished type=dir\n", read_file(t / "ML"));
    EXPECT_EQ("A", read_file(t / "b"));
}
