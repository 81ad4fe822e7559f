// Command-line tests of what a crash leaves: installs onto small XFS and
// ext4 images on loop devices, whose file system is then stopped, during
// or after the run, without writing what it still holds in memory, as a
// power loss would.
#include "install/install.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/install_cli.h"
#include "testing/testing.h"

// PROGRAM as found in PATH or the system directories root's tools live in,
// or "" when there is none.
static std::string find_tool(const std::string &program)
{
    const char *path = getenv("PATH");
    std::string dirs = std::string(path != nullptr ? path : "") +
                       ":/usr/local/sbin:/usr/sbin:/sbin";
    for (size_t at = 0, end; at <= dirs.size(); at = end + 1) {
        end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(at, end - at) + "/" + program;
        if (end > at && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// A kind of file system the crash tests run on.
struct FileSystemKind {
    const char *name; // ends the test's name
    const char *mkfs;
    std::vector<std::string> mkfs_options;
    const char *type;          // for mount
    const char *mount_options; // nullptr: the defaults
};

// XFS orders data before the names that show it on its own. ext4 with
// data=writeback does not, and hands the blocks of a deleted file to the
// next writer before the deletion is committed; noauto_da_alloc stops it
// from flushing a file renamed over another by itself, which would hide
// a flush the installer left out.
static const FileSystemKind file_systems[] = {
    {"Xfs", "mkfs.xfs", {"-q"}, "xfs", nullptr},
    // The tables are written at once: a background thread writing them
    // later would compete with the runs whose timing the tests rely on.
    {"Ext4Writeback",
     "mkfs.ext4",
     {"-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0"},
     "ext4",
     "data=writeback,noauto_da_alloc"},
};

// The request that stops a file system at once, and its two ways: after
// committing the log (what stays is every change made so far, as the
// names stood at that moment) or without (what stays is what had been
// committed, as after a power loss). XFS and ext4 share its number.
constexpr unsigned long shut_down_request = _IOR('X', 125, uint32_t);
enum ShutDown : uint32_t { LOG_COMMITTED = 1, NOTHING_COMMITTED = 2 };

// A sparse 1 GiB image of KIND attached to a loop device and mounted at
// dir/mnt; `why_not` says why not when it could not be set up. Detached
// and removed at the end whatever the test did.
struct CrashImage {
    const FileSystemKind &kind;
    TempDir dir;
    std::string loop;
    std::string why_not;
    bool mounted = false;

    std::string mnt() const
    {
        return dir / "mnt";
    }

    explicit CrashImage(const FileSystemKind &k) : kind(k)
    {
        std::string mkfs = find_tool(kind.mkfs);
        std::string losetup = find_tool("losetup");
        if (mkfs.empty() || losetup.empty()) {
            why_not = std::string(kind.mkfs) + " or losetup is not installed";
            return;
        }
        std::string image = dir / "image";
        if (truncate_to(image, 1 << 30) != 0) {
            why_not = "no room for the image";
            return;
        }
        std::vector<std::string> args = kind.mkfs_options;
        args.push_back(image);
        RunResult made = run_program(mkfs, args);
        if (made.status != 0) {
            why_not = std::string(kind.mkfs) + " failed: " + made.err;
            return;
        }
        RunResult attached = run_program(losetup, {"-f", "--show", image});
        if (attached.status != 0 || attached.out.empty()) {
            why_not = "no loop device: " + attached.err;
            return;
        }
        loop = attached.out.substr(0, attached.out.find('\n'));
        mkdir(mnt().c_str(), 0755);
        if (!mount_image())
            why_not = "cannot mount " + std::string(kind.type) + ": " +
                      std::string(strerror(errno));
    }

    ~CrashImage()
    {
        if (mounted)
            umount(mnt().c_str());
        if (!loop.empty())
            run_program(find_tool("losetup"), {"-d", loop});
    }

    CrashImage(const CrashImage &) = delete;
    CrashImage &operator=(const CrashImage &) = delete;

    static int truncate_to(const std::string &path, off_t size)
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return -1;
        int result = ftruncate(fd, size);
        close(fd);
        return result;
    }

    bool mount_image()
    {
        mounted = mount(loop.c_str(), mnt().c_str(), kind.type, 0,
                        kind.mount_options) == 0;
        return mounted;
    }

    // Commits whatever is in memory: the state a crash is measured from.
    void sync_all() const
    {
        int fd = open(mnt().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(0, syncfs(fd));
        close(fd);
    }

    // Writes and flushes a file no install touches, which commits the
    // file system's log with every change made before it.
    void commit_unrelated() const
    {
        std::string name = mnt() + "/unrelated";
        int fd =
            open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(4, write(fd, "busy", 4));
        EXPECT_EQ(0, fsync(fd));
        close(fd);
    }

    // Stops the file system; every later call on it fails with EIO.
    void shut_down(ShutDown how) const
    {
        int fd = open(mnt().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << strerror(errno);
        uint32_t flags = how;
        EXPECT_EQ(0, ioctl(fd, shut_down_request, &flags)) << strerror(errno);
        close(fd);
    }

    // Mounts the stopped file system again, which replays its log as
    // after a power loss. Nothing may hold a file of it open.
    void remount()
    {
        ASSERT_EQ(0, umount(mnt().c_str())) << strerror(errno);
        mounted = false;
        ASSERT_TRUE(mount_image()) << strerror(errno);
    }

    void crash()
    {
        shut_down(NOTHING_COMMITTED);
        remount();
    }
};

// Names the file system in the report of a failed test.
void PrintTo(const FileSystemKind &kind, std::ostream *out)
{
    *out << kind.name;
}

class InstallCrash : public testing::TestWithParam<FileSystemKind> {};

INSTANTIATE_TEST_SUITE_P(
    FileSystems, InstallCrash, testing::ValuesIn(file_systems),
    [](const testing::TestParamInfo<FileSystemKind> &info) {
        return std::string(info.param.name);
    });

#define SKIP_WITHOUT_IMAGE(image)                                              \
    do {                                                                       \
        if (!(image).why_not.empty())                                          \
            GTEST_SKIP() << (image).why_not;                                   \
    } while (0)

constexpr int file_count = 200;

// File I of the set TAG: SIZE bytes that differ from every other file's.
static std::string content_of(const std::string &tag, int i,
                              size_t size = 65536)
{
    std::string line = tag + " " + std::to_string(i) + "\n";
    std::string content;
    while (content.size() < size)
        content += line;
    content.resize(size);
    return content;
}

// 4 to 64 KiB, never the same for file I of two sets, so that the blocks
// a replacement frees are of other sizes than the ones it takes.
static size_t varied_size(const std::string &tag, int i)
{
    size_t shift = tag == "old" ? 0 : tag == "new" ? 5 : 11;
    size_t step = static_cast<size_t>(i) * 7 + shift;
    return 4096 * (1 + step % 16);
}

// Makes the sources DIR/TAG/f0... and returns their names.
static std::vector<std::string> make_set(const TempDir &dir,
                                         const std::string &tag,
                                         int count = file_count,
                                         bool varied = false)
{
    std::vector<std::string> names;
    mkdir((dir / tag).c_str(), 0755);
    for (int i = 0; i < count; i++) {
        names.push_back(dir / tag + "/f" + std::to_string(i));
        write_file(names.back(),
                   content_of(tag, i, varied ? varied_size(tag, i) : 65536));
    }
    return names;
}

// CONTENT in a few words: how long, and the first line, where another
// file's blocks show whose they are.
static std::string describe(const std::string &content)
{
    if (content.empty())
        return "empty";
    std::string first = content.substr(0, content.find('\n'));
    if (first.size() > 16)
        first.resize(16);
    for (char &c : first)
        if (c < ' ' || c > '~')
            c = '.';
    return std::to_string(content.size()) + " bytes from `" + first + "'";
}

// Which of the sets TAGS PATH holds as file I (the contents of SIZED
// sets vary in size, the others are 64 KiB): the tag, "missing", or a
// description of what it holds instead.
static std::string which_file(const std::string &path, int i,
                              const std::vector<std::string> &tags = {"old",
                                                                      "new"},
                              bool sized = false)
{
    if (!exists(path))
        return "missing";
    std::string content = read_file(path);
    for (const std::string &tag : tags)
        if (content == content_of(tag, i, sized ? varied_size(tag, i) : 65536))
            return tag;
    return describe(content);
}

static RunResult install_set(const TempDir &dir, std::vector<std::string> args,
                             const std::vector<std::string> &sources,
                             const std::string &target)
{
    args.insert(args.end(), sources.begin(), sources.end());
    args.push_back(target);
    return run_install(dir, args);
}

// The argument words that run install with ARGS, SOURCES and TARGET, under
// the fault rules FAULTS unless they are empty.
static std::vector<std::string>
install_words(const std::vector<std::string> &args,
              const std::vector<std::string> &sources,
              const std::string &target, const std::string &faults = "")
{
    std::vector<std::string> words;
    if (!faults.empty()) {
        RunOptions options;
        preload_faults(&options, faults);
        words.push_back("env");
        words.insert(words.end(), options.env.begin(), options.env.end());
    }
    words.push_back(install_program);
    words.insert(words.end(), args.begin(), args.end());
    words.insert(words.end(), sources.begin(), sources.end());
    words.push_back(target);
    return words;
}

static double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                         start)
        .count();
}

// Sleeps SECONDS unless the child PID ends first; whether it still runs.
static bool runs_after(pid_t pid, double seconds)
{
    auto start = std::chrono::steady_clock::now();
    while (seconds_since(start) < seconds) {
        siginfo_t info = {};
        if (waitid(P_PID, static_cast<id_t>(pid), &info,
                   WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            return false;
        struct timespec pause = {0, 200000};
        nanosleep(&pause, nullptr);
    }
    return true;
}

// Runs WORDS in CWD and calls STOP with its pid at a moment drawn at
// random from the length of a whole run, *SECONDS, and then waits for it;
// a run that ends first (every run while *SECONDS is 0) must succeed, and
// its length is stored there, so that a slow first run does not leave
// the moments past the end of the ones that follow. Whether STOP was
// called while the run was at work.
static bool stop_at_random(const std::vector<std::string> &words,
                           const std::string &cwd, double *seconds,
                           std::mt19937 &random,
                           const std::function<void(pid_t)> &stop)
{
    auto start = std::chrono::steady_clock::now();
    pid_t pid = start_program(words, cwd);
    std::uniform_real_distribution<double> moment(0, *seconds);
    bool caught = *seconds > 0 && runs_after(pid, moment(random));
    if (caught)
        stop(pid);
    int status = wait_program(pid);
    if (!caught) {
        EXPECT_EQ(0, status);
        *seconds = seconds_since(start);
    }
    return caught;
}

TEST_P(InstallCrash, ReplacedFilesAreOldOrNew)
{
    SKIP_UNLESS_ROOT("to mount a file system image");
    CrashImage image(GetParam());
    SKIP_WITHOUT_IMAGE(image);
    TempDir src;
    std::vector<std::string> old_files = make_set(src, "old");
    std::vector<std::string> new_files = make_set(src, "new");
    std::string target = image.mnt() + "/d";
    ASSERT_EQ(0, mkdir(target.c_str(), 0755));
    RunResult first = install_set(src, {"-m", "644"}, old_files, target);
    ASSERT_EQ(0, first.status) << first.err;
    image.sync_all();

    RunResult second = install_set(src, {"-m", "644"}, new_files, target);
    ASSERT_EQ(0, second.status) << second.err;
    // On a busy machine the log is soon committed by someone else: the
    // renames then reach the disk, and the data must have gone first.
    image.commit_unrelated();
    image.crash();

    for (int i = 0; i < file_count; i++) {
        SCOPED_TRACE(i);
        std::string held = which_file(target + "/f" + std::to_string(i), i);
        EXPECT_TRUE(held == "old" || held == "new") << held;
    }
}

// A power loss while a run replaces many files leaves each of them old or
// new: never empty, cut short, or holding the blocks of a file copied
// later. The moment is drawn at random over the length of a whole run,
// so each round catches the run at a different point.
TEST_P(InstallCrash, CrashDuringARunLeavesEachFileOldOrNew)
{
    SKIP_UNLESS_ROOT("to mount a file system image");
    CrashImage image(GetParam());
    SKIP_WITHOUT_IMAGE(image);
    constexpr int count = 1000;
    constexpr int rounds = 24;
    TempDir src;
    std::vector<std::string> old_files = make_set(src, "old", count, true);
    std::vector<std::string> new_files = make_set(src, "new", count, true);
    std::mt19937 random(24);
    double run_seconds = 0;
    int crashed = 0, damaged_rounds = 0;
    std::string damage;
    for (int round = 0; round < rounds; round++) {
        std::string target = image.mnt() + "/d" + std::to_string(round);
        ASSERT_EQ(0, mkdir(target.c_str(), 0755));
        RunResult first =
            install_set(src, {"--sync=none", "-m", "644"}, old_files, target);
        ASSERT_EQ(0, first.status) << first.err;
        image.sync_all();

        bool caught =
            stop_at_random(install_words({"-m", "644"}, new_files, target),
                           src.path, &run_seconds, random,
                           [&](pid_t) { image.shut_down(NOTHING_COMMITTED); });
        if (!caught)
            image.shut_down(NOTHING_COMMITTED);
        crashed += caught;
        image.remount();

        int damaged = 0;
        for (int i = 0; i < count; i++) {
            std::string name = target + "/f" + std::to_string(i);
            std::string held = which_file(name, i, {"old", "new"}, true);
            if (held == "old" || held == "new")
                continue;
            if (damaged++ < 3)
                damage += "\nround " + std::to_string(round) + ": f" +
                          std::to_string(i) + " holds " + held;
        }
        damaged_rounds += damaged > 0;
        if (damaged > 3)
            damage += "\nround " + std::to_string(round) + ": " +
                      std::to_string(damaged) + " files damaged in all";
        std::filesystem::remove_all(target);
    }
    EXPECT_EQ(0, damaged_rounds)
        << damaged_rounds << " of " << rounds << " rounds (" << crashed
        << " crashed while running) damaged files:" << damage;
    // Most crashes must have caught the run at work for the test to mean
    // much.
    EXPECT_GT(crashed, rounds / 2);
}

TEST_P(InstallCrash, FullDurabilityKeepsEverythingOnceInstallExits)
{
    SKIP_UNLESS_ROOT("to mount a file system image");
    CrashImage image(GetParam());
    SKIP_WITHOUT_IMAGE(image);
    TempDir src;
    std::vector<std::string> files = make_set(src, "new");
    std::string target = image.mnt() + "/d";
    ASSERT_EQ(0, mkdir(target.c_str(), 0755));
    image.sync_all();

    RunResult into =
        install_set(src, {"--sync=all", "-m", "644"}, files, target);
    ASSERT_EQ(0, into.status) << into.err;
    RunResult leading =
        run_install(src, {"--sync=all", "-D", files[0], target + "/a/b/f"});
    ASSERT_EQ(0, leading.status) << leading.err;
    RunResult made =
        run_install(src, {"--sync=all", "-d", image.mnt() + "/x/y"});
    ASSERT_EQ(0, made.status) << made.err;
    // Nothing else commits the log: what survives is what install flushed.
    image.crash();

    for (int i = 0; i < file_count; i++) {
        SCOPED_TRACE(i);
        std::string name = target + "/f" + std::to_string(i);
        EXPECT_EQ("new", which_file(name, i));
        EXPECT_EQ(0644, mode_of(name));
    }
    EXPECT_EQ("new", which_file(target + "/a/b/f", 0));
    struct stat made_dir;
    EXPECT_EQ(0, stat((image.mnt() + "/x/y").c_str(), &made_dir));
    EXPECT_TRUE(S_ISDIR(made_dir.st_mode));
}

TEST_P(InstallCrash, FullDurabilityKeepsTheMetalog)
{
    SKIP_UNLESS_ROOT("to mount a file system image");
    CrashImage image(GetParam());
    SKIP_WITHOUT_IMAGE(image);
    TempDir src;
    std::vector<std::string> files = make_set(src, "new", 5);
    std::string metalog = image.mnt() + "/METALOG";
    std::string target = image.mnt() + "/d";
    ASSERT_EQ(0, mkdir(target.c_str(), 0755));
    image.sync_all();

    RunResult into = install_set(src,
                                 {"--sync=all", "--metalog=" + metalog,
                                  "--metalog-root=" + image.mnt(), "-m", "644"},
                                 files, target);
    ASSERT_EQ(0, into.status) << into.err;
    std::string records = read_file(metalog);
    for (int i = 0; i < 5; i++)
        EXPECT_NE(std::string::npos,
                  records.find("./d/f" + std::to_string(i) + " "))
            << records;
    image.crash();

    EXPECT_EQ(records, exists(metalog) ? read_file(metalog) : "(missing)");
}

// A copy that fails after -D made its leading directories leaves them,
// and under --sync=all they are on disk once install has exited.
TEST_P(InstallCrash, FullDurabilityKeepsTheDirectoriesOfAFailedCopy)
{
    SKIP_UNLESS_ROOT("to mount a file system image");
    CrashImage image(GetParam());
    SKIP_WITHOUT_IMAGE(image);
    TempDir src;
    mkdir((src / "dir").c_str(), 0755);
    struct Case {
        const char *what, *source, *top;
    };
    const Case cases[] = {
        {"missing source", "missing", "m"},
        {"source is a directory", "dir", "r"},
    };
    image.sync_all();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string dest = image.mnt() + "/" + c.top + "/a/b/f";
        RunResult r = run_install(src, {"--sync=all", "-D", c.source, dest});
        EXPECT_EQ(1, r.status) << r.err;
        struct stat made;
        ASSERT_EQ(0, stat((image.mnt() + "/" + c.top + "/a/b").c_str(), &made));
    }
    image.crash();

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        struct stat made;
        std::string made_dir = image.mnt() + "/" + c.top + "/a/b";
        EXPECT_EQ(0, stat(made_dir.c_str(), &made)) << strerror(errno);
        EXPECT_TRUE(S_ISDIR(made.st_mode));
    }
}

// A destination that is a dangling symbolic link is a name the copy
// replaces: a crash leaves the link or the whole new file, never an empty
// one, and after --sync=all the new file. The runs that flush everything
// go first and alone, since their flush would cover the others.
TEST_P(InstallCrash, ReplacedDanglingLinkIsLinkOrNewFile)
{
    SKIP_UNLESS_ROOT("to mount a file system image");
    CrashImage image(GetParam());
    SKIP_WITHOUT_IMAGE(image);
    TempDir src;
    std::vector<std::string> files = make_set(src, "new", 3);
    for (const char *sync : {"--sync=all", "--sync=replaced"}) {
        SCOPED_TRACE(sync);
        bool flushed_all = strcmp(sync, "--sync=all") == 0;
        std::string one = image.mnt() + (flushed_all ? "/one-all" : "/one");
        std::string into = image.mnt() + (flushed_all ? "/into-all" : "/into");
        for (const std::string &target : {one, into}) {
            ASSERT_EQ(0, mkdir(target.c_str(), 0755));
            for (int i = 0; i < 3; i++) {
                std::string name = target + "/f" + std::to_string(i);
                ASSERT_EQ(0, symlink("nowhere", name.c_str()));
            }
        }
        image.sync_all();
        RunResult r =
            run_install(src, {sync, "-m", "644", files[0], one + "/f0"});
        ASSERT_EQ(0, r.status) << r.err;
        r = install_set(src, {sync, "-m", "644"}, files, into);
        ASSERT_EQ(0, r.status) << r.err;
        // Where nothing is flushed after the run, the log is committed
        // with its renames, as on any busy machine.
        if (!flushed_all)
            image.commit_unrelated();
        image.crash();

        for (const std::string &target : {one, into}) {
            for (int i = 0; i < (target == one ? 1 : 3); i++) {
                std::string name = target + "/f" + std::to_string(i);
                SCOPED_TRACE(name);
                std::string held = which_file(name, i, {"new"});
                char link[16] = {};
                if (held != "new" &&
                    readlink(name.c_str(), link, sizeof link - 1) > 0)
                    held = "a link to " + std::string(link);
                EXPECT_TRUE(held == "new" ||
                            (!flushed_all && held == "a link to nowhere"))
                    << held;
            }
        }
    }
}

// With a backup the old file keeps a name at every moment: the
// destination's until the new file takes it, then the backup's. Each
// round stops a run at a random moment, by SIGKILL or by stopping the
// file system after committing its log (which keeps the names as they
// stood). The calls that change names are held back a little, so that
// each state between two of them lasts long enough to be caught. The
// method and suffix are given, so that the environment cannot change
// the backup's name.
TEST_P(InstallCrash, OldFileIsUnderTheDestinationOrTheBackupName)
{
    SKIP_UNLESS_ROOT("to mount a file system image");
    CrashImage image(GetParam());
    SKIP_WITHOUT_IMAGE(image);
    constexpr int count = 10;
    constexpr int rounds = 45;
    const std::string faults =
        "renameat:1+:pause,renameat2:1+:pause,linkat:1+:pause";
    TempDir src;
    std::vector<std::string> old_files = make_set(src, "old", count, true);
    std::vector<std::string> new_files = make_set(src, "new", count, true);
    std::mt19937 random(4);
    for (bool crash : {false, true}) {
        SCOPED_TRACE(crash ? "file system stopped" : "SIGKILL");
        double run_seconds = 0;
        int stopped = 0, lost_rounds = 0;
        std::string lost;
        for (int round = 0; round < rounds; round++) {
            std::string target =
                image.mnt() + "/" + (crash ? "c" : "k") + std::to_string(round);
            ASSERT_EQ(0, mkdir(target.c_str(), 0755));
            RunResult first = install_set(src, {"--sync=none", "-m", "644"},
                                          old_files, target);
            ASSERT_EQ(0, first.status) << first.err;
            image.sync_all();

            stopped += stop_at_random(
                install_words({"--backup=simple", "--suffix=~", "-m", "644"},
                              new_files, target, faults),
                src.path, &run_seconds, random, [&](pid_t pid) {
                    if (crash)
                        image.shut_down(LOG_COMMITTED);
                    else
                        kill(pid, SIGKILL);
                });
            if (crash)
                image.remount();

            int missing = 0;
            for (int i = 0; i < count; i++) {
                std::string name = target + "/f" + std::to_string(i);
                std::string held = which_file(name, i, {"old", "new"}, true);
                std::string backup =
                    which_file(name + "~", i, {"old", "new"}, true);
                if (held == "old" || backup == "old")
                    continue;
                if (missing++ < 3)
                    lost += "\nround " + std::to_string(round) + ": f" +
                            std::to_string(i) + " holds " + held +
                            ", its backup " + backup;
            }
            lost_rounds += missing > 0;
            std::filesystem::remove_all(target);
        }
        EXPECT_EQ(0, lost_rounds)
            << lost_rounds << " of " << rounds << " rounds (" << stopped
            << " stopped while running) left an old file without a name:"
            << lost;
        EXPECT_GT(stopped, rounds / 2);
    }
}
