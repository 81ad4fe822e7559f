// Changing to a directory whose name may exceed the platform's limit.
#include "paths/chdir-long.h"

#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "paths/working_dir.h"
#include "support/fd.h"

// Opens the directory PIECE relative to CURSOR, reading it if allowed.
// A search-only descriptor is enough to walk through and to enter, and is
// what a directory without read permission still grants; a write-only
// open would never open a directory at all.
static int open_dir_piece(int cursor, const char *piece)
{
    int fd = open_relative(cursor, piece, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        fd = open_relative(cursor, piece, O_PATH | O_DIRECTORY);
    return fd;
}

// Releases a walk's cursor: closes CURSOR when it is a real descriptor.
static void cdb_free(int cursor)
{
    if (cursor >= 0) {
        [[maybe_unused]] int close_fail = close(cursor);
        // The diagnostic quotes the expression as it is written here.
        // clang-format off
        assert(! close_fail);
        // clang-format on
    }
}

// Replaces *CURSOR by the descriptor of the directory PIECE, which ends at
// END, below it; the byte at END is put back afterwards.
static int step_down(int *cursor, char *piece, char *end)
{
    char saved = *end;
    *end = '\0';
    int fd = open_dir_piece(*cursor, piece);
    *end = saved;
    if (fd < 0)
        return -1;
    cdb_free(*cursor);
    *cursor = fd;
    return 0;
}

static char *skip_slashes(char *p)
{
    while (*p == '/')
        p++;
    return p;
}

// Opens where the walk of the absolute or relative name DIR starts and
// returns the first byte after it; null with errno set on failure.
static char *start_walk(char *dir, int *cursor)
{
    if (dir[0] != '/')
        return dir;
    if (dir[1] == '/' && dir[2] != '/') {
        // Exactly two slashes may name something other than the root, so
        // they stay together with the component after them.
        char *slash = dir[2] == '\0' ? nullptr : strchr(dir + 3, '/');
        if (slash == nullptr) {
            errno = ENAMETOOLONG;
            return nullptr;
        }
        if (step_down(cursor, dir, slash) != 0)
            return nullptr;
        return skip_slashes(slash + 1);
    }
    char root[] = "/";
    if (step_down(cursor, root, root + 1) != 0)
        return nullptr;
    return skip_slashes(dir);
}

int chdir_long(char *dir)
{
    int cursor = AT_FDCWD;
    int saved_errno;
    if (chdir(dir) == 0)
        return 0;
    if (errno != ENAMETOOLONG)
        return -1;

    {
        size_t len = strlen(dir);
        char *dir_end = dir + len;
        assert(0 < len);
        assert(4096 <= len);

        dir = start_walk(dir, &cursor);
        if (dir == nullptr)
            goto fail;
        assert(*dir != '/');
        assert(dir <= dir_end);

        // Every piece handed to one open stays below the platform's limit
        // of 4096 bytes, so it ends at the last slash within that window.
        while (4096 <= dir_end - dir) {
            char *slash = static_cast<char *>(memrchr(dir, '/', 4096));
            if (slash == nullptr) {
                errno = ENAMETOOLONG;
                goto fail;
            }
            assert(slash - dir < 4096);
            if (step_down(&cursor, dir, slash) != 0)
                goto fail;
            dir = skip_slashes(slash + 1);
        }
        if (dir < dir_end && step_down(&cursor, dir, dir_end) != 0)
            goto fail;
        if (fchdir(cursor) != 0)
            goto fail;
    }
    cdb_free(cursor);
    return 0;

fail:
    saved_errno = errno;
    cdb_free(cursor);
    errno = saved_errno;
    return -1;
}

int open_relative(int dir_fd, const char *name, int flags)
{
    if (dir_fd == AT_FDCWD || name[0] == '/')
        return open_above_stdio(name, flags, 0);

    SavedDir saved;
    if (save_working_dir(&saved) != 0)
        report_cwd_save_failure(errno);
    if (fchdir(dir_fd) != 0) {
        int saved_errno = errno;
        free_saved_dir(&saved);
        errno = saved_errno;
        return -1;
    }
    int fd = open_above_stdio(name, flags, 0);
    int open_errno = errno;
    if (restore_working_dir(&saved) != 0)
        report_cwd_restore_failure(errno);
    free_saved_dir(&saved);
    errno = open_errno;
    return fd;
}
