// Command-line tests that --sync and copying ahead on worker threads
// change only what survives a crash and the speed: the exit status, both
// outputs and the tree a run leaves are those of a run that flushes
// nothing in one thread, whatever the operands, the descriptor limit, the
// free space and the signals that come between operands.
#include "install/install.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/install_cli.h"
#include "testing/testing.h"

// Each policy a run may be under: a flush mode, and copies made in one
// thread or ahead on three workers. The first is the one to agree with.
struct Policy {
    const char *sync;
    const char *threads;
};
static const Policy policies[] = {
    {"none", "0"}, {"replaced", "0"}, {"all", "0"},
    {"none", "3"}, {"replaced", "3"}, {"all", "3"},
};

static std::string label(const Policy &p)
{
    return std::string("--sync=") + p.sync + " DASTREL_THREADS=" + p.threads;
}

// The environment word that sets P's threads.
static std::string threads_word(const Policy &p)
{
    std::string word = "DASTREL_THREADS=";
    word += p.threads;
    return word;
}

static RunOptions under(const Policy &p, RunOptions options = {})
{
    options.env.push_back(threads_word(p));
    return options;
}

// One entry of a scratch tree, made in order: a regular file ('f', holding
// TEXT), a directory ('d'), a symbolic link ('l' to TEXT) or a FIFO ('p').
struct Entry {
    char type;
    std::string path;
    std::string text = "";
    mode_t mode = 0644;
};

// Every file gets this modification time, so that with -p the copies'
// times can be compared too.
static constexpr timespec file_time = {1000000000, 123456789};

static void make_tree(const TempDir &t, const std::vector<Entry> &tree)
{
    for (const Entry &e : tree) {
        std::string path = t / e.path;
        if (e.type == 'd') {
            ASSERT_EQ(0, mkdir(path.c_str(), 0755)) << path;
        } else if (e.type == 'l') {
            ASSERT_EQ(0, symlink(e.text.c_str(), path.c_str())) << path;
        } else if (e.type == 'p') {
            make_fifo(path, e.mode);
        } else {
            write_file(path, e.text);
            const timespec times[2] = {file_time, file_time};
            ASSERT_EQ(0, chmod(path.c_str(), e.mode)) << path;
            ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
        }
    }
}

// Short contents as they are, long ones by a hash.
static std::string shown(const std::string &text)
{
    if (text.size() <= 40 && text.find('\n') == std::string::npos)
        return "\"" + text + "\"";
    unsigned long long hash = 14695981039346656037ULL;
    for (unsigned char c : text)
        hash = (hash ^ c) * 1099511628211ULL;
    char line[32];
    snprintf(line, sizeof line, "hash %016llx", hash);
    return line;
}

// One line per entry below ROOT/REL: name, type, mode, size, contents or
// target; a file's modification time only with TIMES. A directory's size
// and times and every inode number depend on more than the run's result.
// The metalog a generated command line may keep, in the scratch tree.
static const char metalog_name[] = "log";

static void list_tree(const std::string &root, const std::string &rel,
                      bool times, std::string *out)
{
    for (const std::string &name : entries_of(root + "/" + rel)) {
        std::string path = rel.empty() ? name : rel + "/" + name;
        std::string full = root + "/" + path;
        struct stat st = status_of(full);
        char facts[96];
        snprintf(facts, sizeof facts, " %04o", st.st_mode & 07777);
        *out += path + facts;
        if (S_ISREG(st.st_mode)) {
            *out += " file " + shown(read_file(full));
            snprintf(facts, sizeof facts, " %lld bytes", (long long)st.st_size);
            *out += facts;
            // The metalog's own time is when the run wrote it.
            if (times && path != metalog_name) {
                snprintf(facts, sizeof facts, " modified %lld.%09ld",
                         (long long)st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
                *out += facts;
            }
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(full.c_str(), target, sizeof target);
            *out += " link to " + std::string(target, n > 0 ? n : 0);
        } else {
            *out += S_ISDIR(st.st_mode)    ? " directory"
                    : S_ISFIFO(st.st_mode) ? " fifo"
                                           : " other";
        }
        *out += "\n";
        if (S_ISDIR(st.st_mode))
            list_tree(root, path, times, out);
    }
}

struct Outcome {
    int status;
    std::string out, err, tree;
};

static std::string normalised(std::string text, const std::string &scratch)
{
    for (size_t at; (at = text.find(scratch)) != std::string::npos;)
        text.replace(at, scratch.size(), "SCRATCH");
    return text;
}

static Outcome outcome_of(const RunResult &r, const TempDir &t, bool times)
{
    std::string tree;
    list_tree(t.path, "", times, &tree);
    return {r.status, normalised(r.out, t.path), normalised(r.err, t.path),
            tree};
}

// What the stripper of these tests does: appends a mark, so that a
// stripped copy differs from its source and a partial one from both.
static const char strip_body[] = "printf ' stripped' >> \"$1\"\n";

// The PATH setting that finds the fake stripper, made once outside every
// tree that a test compares.
static const std::string &strip_path()
{
    static TempDir bin;
    static const std::string path = fake_strip(bin, strip_body);
    return path;
}

// Runs install with ARGS under each policy, each in a fresh TREE;
// a "-s" among them finds the fake stripper.
static std::vector<Outcome> run_modes(const std::vector<Entry> &tree,
                                      const std::vector<std::string> &args,
                                      rlim_t max_open_files = 0,
                                      bool times = false)
{
    bool strip = false;
    for (const std::string &a : args)
        strip = strip || a == "-s";
    std::vector<Outcome> outcomes;
    for (const Policy &p : policies) {
        TempDir t;
        make_tree(t, tree);
        std::vector<std::string> words = {std::string("--sync=") + p.sync};
        words.insert(words.end(), args.begin(), args.end());
        RunOptions options = under(p);
        options.max_open_files = max_open_files;
        if (strip)
            options.env.push_back(strip_path());
        outcomes.push_back(
            outcome_of(run_install(t, words, options), t, times));
    }
    return outcomes;
}

static bool agree(const std::vector<Outcome> &o)
{
    for (size_t k = 1; k < o.size(); k++)
        if (o[k].status != o[0].status || o[k].out != o[0].out ||
            o[k].err != o[0].err || o[k].tree != o[0].tree)
            return false;
    return true;
}

// Expects every policy's outcome to be that of the first.
static void expect_agreement(const std::vector<Outcome> &o)
{
    for (size_t k = 1; k < o.size(); k++) {
        SCOPED_TRACE(label(policies[k]) + " against " + label(policies[0]));
        EXPECT_EQ(o[0].status, o[k].status);
        EXPECT_EQ(o[0].out, o[k].out);
        EXPECT_EQ(o[0].err, o[k].err);
        EXPECT_EQ(o[0].tree, o[k].tree);
    }
}

static std::string command_line(const std::vector<std::string> &args,
                                rlim_t max_open_files)
{
    std::string line =
        max_open_files == 0
            ? std::string()
            : "ulimit -n " + std::to_string(max_open_files) + "; ";
    line += "install";
    for (const std::string &a : args)
        line += " " + a;
    return line;
}

struct Generated {
    std::vector<Entry> tree;
    std::vector<std::string> args;
    rlim_t max_open_files;
    bool times;
};

static std::string last_component(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

// A command line from SEED: sources of a few names in three directories
// (so that some share their last component), missing sources, directories,
// links to destinations an earlier operand makes, destinations themselves;
// destinations new, replaced, the source's twin (for -C) or dangling links;
// now and then stripped. FIFOs stay out: with no writer the run would wait
// for ever.
static Generated generate(unsigned seed)
{
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    Generated g = {{{'d', "a"}, {'d', "b"}, {'d', "c"}, {'d', "d"}, {'d', "e"}},
                   {},
                   0,
                   false};
    std::set<std::string> made = {"a", "b", "c", "d", "e"};
    auto add = [&](const Entry &e) {
        if (made.insert(e.path).second)
            g.tree.push_back(e);
    };
    std::vector<std::string> options;
    if (pick(3) == 0)
        options.push_back("-v");
    static const char *const backups[] = {nullptr, "-b", "--backup=numbered"};
    if (const char *b = backups[pick(3)])
        options.push_back(b);
    if (pick(4) == 0)
        options.push_back("-C");
    if (pick(5) == 0) {
        options.push_back("-p");
        g.times = true;
    }
    static const char *const modes[] = {nullptr, "644", "600", "755"};
    const char *mode = modes[pick(4)];
    if (mode != nullptr)
        options.insert(options.end(), {"-m", mode});
    static const rlim_t limits[] = {0, 0, 0, 8, 12, 20};
    g.max_open_files = limits[pick(6)];

    static const char *const names[] = {"x", "y", "z", "w"};
    size_t form = pick(3); // SOURCE... DIR, -t DIR SOURCE..., SOURCE DEST
    size_t count = form == 2 ? 1 : 1 + pick(12);
    std::vector<std::string> sources;
    for (size_t i = 0; i < count; i++) {
        std::string name = names[pick(4)];
        size_t roll = pick(10);
        std::string source;
        if (roll == 0) {
            source = "a/missing-" + name;
        } else if (roll == 1) {
            source = pick(2) == 0 ? "e" : "b";
        } else if (roll == 3) {
            // A destination too: the file it names may be replaced before
            // it is read, when an earlier operand takes its name.
            source = "d/" + name;
        } else if (roll == 2 && !sources.empty()) {
            source = "k" + std::to_string(i);
            add({'l', source, "d/" + last_component(sources[pick(i)])});
        } else {
            source = std::string(1, "abc"[pick(3)]) + "/" + name;
            add({'f', source, source + " of " + std::to_string(seed)});
        }
        sources.push_back(source);
    }
    std::string target = pick(2) == 0 ? "d" : "d/";
    if (form == 2) {
        size_t dest = pick(4);
        target = dest == 3 ? target : "out";
        if (dest == 1)
            add({'f', "out", "old out", 0600});
        else if (dest == 2)
            add({'l', "out", "nowhere"});
    }
    for (const std::string &s :
         target == "out" ? std::vector<std::string>{} : sources) {
        std::string path = "d/" + last_component(s);
        size_t state = pick(4);
        if (state == 1)
            add({'f', path, "old " + path, 0600});
        else if (state == 2)
            add({'l', path, "nowhere"});
        else if (state == 3)
            add({'f', path, s + " of " + std::to_string(seed),
                 static_cast<mode_t>(
                     mode != nullptr ? std::stoul(mode, nullptr, 8) : 0755)});
    }
    // Drawn last, so that the seeds drawn before keep their command lines.
    if (pick(6) == 0)
        options.insert(options.begin(), "-s");
    // Its records, in the tree, show each file as installed.
    if (pick(6) == 0)
        options.insert(
            options.begin(),
            {std::string("--metalog=") + metalog_name, "--metalog-root=."});
    g.args = options;
    if (form == 1)
        g.args.insert(g.args.end(), {"-t", target});
    g.args.insert(g.args.end(), sources.begin(), sources.end());
    if (form != 1)
        g.args.push_back(target);
    return g;
}

TEST(InstallSyncModes, GeneratedCommandLinesAgree)
{
    constexpr unsigned cases = 300;
    constexpr unsigned shown_in_full = 10;
    unsigned failed = 0;
    std::string seeds;
    for (unsigned seed = 1; seed <= cases; seed++) {
        Generated g = generate(seed);
        std::vector<Outcome> o =
            run_modes(g.tree, g.args, g.max_open_files, g.times);
        if (agree(o))
            continue;
        seeds += ' ';
        seeds += std::to_string(seed);
        if (++failed > shown_in_full)
            continue;
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " +
                     command_line(g.args, g.max_open_files));
        expect_agreement(o);
    }
    EXPECT_EQ(0u, failed)
        << "command lines whose outcome depends on the policy, "
        << "of " << cases << " (the first " << shown_in_full
        << " shown above); seeds" << seeds;
}

// Regular files NAME0 ... NAME<COUNT-1> holding their names, with old
// files of the same names in d when REPLACED.
static void add_files(std::vector<Entry> *tree, std::vector<std::string> *args,
                      const std::string &name, int count, bool replaced)
{
    for (int i = 0; i < count; i++) {
        std::string file = name + std::to_string(i);
        tree->push_back({'f', file, file});
        if (replaced)
            tree->push_back({'f', "d/" + file, "old " + file});
        args->push_back(file);
    }
}

// A later source of a name an earlier one took is refused, however many
// copies stand between them and whether the earlier one still waits for
// its flush.
TEST(InstallSyncModes, LaterSourceOfTheSameName)
{
    struct Case {
        bool missing;  // a missing source follows a/x
        bool replaced; // d/x exists
        int between;   // replaced files before b/x
        rlim_t max_open_files;
    };
    const Case cases[] = {
        {true, true, 0, 0},   {true, false, 0, 0},  {false, true, 300, 0},
        {true, true, 300, 0}, {false, true, 6, 20}, {true, true, 6, 20},
    };
    for (const Case &c : cases) {
        std::vector<Entry> tree = {{'d', "a"},
                                   {'d', "b"},
                                   {'d', "d"},
                                   {'f', "a/x", "A"},
                                   {'f', "b/x", "B"}};
        if (c.replaced)
            tree.push_back({'f', "d/x", "old"});
        std::vector<std::string> args = {"-m", "644", "a/x"};
        if (c.missing)
            args.push_back("missing");
        add_files(&tree, &args, "r", c.between, true);
        args.insert(args.end(), {"b/x", "d/"});
        std::string line = command_line(args, c.max_open_files);
        SCOPED_TRACE((c.replaced ? "d/x replaced: " : "d/x new: ") +
                     (line.size() > 100 ? line.substr(0, 100) + "..." : line));
        expect_agreement(run_modes(tree, args, c.max_open_files));
    }
}

// The copies that wait for one flush leave room for the descriptors
// already open, and a later source that leads to a destination an
// earlier operand names finds it there.
TEST(InstallSyncModes, WaitingCopiesFailNothingOneAtATimeWouldNot)
{
    struct Case {
        const char *what;
        std::vector<std::string> options;
        int files;
        bool replaced;
        rlim_t max_open_files;
    };
    const Case cases[] = {
        {"40 replaced files, 8 descriptors", {}, 40, true, 8},
        {"40 new files, 8 descriptors", {}, 40, false, 8},
        {"40 replaced files with backups, 12 descriptors",
         {"-b"},
         40,
         true,
         12},
        // Each stripped copy waits with its private directory.
        {"50 replaced files stripped", {"-s"}, 50, true, 0},
        {"40 replaced files stripped, 8 descriptors", {"-s"}, 40, true, 8},
        {"40 new files stripped, with backups and -v",
         {"-s", "-b", "-v"},
         40,
         false,
         0},
        {"40 replaced files stripped, with backups and -v, 12 descriptors",
         {"-s", "-b", "-v"},
         40,
         true,
         12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Entry> tree = {{'d', "d"}};
        std::vector<std::string> args = c.options;
        add_files(&tree, &args, "f", c.files, c.replaced);
        args.push_back("d");
        expect_agreement(run_modes(tree, args, c.max_open_files));
    }
    for (bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "a link to a replaced file"
                              : "a link to a new file");
        std::vector<Entry> tree = {
            {'d', "d"}, {'f', "a", "A"}, {'l', "to-d-a", "d/a"}};
        if (replaced)
            tree.push_back({'f', "d/a", "old"});
        expect_agreement(run_modes(tree, {"a", "to-d-a", "d"}));
    }
}

// Whether the process PID has slept for a moment (waiting for the FIFO's
// writer) within five seconds; false also when it ended first.
static bool sleeps_soon(pid_t pid)
{
    std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    int asleep = 0;
    for (int i = 0; i < 500 && asleep < 5; i++) {
        std::string text = read_file(stat);
        char state = text[text.rfind(')') + 2];
        if (state == 'Z')
            return false;
        asleep = state == 'S' ? asleep + 1 : 0;
        usleep(10000);
    }
    return asleep == 5;
}

// Sends SIGTERM to PID (with GROUP, to its process group) and waits for
// it; SIGKILL after five seconds, so that a run that ignores the signal
// cannot hang the test.
static int terminate(pid_t pid, bool group = false)
{
    kill(group ? -pid : pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500; i++) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status)
                                     : 128 + WTERMSIG(status);
        usleep(10000);
    }
    kill(pid, SIGKILL);
    // A group of its own (setsid) holds a stripper, which goes too.
    kill(-pid, SIGKILL);
    wait_program(pid);
    ADD_FAILURE() << "SIGTERM did not end install";
    return -1;
}

// A signal that comes while a FIFO source waits for its writer leaves the
// earlier copies as one at a time would: in place.
TEST(InstallSyncModes, SignalWhileAFifoSourceWaits)
{
    std::vector<Entry> tree = {{'d', "d"}};
    std::vector<std::string> files;
    add_files(&tree, &files, "f", 5, true);
    tree.push_back({'p', "fifo", "", 0600});
    TempDir logs;
    std::vector<Outcome> outcomes;
    for (const Policy &p : policies) {
        SCOPED_TRACE(label(p));
        TempDir t;
        make_tree(t, tree);
        std::vector<std::string> argv = {install_program,
                                         std::string("--sync=") + p.sync};
        argv.insert(argv.end(), files.begin(), files.end());
        argv.insert(argv.end(), {"fifo", "d"});
        std::string log = logs / (std::string(p.sync) + p.threads);
        pid_t pid = start_program(argv, t.path, log, under(p).env);
        EXPECT_TRUE(sleeps_soon(pid)) << "install did not wait for the FIFO";
        RunResult r = {terminate(pid), "", read_file(log)};
        EXPECT_EQ(128 + SIGTERM, r.status);
        outcomes.push_back(outcome_of(r, t, false));
    }
    expect_agreement(outcomes);
}

// Whether PID is writing a new file in DIR that has grown past SIZE bytes
// (one it holds without a name or under a temporary one) within five
// seconds. Only DIR counts: before its exec the child holds what its
// parent holds.
static bool writes_large_file(pid_t pid, const std::string &dir, off_t size)
{
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (int i = 0; i < 5000; i++) {
        DIR *listing = opendir(fds.c_str());
        if (listing == nullptr)
            return false;
        bool found = false;
        while (const dirent *e = readdir(listing)) {
            struct stat st;
            std::string fd = fds + "/" + e->d_name;
            char target[4096];
            ssize_t n = readlink(fd.c_str(), target, sizeof target - 1);
            if (n <= 0 || stat(fd.c_str(), &st) != 0)
                continue;
            target[n] = '\0';
            if (S_ISREG(st.st_mode) && st.st_size > size &&
                std::string(target).rfind(dir + "/", 0) == 0)
                found = true;
        }
        closedir(listing);
        if (found)
            return true;
        usleep(1000);
    }
    return false;
}

// A signal that comes while a later file is copied leaves the earlier
// copies as one at a time would: in place, although they wait for a
// shared flush.
TEST(InstallSyncModes, SignalDuringALaterCopy)
{
    std::vector<Entry> tree = {{'d', "d"}};
    std::vector<std::string> files;
    add_files(&tree, &files, "f", 5, true);
    tree.push_back({'f', "big", std::string(size_t{256} << 20, 'b')});
    tree.push_back({'f', "d/big", "old big"});
    TempDir logs;
    std::vector<Outcome> outcomes;
    for (const Policy &p : policies) {
        SCOPED_TRACE(label(p));
        TempDir t;
        make_tree(t, tree);
        std::vector<std::string> argv = {install_program,
                                         std::string("--sync=") + p.sync};
        argv.insert(argv.end(), files.begin(), files.end());
        argv.insert(argv.end(), {"big", "d"});
        std::string log = logs / (std::string(p.sync) + p.threads);
        pid_t pid = start_program(argv, t.path, log, under(p).env);
        bool caught = writes_large_file(pid, t / "d", 1 << 20);
        RunResult r = {terminate(pid), "", read_file(log)};
        // A run too quick to be caught in the middle proves nothing here.
        if (!caught || r.status != 128 + SIGTERM)
            continue;
        EXPECT_EQ("old big", read_file(t / "d/big"));
        if (std::string(p.threads) == "0") {
            EXPECT_EQ("f0", read_file(t / "d/f0"));
            EXPECT_EQ("f4", read_file(t / "d/f4"));
            outcomes.push_back(outcome_of(r, t, false));
            continue;
        }
        // A worker copies the large file while the earlier ones are still
        // made: the signal finds the run where one thread would have been
        // at the same operand, some first copies in place, none after.
        size_t in_place = 0;
        while (in_place < files.size() &&
               read_file(t / ("d/" + files[in_place])) == files[in_place])
            in_place++;
        for (size_t i = in_place; i < files.size(); i++)
            EXPECT_EQ("old " + files[i], read_file(t / ("d/" + files[i])));
        EXPECT_EQ(6u, entries_of(t / "d").size());
    }
    expect_agreement(outcomes);
}

// A signal that comes while a later copy is stripped, sent to install
// alone or to its group as a terminal sends it, leaves the stripped
// copies before it in place, as one at a time would, and that copy and
// the later ones old: no temporary name or private directory is left.
TEST(InstallSyncModes, SignalDuringALaterStrip)
{
    constexpr int files = 12, stopped = 8; // the stripper of the 8th waits
    std::vector<Entry> tree = {{'d', "d"}};
    std::vector<std::string> names;
    add_files(&tree, &names, "f", files, true);
    TempDir logs;
    std::string path = fake_strip(logs, "n=$(($(cat \"$COUNT\") + 1))\n"
                                        "echo $n > \"$COUNT\"\n"
                                        "printf ' stripped' >> \"$1\"\n"
                                        "case $n in " +
                                            std::to_string(stopped) +
                                            ") touch \"$READY\"; "
                                            "exec sleep 60;; esac\n");
    for (bool group : {false, true}) {
        std::vector<Outcome> outcomes;
        for (const Policy &p : policies) {
            SCOPED_TRACE(label(p) +
                         (group ? ", to the group" : ", to install"));
            TempDir t;
            make_tree(t, tree);
            write_file(logs / "count", "0");
            unlink((logs / "ready").c_str());
            // Its own session, so that the group holds install and the
            // stripper only.
            std::vector<std::string> argv = {"setsid",
                                             "env",
                                             path,
                                             "COUNT=" + logs / "count",
                                             "READY=" + logs / "ready",
                                             threads_word(p),
                                             install_program,
                                             std::string("--sync=") + p.sync,
                                             "-s"};
            argv.insert(argv.end(), names.begin(), names.end());
            argv.push_back("d");
            pid_t pid = start_program(argv, t.path, logs / "err");
            ASSERT_TRUE(appears_soon(logs / "ready"));
            // A stripper left running would hold the run for a minute.
            RunResult r = {terminate(pid, group), "", read_file(logs / "err")};
            EXPECT_EQ(128 + SIGTERM, r.status);
            EXPECT_EQ("", r.err);
            std::vector<std::string> left = entries_of(t / "d");
            EXPECT_EQ(static_cast<size_t>(files), left.size());
            for (int i = 0; i < files; i++) {
                std::string f = "f";
                f += std::to_string(i);
                EXPECT_EQ(i < stopped - 1 ? f + " stripped" : "old " + f,
                          read_file(t / ("d/" + f)));
            }
            outcomes.push_back(outcome_of(r, t, false));
        }
        expect_agreement(outcomes);
    }
}

// Unmounts what it mounted on DIR at the end of the scope.
struct Mounted {
    std::string dir;
    bool mounted;
    ~Mounted()
    {
        if (mounted)
            umount2(dir.c_str(), 0);
    }
};

// Installs SOURCES (the files of TREE) into "small", a tmpfs of SIZE
// holding OLD, under each policy: every run succeeds, and all agree.
static void expect_room_on_small_fs(const std::vector<Entry> &tree,
                                    const std::vector<Entry> &old,
                                    const std::vector<std::string> &sources,
                                    const char *size)
{
    std::vector<Outcome> outcomes;
    for (const Policy &p : policies) {
        SCOPED_TRACE(label(p));
        TempDir t;
        make_tree(t, {{'d', "small"}});
        std::string options = std::string("size=") + size;
        Mounted small = {t / "small", mount("tmpfs", (t / "small").c_str(),
                                            "tmpfs", 0, options.c_str()) == 0};
        if (!small.mounted)
            GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
        make_tree(t, tree);
        make_tree(t, old);
        std::vector<std::string> args = {std::string("--sync=") + p.sync};
        args.insert(args.end(), sources.begin(), sources.end());
        args.push_back("small");
        RunResult r = run_install(t, args, under(p));
        EXPECT_EQ(0, r.status) << r.err;
        outcomes.push_back(outcome_of(r, t, false));
    }
    expect_agreement(outcomes);
}

// Replacing files one at a time needs room for one new file beside the
// old ones, and that must be enough in every mode.
TEST(InstallSyncModes, SmallFileSystem)
{
    SKIP_UNLESS_ROOT("to mount a tmpfs");
    constexpr size_t size = size_t{300} * 1024;
    std::vector<Entry> tree, old;
    std::vector<std::string> files;
    for (int i = 0; i < 8; i++) {
        std::string name = "s" + std::to_string(i);
        tree.push_back(
            {'f', name, std::string(size, static_cast<char>('a' + i))});
        old.push_back({'f', "small/" + name, std::string(size, 'o')});
        files.push_back(name);
    }
    expect_room_on_small_fs(tree, old, files, "3m");
}

// A large copy made in its turn needs room beside the old files it
// replaces later, as one at a time, and the copies made ahead of it must
// leave that room: here they would hold as much as is left.
TEST(InstallSyncModes, LargeCopyBeforeSmallReplacements)
{
    SKIP_UNLESS_ROOT("to mount a tmpfs");
    std::vector<Entry> tree = {
        {'f', "big", std::string(size_t{3400} * 1024, 'b')}};
    std::vector<Entry> old;
    std::vector<std::string> files = {"big"};
    for (int i = 0; i < 24; i++) {
        std::string name = "s" + std::to_string(i);
        tree.push_back({'f', name, std::string(size_t{16} * 1024, 'n')});
        old.push_back(
            {'f', "small/" + name, std::string(size_t{16} * 1024, 'o')});
        files.push_back(name);
    }
    expect_room_on_small_fs(tree, old, files, "4m");
}

// A copy that cannot get a descriptor is reported with that reason, as
// one at a time reports it, at every limit near the smallest that works.
TEST(InstallSyncModes, NoDescriptorLeftIsNotFileExists)
{
    const std::vector<Entry> tree = {
        {'d', "d"}, {'f', "a", "A"}, {'f', "b", "B"}, {'f', "d/a", "old"}};
    for (const char *backup : {"", "-b"}) {
        for (rlim_t limit = 4; limit <= 10; limit++) {
            std::vector<std::string> args = {"a", "b", "d"};
            if (*backup != '\0')
                args.insert(args.begin(), backup);
            SCOPED_TRACE(command_line(args, limit));
            std::vector<Outcome> o = run_modes(tree, args, limit);
            for (size_t k = 0; k < o.size(); k++)
                EXPECT_TRUE(o[k].err.find(strerror(EEXIST)) ==
                            std::string::npos)
                    << label(policies[k]) << " says: " << o[k].err;
            expect_agreement(o);
        }
    }
}
