// Command-line tests of what a crash leaves: installs onto a small XFS
// image on a loop device, whose file system is then stopped without
// writing what it still holds in memory, as a power loss would.
#include "install/install.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A sparse 1 GiB XFS image attached to a loop device and mounted at
// dir/mnt; `why_not` says why not when it could not be set up. Detached
// and removed at the end whatever the test did.
struct XfsImage {
    TempDir dir;
    std::string loop;
    std::string why_not;
    bool mounted = false;

    std::string mnt() const
    {
        return dir / "mnt";
    }

    XfsImage()
    {
        std::string mkfs = find_tool("mkfs.xfs");
        std::string losetup = find_tool("losetup");
        if (mkfs.empty() || losetup.empty() || find_tool("xfs_io").empty()) {
            why_not = "mkfs.xfs, xfs_io or losetup is not installed";
            return;
        }
        std::string image = dir / "image";
        if (truncate_to(image, 1 << 30) != 0) {
            why_not = "no room for the image";
            return;
        }
        RunResult made = run_program(mkfs, {"-q", image});
        if (made.status != 0) {
            why_not = "mkfs.xfs failed: " + made.err;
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
            why_not = "cannot mount XFS: " + std::string(strerror(errno));
    }

    ~XfsImage()
    {
        if (mounted)
            umount(mnt().c_str());
        if (!loop.empty())
            run_program(find_tool("losetup"), {"-d", loop});
    }

    XfsImage(const XfsImage &) = delete;
    XfsImage &operator=(const XfsImage &) = delete;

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
        mounted = mount(loop.c_str(), mnt().c_str(), "xfs", 0, nullptr) == 0;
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

    // Stops the file system without writing anything it holds in memory,
    // then mounts it again, which replays its log as after a power loss.
    void crash()
    {
        RunResult r =
            run_program(find_tool("xfs_io"), {"-x", "-c", "shutdown", mnt()});
        ASSERT_EQ(0, r.status) << r.err;
        ASSERT_EQ(0, umount(mnt().c_str())) << strerror(errno);
        mounted = false;
        ASSERT_TRUE(mount_image()) << strerror(errno);
    }
};

#define SKIP_WITHOUT_IMAGE(image)                                              \
    do {                                                                       \
        if (!(image).why_not.empty())                                          \
            GTEST_SKIP() << (image).why_not;                                   \
    } while (0)

constexpr int file_count = 200;

// File I of the set TAG: 64 KiB that differ from every other file's.
static std::string content_of(const std::string &tag, int i)
{
    std::string line = tag + " " + std::to_string(i) + "\n";
    std::string content;
    while (content.size() < 65536)
        content += line;
    content.resize(65536);
    return content;
}

// Makes the sources DIR/TAG/f0... and returns their names.
static std::vector<std::string> make_set(const TempDir &dir,
                                         const std::string &tag)
{
    std::vector<std::string> names;
    mkdir((dir / tag).c_str(), 0755);
    for (int i = 0; i < file_count; i++) {
        names.push_back(dir / tag + "/f" + std::to_string(i));
        write_file(names.back(), content_of(tag, i));
    }
    return names;
}

// Which file of the sets PATH holds, as file I: "old", "new", "missing",
// or how many bytes of neither.
static std::string which_file(const std::string &path, int i)
{
    if (!exists(path))
        return "missing";
    std::string content = read_file(path);
    for (const char *tag : {"old", "new"})
        if (content == content_of(tag, i))
            return tag;
    return std::to_string(content.size()) + " bytes of neither";
}

static RunResult install_set(const TempDir &dir, std::vector<std::string> args,
                             const std::vector<std::string> &sources,
                             const std::string &target)
{
    args.insert(args.end(), sources.begin(), sources.end());
    args.push_back(target);
    return run_install(dir, args);
}

TEST(InstallCrash, ReplacedFilesAreOldOrNew)
{
    SKIP_UNLESS_ROOT("to mount a file system image");
    XfsImage image;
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

TEST(InstallCrash, FullDurabilityKeepsEverythingOnceInstallExits)
{
    SKIP_UNLESS_ROOT("to mount a file system image");
    XfsImage image;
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
