// A copy made as a new file beside its destination, unnamed or under a
// temporary name, that takes the destination's name only when complete,
// and the undoing of a copy in progress after a failure or a fatal signal.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "backup/backup_name.h"
#include "copy/options.h"
#include "hash/hash.h"
#include "paths/resolve.h"
#include "support/inherited_acl.h"

struct CopyPool;

// The life of a staged copy, checked on every step; a step taken in the
// wrong state is a bug and stops the process:
//
//   start_staging                      -> STAGE_CREATED
//   create_staged_file, move_to_backup,
//   close/reopen_staged_file           (CREATED or FILLED, state kept)
//   mark_staged_filled                 CREATED -> FILLED (the data is in)
//   mark_staged_waiting                FILLED -> WAITING (in a batch)
//   publish_staged, publish_staged_if_free, try_link_in_place,
//   publish_with_backup                FILLED or WAITING -> PUBLISHED
//   discard_staged                     any but PUBLISHED -> DISCARDED
//
// A step that fails after reporting discards the copy itself (the state
// then DISCARDED); one that finds a name taken leaves the state as it
// was, for the caller to try again. Only this module changes a staged
// copy's names and state; the copy engine fills in what it found out
// about the destination (destination_free, keep_newcomer, name_taken,
// backup_numbered, check_deferred, the source fields).
enum StageState : uint32_t {
    STAGE_CREATED = 1,
    STAGE_FILLED = 2,
    STAGE_WAITING = 4,
    STAGE_PUBLISHED = 8,
    STAGE_DISCARDED = 16,
};

// The room for a temporary name of a staged copy.
constexpr size_t staged_name_size = 20;

// One copy in progress, with everything its publication needs: it may
// wait in a batch while later operands are copied, so nothing of it may
// live in a record that changes between operands, and it is moved as a
// value: no pointer into it is kept anywhere.
struct StagedCopy {
    StageState state;
    const char *destination; // as the caller named it, for messages
    int dir_fd;              // its directory; AT_FDCWD for a bare name
    bool own_dir_fd;         // opened by start_staging, closed at the end
    int dir_error;           // why the directory could not be opened, or 0
    RefusedLink refused;     // the link its name led to and was refused
    const char *last;        // the destination's name relative to dir_fd
    bool destination_free;   // nothing stood under that name when last seen
    bool name_taken;         // a link leading nowhere stood there
    bool keep_newcomer;      // publish only while the name is free
    bool private_dir;        // make the file in a private directory
    int private_fd;          // that directory once made, else -1
    char *backup;            // the old destination's backup name, or null
    bool backup_moved;       // the old file went there: undoing puts it back
    bool backup_numbered;    // that name is numbered: taken only while free
    BackupListing *backups;  // the run's listing of numbered backups
    int fd;                  // the new file, or -1
    bool unnamed_final;      // an unnamed new file is made with final_mode
    mode_t final_mode;
    InheritedAcl inherited_acl; // what new files do with a default list
    bool mode_final;            // the new file was created with final_mode
    struct stat status;         // the new file's, read through fd
    bool status_read;           // status holds it: read only when needed
    bool status_final;          // read once the data and times were in: as
                       // installed where mode_final (nothing changes it)
    HashTable *written; // the set of written destinations it joins
    char *report;       // the -v line it still owes standard output
    int file_dir_fd;    // the directory holding the new file
    char file_name[staged_name_size];    // its temporary name there, or ""
    char private_name[staged_name_size]; // the private directory's, or ""
    int undo_slot;       // its entries for the signal undo, or -1
    bool check_deferred; // the destination is looked at only if its
                         // name turns out to be taken (see copy.h)
    const char *source;  // for that look: the source, as named,
    const struct stat *source_status; // and its status, the caller's
    // The file found under the destination's name, that the copy is to
    // take it from (replaced_inode 0: none), told to the pool that copies
    // ahead once the copy is published.
    dev_t replaced_device;
    ino_t replaced_inode;
    CopyPool *pool;
};

// Makes the fatal signals (hang-up, interrupt, quit, broken pipe,
// termination) undo the copies in progress, the waiting ones included,
// before they end the process; those ignored on entry stay ignored.
// Ignores SIGXFSZ, so that a write beyond the file-size limit fails with
// EFBIG and is reported.
void catch_fatal_signals();

// While copies wait to be published, a fatal signal is held instead of
// ending the process at once: release_fatal_signals, called once they are
// published, then undoes the copy in progress and ends the process as the
// signal would have. fatal_signal_held tells the copy to make way for that
// at the next operand, or in the middle of a long copy; a stripper that
// runs meanwhile is stopped, so that its wait ends.
void hold_fatal_signals();
void release_fatal_signals();
bool fatal_signal_held();

// Starts STAGED for DESTINATION, whose last component (as last_component
// finds it) starts at LAST, in STAGE_CREATED. DIR_FD is a descriptor of
// DESTINATION's directory that the caller holds and closes, or -1 to open
// DESTINATION's directory part here (following only trusted links; a refused
// one is kept in staged->refused, for the caller to report). When PRIVATE_DIR,
// the new file is made under a temporary name in a new directory of mode 0700
// inside it, so that a program can be given that plain name there; otherwise it
// is made without a name where the system allows, else the same way. Never
// fails: an unopenable directory is kept in dir_error for the steps below.
void start_staging(StagedCopy *staged, const char *destination,
                   const char *last, int dir_fd, bool private_dir);

// NAME, which starts with the destination's directory part as the caller
// spelled it, relative to staged->dir_fd.
const char *name_in_staging_dir(const StagedCopy *staged, const char *name);

// Status of the destination through its links: 0, or -1 with errno set
// (to dir_error when the directory could not be opened).
int stat_destination(const StagedCopy *staged, struct stat *status);

// Renames the existing destination to BACKUP, a name in the same
// directory; with NO_REPLACE only while BACKUP is free (EEXIST when
// taken). On success STAGED owns BACKUP (freeing the one it held), the
// destination counts as free, and 0 is returned; undoing puts the latest
// backup back. Else -1 with errno set, and BACKUP stays the caller's.
int move_to_backup(StagedCopy *staged, char *backup, bool no_replace);

// What publish_with_backup did.
enum BackupSwap {
    SWAP_FAILED = -1,      // reported, and the copy undone
    SWAP_NAME_FREE = 0,    // nothing stands under the destination's name
    SWAP_DONE = 1,         // the copy is in place, the old file the backup
    SWAP_BACKUP_TAKEN = 2, // BACKUP is taken (with NO_REPLACE)
    SWAP_UNSUPPORTED = 3,  // the file system cannot exchange two names
};

// Puts the new file under the destination's name and the file it
// displaces under BACKUP, a name in the same directory (with NO_REPLACE
// only while that is free): the old file gets BACKUP as a second name
// first, so that a crash at any point finds it under the destination's
// name or the backup's, and the new file then takes the destination's name
// in one exchange. A failure before that leaves the destination as it
// was. Reports a failure as "closing %s", "cannot create regular file %s"
// or "cannot backup %s"; every result but SWAP_DONE and SWAP_FAILED leaves
// the copy staged.
BackupSwap publish_with_backup(StagedCopy *staged, const char *backup,
                               bool no_replace, bool report_copies);

// Creates the new file with MODE, unnamed or exclusively under a fresh
// temporary name (retrying while the name is taken; file_name then points
// to it), and keeps its descriptor in staged->fd; an unnamed one with
// staged->final_mode when staged->unnamed_final asks for it. In another
// user's directory the file gets exactly that mode, without the access
// list inherited from the directory's default one (see
// support/inherited_acl.h). Returns that descriptor, or -1 with errno
// set; a file made before a later step failed stays in STAGED for
// discard_staged.
int create_staged_file(StagedCopy *staged, mode_t mode);

// Whether new files can be made without a name here. Asked once per
// process, on the thread that publishes, before create_unnamed_staged_file
// is called elsewhere.
bool unnamed_files_possible();

// For a worker thread, in STAGE_CREATED: creates the new file only
// without a name, as create_staged_file does where it can, touching
// nothing that a signal handler reads. Returns its descriptor, or -1 with
// errno set (EOPNOTSUPP or EISDIR: the system cannot); a file made before
// a later step failed stays in STAGED.
int create_unnamed_staged_file(StagedCopy *staged, mode_t mode);

// Gives STAGED, in STAGE_CREATED and without a file yet, the unnamed new
// file FD that create_unnamed_staged_file made for another staged copy
// of the same directory (MODE_FINAL as it found), and STATUS, when not
// null, as read once its data and times were in.
void adopt_staged_file(StagedCopy *staged, int fd, bool mode_final,
                       const struct stat *status);

// Closes staged->fd. Returns 0, or -1 with errno set by close.
int close_staged_file(StagedCopy *staged);

// Opens the new file again, read-only and without following a link, after
// a program may have replaced it, and reads its status. Returns 0, or -1
// with errno set; EPERM when it is not a regular file owned by this
// process's user.
int reopen_staged_file(StagedCopy *staged);

// The steps of the data copy and of the batch: CREATED -> FILLED once
// the new file holds everything, FILLED -> WAITING when it joins a batch.
void mark_staged_filled(StagedCopy *staged);
void mark_staged_waiting(StagedCopy *staged);

// Prints the line STAGED owes standard output, if any, and forgets it.
// Publishing or discarding a copy prints it first.
void print_staged_report(StagedCopy *staged);

// Records CHILD (0 for none) as a process working on the new file, which a
// fatal signal ends and reaps before the undoing.
void set_staged_child(pid_t child);

// Puts the new file under the destination's name: links an unnamed file
// there when the name is free, else gives it a temporary name, closes it
// and renames it over the destination. Reports a failure as "closing %s"
// or "cannot create regular file %s" naming the destination and undoes
// the copy as discard_staged does. The backup, if any, stays. True when
// the new file is in place. Only an unnamed file linked in place is
// closed afterwards: if that close fails it is reported and the copy is
// undone all the same, the backup put back or the new name removed.
bool publish_staged(StagedCopy *staged, bool report_copies);

// Links the unnamed new file under the destination's name if that name
// is free, as publish_staged does. Returns 1 when it is in place, 0 when
// it could not be linked (errno set; EEXIST: the name is taken; nothing
// reported or undone; also for a named new file, with EEXIST), -1 after a
// reported and undone failure to close it.
int try_link_in_place(StagedCopy *staged, bool report_copies);

// As publish_staged, but the new file takes the destination's name only
// while nothing stands under it. Returns 1 when the file is in place, 0
// when the name was taken meanwhile (nothing is reported or undone: the
// caller moves what took it aside and calls again), -1 after a reported
// and undone failure.
int publish_staged_if_free(StagedCopy *staged, bool report_copies);

// Commits to disk the renames made from the run's private directory (see
// end_staging_run), with one flush of its file system; nothing without
// one. Returns 0, or -1 with errno set by the flush.
int commit_staged_renames();

// Undoes what every staged copy not yet published or discarded has made
// (temporary names, private directories, moved backups), as a fatal
// signal would: for the exit handler, once the copies that could be
// published were. The copies are not to be used afterwards.
void undo_staged_copies();

// Removes the private directory this run keeps for the temporary names of
// files that replace existing ones, and closes its descriptors; a later
// copy makes a new one. Also done at exit.
void end_staging_run();

// Closes and removes the new file and its private directory and puts the
// backup back under the destination's name ("cannot un-backup %s" when
// that fails; with REPORT_COPIES the "(unbackup)" line when it works).
void discard_staged(StagedCopy *staged, bool report_copies);
