// Copying one file's bytes into a new file, with holes, and the write
// helpers the copy uses.
#pragma once

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "copy/options.h"
#include "copy/staging.h"

// A source opened for copying.
struct OpenedSource {
    int fd;             // open for reading, or -1 when that failed
    int open_error;     // why it failed, told when the data is to be read
    struct stat status; // read through the descriptor
};

// Opens SOURCE for reading, following a symbolic link on the way only
// when it is trusted for reading, and reads its status through the
// descriptor, into *OPENED. The open does not wait for a FIFO's writer.
// False after reporting what made even the status unavailable ("cannot
// stat %s", or the refused link); a source whose status could be read but
// which cannot be read itself is not refused here.
bool open_source(const char *source, OpenedSource *opened);

// Opens SOURCE with FLAGS as open_source finds it, following a link only
// when it is trusted for reading, and says nothing: for a look before the
// copy, which reports what this meets. Returns a descriptor, or -1 with
// errno set.
int open_source_quietly(const char *source, int flags);

// Gives FD the access and modification times of SOURCE_STATUS. Returns 0,
// or -1 with errno set by futimens.
int copy_times(int fd, const struct stat *source_status);

// As open_source, but a source that is not there (ENOENT) is not
// reported: returns 1 when opened, 0 when not there (errno set, nothing
// open), -1 after reporting another failure.
int open_source_if_there(const char *source, OpenedSource *opened);

// Closes the source OPENED, if it was opened.
void close_source(OpenedSource *opened);

// Copies the bytes of the source OPENED, named SOURCE, into a new file
// that create_staged_file makes for STAGED with MODE (unless staged->fd
// holds it already), seeking over all-zero blocks when the source is
// sparse, then gives it the source's times when OPTIONS asks. Messages
// name the new file staged->destination. Closes the source and reports
// every failure. The new file, once made, stays open in STAGED (its status
// in staged->status) for the caller to publish or discard, after a
// failure too; STAGED is FILLED after success.
bool copy_file_data(const char *source, OpenedSource *opened,
                    const CopyOptions *options, mode_t mode,
                    StagedCopy *staged);

// For a worker thread: copies the data of the regular source OPENED into
// staged->fd, a new file, and gives it the source's times when OPTIONS
// ask, as copy_file_data would, but says nothing and looks at no signal.
// staged->source names the source. False when anything failed: the copy
// is then to be made again where its failure can be reported.
bool fill_quietly(const OpenedSource *opened, StagedCopy *staged,
                  const CopyOptions *options);
