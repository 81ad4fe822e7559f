// Putting copies, and the directories that name them, on stable storage
// before a crash could show their names without their contents.
#pragma once

#include <stdint.h>

// What a run flushes before it names a copy.
enum SyncMode : uint32_t {
    SYNC_NONE = 1,     // nothing: for trees thrown away after a crash
    SYNC_REPLACED = 2, // a copy about to take the name of an existing file
    SYNC_ALL = 3,      // every copy, and at the end the changed directories
};

// Starts writing FD's data to disk without waiting for it, so that the
// flush before naming finds most of the work done. Does nothing under
// SYNC_NONE; any failure is left for that flush to report.
void start_writeback(int fd, SyncMode mode);

// Whether a copy must be flushed before it takes its name under MODE:
// REPLACES tells that the name holds, or held until the backup moved it,
// an existing file.
bool flush_due(SyncMode mode, bool replaces);

// Waits until FD's data and attributes are on disk. Returns 0, or -1 with
// errno set by the flush.
int flush_file(int fd);

// Under SYNC_ALL, records that this run changed entries on the file
// system of FD (a file or directory; a directory's may be O_PATH), so
// that flush_changed_directories puts them on disk; NAME, copied, is told
// if that fails. Returns 0, or -1 with errno set when FD cannot be
// examined or kept open for the flush.
int note_changed_directory(int fd, const char *name, SyncMode mode);

// Flushes every file system that note_changed_directory recorded, after
// the last change of the run, and forgets them. Reports a failure as
// "writing %s" with the name given; true when all are on disk.
bool flush_changed_directories();
