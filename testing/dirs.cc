// Test-only helpers for the working-directory and directory-creation tests.
#include "testing/dirs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "paths/working_dir.h"

// Moves tests into a scratch directory and back, builds deep trees and tells directories apart by
// device and inode. round_trip_by_name uses that identity to check a save and restore of the
// working directory. exit_with_verdict turns a text like the one it returns into an exit status.
void InTempDir::SetUp()
{
    // A descriptor leads TearDown back wherever the test has moved.
    home_fd = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(home_fd, 0);
    ASSERT_EQ(0, chmod(temp.path.c_str(), 0777));
    ASSERT_EQ(0, chdir(temp.path.c_str()));
    old_umask = umask(0);
}

void InTempDir::TearDown()
{
    umask(old_umask);
    EXPECT_EQ(0, fchdir(home_fd));
    close(home_fd);
}

DirId dir_id(const std::string &name)
{
    struct stat st;
    if (stat(name.c_str(), &st) != 0)
        return {0, 0};
    return {st.st_dev, st.st_ino};
}

DirId dir_id_of_fd(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return {0, 0};
    return {st.st_dev, st.st_ino};
}

DirId cwd_id()
{
    return dir_id(".");
}

// With "ab" and 4, one repeat gives "ab/ab", 5 bytes.
std::string chain_of(const std::string &component, size_t length)
{
    std::string name = component;
    while (name.size() < length)
        name += "/" + component;
    return name;
}

int make_tree(const std::string &base, const std::string &name)
{
    int fd = open(base.c_str(), O_PATH | O_DIRECTORY);
    // Goes down one component at a time, so no call gets the whole name, which may exceed
    // PATH_MAX. A component that already exists fails mkdirat, which ends in the throw.
    for (size_t start = 0; fd >= 0 && start < name.size();) {
        size_t end = std::min(name.find('/', start), name.size());
        std::string component = name.substr(start, end - start);
        int next = -1;
        if (mkdirat(fd, component.c_str(), 0755) == 0)
            next = openat(fd, component.c_str(), O_PATH | O_DIRECTORY);
        close(fd);
        fd = next;
        start = end + 1;
    }
    if (fd < 0)
        throw std::runtime_error("cannot build a tree below " + base);
    return fd;
}

// open returns the lowest free number, so equal results before and after a step show no leak below
// it.
int lowest_free_fd()
{
    int fd = open("/dev/null", O_RDONLY);
    close(fd);
    return fd;
}

std::string round_trip_by_name(DirId dir, size_t min_length)
{
    SavedDir saved;
    if (save_working_dir(&saved) != 0)
        return std::string("save failed: ") + strerror(errno);
    std::string name = saved.path != nullptr ? saved.path : "";
    if (saved.descriptor != -1 || name.empty())
        return "not recorded by name";
    // The directory is left only once the name has passed; going to "/" first exposes a restore
    // that does nothing.
    std::string verdict;
    if (name[0] != '/' || name.size() < min_length)
        verdict = "recorded as " + name.substr(0, 100);
    else if (chdir("/") != 0 || restore_working_dir(&saved) != 0)
        verdict = std::string("restore failed: ") + strerror(errno);
    else if (!(cwd_id() == dir))
        verdict = "restored elsewhere";
    free_saved_dir(&saved);
    return verdict;
}

void exit_with_verdict(const std::function<std::string()> &check,
                       bool as_nobody)
{
    if (as_nobody)
        become_nobody();
    std::string verdict = check();
    // _exit skips the exit handlers inherited from the test process.
    if (verdict.empty())
        _exit(0);
    fprintf(stderr, "%s\n", verdict.c_str());
    _exit(1);
}
