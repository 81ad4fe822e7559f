// Copying one file's bytes into a new file, with holes, and the descriptor
// and time-stamp helpers the copy uses.
#pragma once

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "copy/options.h"

// Access and modification times, nanoseconds included.
struct FileTimes {
    struct timespec access;
    struct timespec modification;
};

// Creates DESTINATION (which must not exist) with MODE and copies the bytes
// of SOURCE into it, seeking over all-zero blocks when the source is sparse,
// then gives it the source's times when OPTIONS asks. SOURCE_STATUS is the
// status the caller took of SOURCE before deciding to copy; a source that
// no longer matches it is skipped. Reports every failure; a destination
// created before a failure stays with whatever was written.
bool copy_file_data(const char *source, const char *destination,
                    const CopyOptions *options, mode_t mode,
                    const struct stat *source_status);

// One write of COUNT bytes of BUFFER to FD, issued again when a signal
// interrupts it. Returns the bytes written, or -1 with errno set.
ssize_t write_retrying(int fd, const void *buffer, size_t count);

// Writes COUNT bytes of BUFFER to FD and returns how many were written. A
// result below COUNT is a failure: errno is set by the failing write, or is
// ENOSPC when a write wrote nothing.
size_t write_all(int fd, const void *buffer, size_t count);

// Gives a file TIMES: through FD when it is not negative and that works,
// else through NAME (following a final symbolic link). Returns 0, or -1
// with errno set by the call on the name.
int set_file_times(int fd, const char *name, const FileTimes *times);

// set_file_times through NAME alone.
int set_file_times_by_name(const char *name, const FileTimes *times);
