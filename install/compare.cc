// Deciding whether an existing destination is already what installing
// would make it, so that it can be left alone.
#include "install/compare.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "copy/created_set.h"
#include "copy/file_data.h"
#include "paths/names.h"
#include "paths/resolve.h"
#include "support/alloc.h"
#include "support/fd.h"

// The owner and group of new files in DESTINATION's directory, as for
// wanted_attributes.
static bool find_new_file_ids(const char *destination, int dir_fd,
                              const InstallSettings &settings, NewFileIds *ids)
{
    ids->owner =
        settings.owner_uid == no_change ? geteuid() : settings.owner_uid;
    ids->group = settings.group_gid;
    if (settings.group_gid != no_change)
        return true;
    // A new file takes the group of a set-group-ID directory.
    struct stat st;
    if (dir_fd >= 0) {
        if (fstat(dir_fd, &st) != 0)
            return false;
    } else {
        char *directory = dir_name_of(destination);
        int result = stat(directory, &st);
        int saved = errno;
        free(directory);
        if (result != 0) {
            errno = saved;
            return false;
        }
    }
    ids->group = st.st_mode & S_ISGID ? st.st_gid : getegid();
    return true;
}

bool wanted_attributes(const char *destination, int dir_fd,
                       const InstallSettings &settings, bool keep_times,
                       const struct stat &source_status, NewFileIds *ids,
                       WantedAttributes *wanted)
{
    NewFileIds found = {};
    if (ids == nullptr)
        ids = &found;
    if (!ids->known) {
        if (!find_new_file_ids(destination, dir_fd, settings, ids))
            return false;
        ids->known = true;
    }
    *wanted = {.owner = ids->owner,
               .group = ids->group,
               .mode = settings.install_mode,
               .match_mtime = keep_times,
               .mtime = source_status.st_mtim};
    return true;
}

// Reads SIZE bytes at OFFSET of FD into BUFFER. Returns 1, 0 when the file
// ends first, -1 with errno set by pread.
static int read_block(int fd, char *buffer, size_t size, off_t offset)
{
    while (size > 0) {
        ssize_t n = pread(fd, buffer, size, offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            return 0;
        buffer += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return 1;
}

int same_content(int a, int b, off_t size)
{
    if (size <= 0)
        return 1;
    size_t block = static_cast<uintmax_t>(size) < compare_block_size
                       ? static_cast<size_t>(size)
                       : compare_block_size;
    char *buffer = static_cast<char *>(alloc_or_die(2 * block));
    int result = 1;
    for (off_t offset = 0; offset < size && result == 1;) {
        size_t n = static_cast<uintmax_t>(size - offset) < block
                       ? static_cast<size_t>(size - offset)
                       : block;
        result = read_block(a, buffer, n, offset);
        if (result == 1)
            result = read_block(b, buffer + block, n, offset);
        if (result == 1 && memcmp(buffer, buffer + block, n) != 0)
            result = 0;
        offset += static_cast<off_t>(n);
    }
    int saved = errno;
    free(buffer);
    errno = saved;
    return result;
}

bool attributes_match(const struct stat &dest, const WantedAttributes &wanted)
{
    if (dest.st_uid != wanted.owner || dest.st_gid != wanted.group ||
        (dest.st_mode & 07777) != wanted.mode)
        return false;
    return !wanted.match_mtime ||
           (dest.st_mtim.tv_sec == wanted.mtime.tv_sec &&
            dest.st_mtim.tv_nsec == wanted.mtime.tv_nsec);
}

// Everything but the bytes: checked first, since it costs no read.
static bool status_matches(const struct stat &dest,
                           const struct stat &fd_status,
                           const WantedAttributes &wanted)
{
    if (!S_ISREG(dest.st_mode) || dest.st_size != fd_status.st_size)
        return false;
    if (same_file_identity(&dest, &fd_status))
        return false;
    return attributes_match(dest, wanted);
}

bool descriptor_matches_destination(int fd, const struct stat &fd_status,
                                    int dir_fd, const char *name,
                                    const WantedAttributes &wanted,
                                    struct stat *dest_status)
{
    if (!S_ISREG(fd_status.st_mode))
        return false;
    // Opening a device can act on it (a tape rewinds when closed), so only
    // a name that looks right is opened at all.
    struct stat named;
    if (fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !status_matches(named, fd_status, wanted))
        return false;
    // No time of a file left alone may change, so reading it must not set
    // the access time. The flag needs the file's owner (or the right to
    // act as one); a file that refuses it has an owner this run would not
    // give it, or could not give it without failing.
    int dest_fd = fd_above_stdio(openat_retrying(
        dir_fd, name,
        O_RDONLY | O_NOFOLLOW | O_NOATIME | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
        0));
    if (dest_fd < 0)
        return false;
    struct stat dest;
    bool same = fstat(dest_fd, &dest) == 0 &&
                same_file_identity(&dest, &named) &&
                status_matches(dest, fd_status, wanted) &&
                same_content(fd, dest_fd, fd_status.st_size) == 1;
    close(dest_fd);
    if (same && dest_status != nullptr)
        *dest_status = dest;
    return same;
}

bool destination_already_right(const char *source, const char *destination,
                               int dir_fd, const InstallSettings &settings,
                               NewFileIds *ids, bool keep_times,
                               HashTable *written, struct stat *dest_status)
{
    // Non-blocking, so that a FIFO among the sources cannot hold the run.
    // A source behind a refused link is left to the copy, which says so.
    int fd = open_source_quietly(source, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat source_status;
    WantedAttributes wanted;
    bool same = fstat(fd, &source_status) == 0 &&
                wanted_attributes(destination, dir_fd, settings, keep_times,
                                  source_status, ids, &wanted) &&
                descriptor_matches_destination(fd, source_status, dir_fd,
                                               last_component(destination),
                                               wanted, dest_status);
    close(fd);
    // A second source of the same name is refused by the copy, as it
    // would be had the first one been copied.
    if (!same || created_earlier(written, destination, dest_status))
        return false;
    note_created_file(written, destination, dest_status);
    return true;
}
