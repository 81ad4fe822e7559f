// Descriptors that never take the place of standard input, output or error.
#pragma once

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

// FD itself, unless it is 0, 1 or 2: then a duplicate at 3 or above, with
// FD closed. Returns -1 with errno from the duplication when that fails;
// -1 and other values pass through unchanged.
int fd_above_stdio(int fd);

// open(NAME, FLAGS[, MODE]) moved above the standard descriptors, issued
// again while a signal interrupts it. Returns the descriptor, or -1 with
// errno set by open or the duplication.
int open_above_stdio(const char *name, int flags, unsigned int mode);

// openat(DIR_FD, NAME, FLAGS[, MODE]), issued again while a signal
// interrupts it. Returns the descriptor, or -1 with errno set by openat.
int openat_retrying(int dir_fd, const char *name, int flags, unsigned int mode);

// Closes FD. Returns 0, or -1 with errno set by close. An interrupted close
// counts as done: the descriptor is released all the same, and closing it
// again could close a file opened meanwhile.
int close_fd(int fd);

// The name under /proc that stands for what FD holds, whatever its names
// are now: for descriptors opened for their path alone, which most calls
// refuse, and for an unnamed file.
struct ProcFdName {
    char text[32];
};
ProcFdName proc_fd_name(int fd);

// Whether A and B are the status of one file: the same inode on the same
// device, however it was named.
bool same_file_identity(const struct stat *a, const struct stat *b);

// One write of COUNT bytes of BUFFER to FD, issued again when a signal
// interrupts it. Returns the bytes written, or -1 with errno set.
ssize_t write_retrying(int fd, const void *buffer, size_t count);

// Writes COUNT bytes of BUFFER to FD and returns how many were written. A
// result below COUNT is a failure: errno is set by the failing write, or is
// ENOSPC when a write wrote nothing.
size_t write_all(int fd, const void *buffer, size_t count);
