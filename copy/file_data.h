// Copying one file's bytes into a new file, with holes, and the write
// helpers the copy uses.
#pragma once

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "copy/options.h"
#include "copy/staging.h"

// Copies the bytes of SOURCE into a new file that create_staged_file
// makes for STAGED with MODE, seeking over all-zero blocks when the source
// is sparse, then gives it the source's times when OPTIONS asks. Messages
// name the new file staged->destination. SOURCE_STATUS is the status the
// caller took of SOURCE before deciding to copy; a source that no longer
// matches it is skipped. Reports every failure. The new file, once made,
// stays open in STAGED (its status in staged->status) for the caller to
// publish or discard, after a failure too.
bool copy_file_data(const char *source, const CopyOptions *options, mode_t mode,
                    const struct stat *source_status, StagedCopy *staged);

// One write of COUNT bytes of BUFFER to FD, issued again when a signal
// interrupts it. Returns the bytes written, or -1 with errno set.
ssize_t write_retrying(int fd, const void *buffer, size_t count);

// Writes COUNT bytes of BUFFER to FD and returns how many were written. A
// result below COUNT is a failure: errno is set by the failing write, or is
// ENOSPC when a write wrote nothing.
size_t write_all(int fd, const void *buffer, size_t count);
