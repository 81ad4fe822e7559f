// Putting copies, and the directories that name them, on stable storage
// before a crash could show their names without their contents.
#pragma once

#include <stdint.h>

struct CopyOptions;
struct StagedCopy;

// What a run flushes before it names a copy.
enum SyncMode : uint32_t {
    SYNC_NONE = 1,     // nothing: for trees thrown away after a crash
    SYNC_REPLACED = 2, // a copy about to take the name of an existing file
    SYNC_ALL = 3,      // every copy, and at the end the changed directories
};

// Whether the finished copy STAGED is to take the name of an existing
// file: one stands there, or stood there until the backup moved it.
bool replaces_file(const StagedCopy *staged);

// Whether a copy must be flushed before it takes its name under MODE;
// REPLACES as replaces_file tells.
bool flush_due(SyncMode mode, bool replaces);

// Starts writing FD's data to disk without waiting for it, so that the
// flush before naming finds most of the work done. Any failure is left
// for that flush to report.
void start_writeback(int fd);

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

// Gives the finished copy STAGED (see stage_copy) its name under OPTIONS
// as finish_copy does, flushed first when the mode asks. A copy that may
// wait, with no name and no backup yet, waits beside the copies before it
// for one flush of them all, unless the report lines would then come
// before the messages of those copies; until then STAGED belongs to the
// waiting list. Any other copy is published after the waiting ones, so
// the order stays that of the calls. False after reporting this copy's
// failure; failures of copies that waited are reported when they are
// published, and told by publish_waiting_copies.
bool publish_durably(StagedCopy *staged, CopyOptions *options);

// Publishes the waiting copies, if any, before a copy of SOURCE to
// DESTINATION could tell they wait: DESTINATION is one of theirs, or
// SOURCE is a file one of them replaces.
void publish_waiting_before(const char *source, const char *destination);

// Flushes and publishes the copies that wait, reporting each failure.
// Call before closing any directory descriptor given for them, and at the
// end. False when a copy published since the last call failed.
bool publish_waiting_copies();
