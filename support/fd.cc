// Descriptors that never take the place of standard input, output or error.
#include "support/fd.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

// fd_above_stdio for FD, one of 0, 1 and 2: apart, so that the common
// case, a descriptor above them, costs a comparison and no more.
[[gnu::noinline]] static int move_above_stdio(int fd)
{
    // The copy must not reach a child program that the original would not.
    int flags = fcntl(fd, F_GETFD);
    int command =
        flags >= 0 && (flags & FD_CLOEXEC) != 0 ? F_DUPFD_CLOEXEC : F_DUPFD;
    int duplicate = fcntl(fd, command, 3);
    int saved_errno = errno;
    close(fd);
    errno = saved_errno;
    return duplicate;
}

int fd_above_stdio(int fd)
{
    return fd < 0 || fd > 2 ? fd : move_above_stdio(fd);
}

int open_above_stdio(const char *name, int flags, unsigned int mode)
{
    int fd;
    do
        fd = (flags & O_CREAT) != 0 ? open(name, flags, mode)
                                    : open(name, flags);
    while (fd < 0 && errno == EINTR);
    return fd_above_stdio(fd);
}

int openat_retrying(int dir_fd, const char *name, int flags, unsigned int mode)
{
    int fd;
    do
        fd = openat(dir_fd, name, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int close_fd(int fd)
{
    return close(fd) != 0 && errno != EINTR ? -1 : 0;
}

ProcFdName proc_fd_name(int fd)
{
    ProcFdName name;
    snprintf(name.text, sizeof name.text, "/proc/self/fd/%d", fd);
    return name;
}

bool same_file_identity(const struct stat *a, const struct stat *b)
{
    return a->st_ino == b->st_ino && a->st_dev == b->st_dev;
}

ssize_t write_retrying(int fd, const void *buffer, size_t count)
{
    ssize_t n;
    do
        n = write(fd, buffer, count);
    while (n < 0 && errno == EINTR);
    return n;
}

size_t write_all(int fd, const void *buffer, size_t count)
{
    const char *p = static_cast<const char *>(buffer);
    size_t done = 0;
    while (done < count) {
        ssize_t n = write_retrying(fd, p + done, count - done);
        if (n < 0)
            break;
        if (n == 0) {
            errno = ENOSPC;
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}
