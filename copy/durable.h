// Putting copies, and the directories that name them, on stable storage
// before a crash could show their names without their contents, and the
// batch of finished copies that share one flush.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "backup/backup_name.h"

struct CopyJob;
struct CopyPool;
struct CopyOptions;
struct StagedCopy;
struct WaitingCopy;

// What a run flushes before it names a copy.
enum SyncMode : uint32_t {
    SYNC_NONE = 1,     // nothing: for trees thrown away after a crash
    SYNC_REPLACED = 2, // a copy about to take the name of an existing file
    SYNC_ALL = 3,      // every copy, and at the end the changed directories
};

// One file system whose directories this run changed: a directory of it
// held open, since flushing needs a descriptor that can be read.
struct ChangedFileSystem {
    dev_t device;
    int fd;
    char *name;
};

// A file by its identity.
struct FileKey {
    dev_t device;
    ino_t inode; // 0: none
};

// The finished copies that wait to be flushed together and then named in
// the order they were made.
struct CopyBatch {
    WaitingCopy *waiting; // capacity entries, grown as copies come
    size_t capacity;
    size_t count;
    // The files the waiting copies replace, for a look at each later
    // source that costs the same however many wait: open addressing over
    // twice as many slots as may wait, made when the first copy waits.
    FileKey *replaced;
    size_t descriptors;  // how many the waiting copies hold
    size_t room;         // how many descriptors they may hold, once counted
    bool room_counted;   // the descriptors left have been counted
    uint64_t free_bytes; // free space when the batch began to grow, or 0
    uint64_t held_bytes; // the data of the copies made since then
    bool failed;         // a copy published since the last look failed
    bool publishing;     // publication is under way: barriers wait
    // The last publication replaced files: their renames are committed
    // before more data is written, so that blocks the old files freed are
    // not written with new data while a crash could still bring those
    // files back.
    bool commit_due;
    int commit_fd; // a file on their file system to commit through, or -1
    // The copy being made whose -v line is owed: printed after the lines
    // and messages of the waiting copies, before any other message.
    StagedCopy *current;
};

// A run of the copy engine: what one invocation's copies share, owned by
// the caller for the whole run and passed to every step.
struct CopyRun {
    const CopyOptions *options;
    CopyBatch batch;
    ChangedFileSystem *changed; // file systems to flush at the end
    size_t changed_count;
    bool sync_everything;    // too few descriptors to hold: flush them all
    BackupListing backups;   // the numbered backups of the last directory
    CopyPool *pool;          // the workers that copy ahead, or null
    size_t pool_descriptors; // the most they hold at once
};

// How many more descriptors this process may open beside those it holds
// and those one copy and its publication need; 0 when the system does
// not tell.
size_t spare_descriptors();

// A run under OPTIONS, which must outlive it and pass valid_options (a
// bad record stops the process), with nothing waiting.
void start_copy_run(CopyRun *run, const CopyOptions *options);

// Publishes what waits and flushes what the run changed under SYNC_ALL;
// releases the run. False when a copy published here or a flush failed
// (each reported).
bool end_copy_run(CopyRun *run);

// Whether the finished copy STAGED is to take the name of an existing
// entry: a file stands there (or stood there until the backup moved it),
// or a symbolic link that leads nowhere.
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
// that end_copy_run puts them on disk; NAME, copied, is told if that
// fails. Returns 0, or -1 with errno set when FD cannot be examined or
// kept open for the flush.
int note_changed_directory(CopyRun *run, int fd, const char *name);

// Before a copy of SIZE bytes is written: commits the renames of the last
// publication where they freed blocks, and publishes the waiting copies
// when the data they hold with this one could fill the file system where
// a copy at a time would not.
void make_room_for_copy(CopyRun *run, int dir_fd, off_t size);

// Gives the finished copy STAGED its name as finish_copy does, flushed
// first when the mode asks. A copy that may wait (no name or moved backup
// yet, no line to print, the directory of the copies before it) joins the
// batch and is named at the next barrier; STAGED then belongs to the
// batch. False after reporting this copy's failure; failures of copies
// that waited are reported when they are published, and told by
// publish_waiting_copies.
bool publish_durably(CopyRun *run, StagedCopy *staged);

// The barrier before the copy JOB: publishes the waiting copies when its
// destination may be one of theirs (the same last component, where a
// written set or backups could tell), or a signal is held. Looks nothing
// up.
void publish_waiting_before(CopyRun *run, const CopyJob &job);

// The barrier once the source is open, SOURCE its status through the
// descriptor: publishes the waiting copies when it is not a regular file
// (reading it may wait for its writer) or is a file one of them replaces.
// True when it published: a source that was such a file is then to be
// opened again, as its name now leads to the copy.
bool publish_waiting_before_source(CopyRun *run, const struct stat *source);

// The barrier: flushes and publishes the copies that wait, reporting each
// failure, which publish_waiting_copies tells later. Does nothing while a
// publication is under way.
void publish_batch(CopyRun *run);

// Flushes and publishes the copies that wait, reporting each failure.
// Call before closing any directory descriptor given for them, and at the
// end. False when a copy published since the last call failed.
bool publish_waiting_copies(CopyRun *run);
