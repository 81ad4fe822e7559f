// The copy engine's entry: copying one source file to one destination name.
#include "copy/copy.h"

#include <assert.h>
#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "backup/backup_name.h"
#include "copy/created_set.h"
#include "copy/file_data.h"
#include "copy/same_file.h"
#include "paths/names.h"
#include "paths/resolve.h"
#include "support/alloc.h"
#include "support/diagnostics.h"
#include "support/fd.h"
#include "support/gettext.h"
#include "support/quote.h"

// Tries at moving a file aside or putting the new one in place before
// giving up on a name that others keep taking.
constexpr int backup_attempts = 100;

// Whether renaming the destination to BACKUP would replace the source:
// BACKUP is the source's file, or the link the source name is. Compared
// as files, since one file has many spellings. SOURCE is null for a file
// that took the destination's name meanwhile, which no source can be.
static bool backup_is_source(const char *source,
                             const struct stat *source_status,
                             const StagedCopy *staged, const char *backup)
{
    struct stat entry, source_entry;
    if (source == nullptr ||
        fstatat(staged->dir_fd, name_in_staging_dir(staged, backup), &entry,
                AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (same_file_identity(&entry, source_status))
        return true;
    return S_ISLNK(entry.st_mode) && lstat(source, &source_entry) == 0 &&
           same_file_identity(&entry, &source_entry);
}

// The backup name for the file now under the destination's name, and
// whether it is numbered; null after reporting that it is the source or
// that no numbered name fits.
static char *backup_name_for(const char *source,
                             const struct stat *source_status,
                             const StagedCopy *staged,
                             const CopyOptions *options, bool *numbered)
{
    const char *destination = staged->destination;
    char *name = backup_file_name(staged->backups, staged->dir_fd, destination,
                                  options->backup_type, numbered);
    if (name == nullptr) {
        diagnose(0, 0,
                 _("cannot backup %s: the next numbered backup name is too "
                   "long"),
                 quote_name(destination));
        return nullptr;
    }
    if (backup_is_source(source, source_status, staged, name)) {
        diagnose(0, 0, _("backing up %s would destroy source;  %s not copied"),
                 quote_name_n(0, destination), quote_name_n(1, source));
        free(name);
        return nullptr;
    }
    return name;
}

// Moves the existing destination aside as its backup, kept in STAGED
// (none when it vanished meanwhile). A numbered name is taken only while
// free, and a taken one gives way to the next number, so that no earlier
// backup is ever replaced, by a parallel run either. For a file that took
// a free name meanwhile, and where names cannot be exchanged. False after
// reporting a refusal or failure.
static bool make_backup(const char *source, const struct stat *source_status,
                        StagedCopy *staged, const CopyOptions *options)
{
    const char *destination = staged->destination;
    int saved = EEXIST;
    for (int attempt = 0; attempt < backup_attempts; attempt++) {
        bool numbered;
        char *name =
            backup_name_for(source, source_status, staged, options, &numbered);
        if (name == nullptr)
            return false;
        if (move_to_backup(staged, name, numbered) == 0) {
            if (numbered)
                note_backup_made(staged->backups, name);
            staged->keep_newcomer = true;
            return true;
        }
        saved = errno;
        if (numbered && saved == EEXIST)
            note_backup_taken(staged->backups, name);
        free(name);
        // Gone meanwhile: nothing left to keep, and the name is free.
        if (saved == ENOENT) {
            staged->destination_free = true;
            staged->keep_newcomer = true;
            return true;
        }
        if (!numbered || saved != EEXIST)
            break;
    }
    diagnose(0, saved, _("cannot backup %s"), quote_name(destination));
    return false;
}

// Chooses the backup name of the existing destination, which keeps its
// name until the new file is published. False after reporting.
static bool reserve_backup(const char *source, const struct stat *source_status,
                           StagedCopy *staged, const CopyOptions *options)
{
    staged->backup = backup_name_for(source, source_status, staged, options,
                                     &staged->backup_numbered);
    return staged->backup != nullptr;
}

// Examines the existing DESTINATION (status DEST) against the source and
// refuses what must not be replaced.
static bool may_replace(const char *source, const struct stat *source_status,
                        const char *destination, const struct stat *dest,
                        const HashTable *written, const CopyOptions *options)
{
    if (!same_file_allowed(source, source_status, destination, dest, options)) {
        diagnose(0, 0, _("%s and %s are the same file"),
                 quote_name_n(0, source), quote_name_n(1, destination));
        return false;
    }
    if (S_ISDIR(dest->st_mode)) {
        diagnose(0, 0, _("cannot overwrite directory %s with non-directory"),
                 quote_name(destination));
        return false;
    }
    // Numbered backups keep the first copy under its own backup name.
    if (options->backup_type != numbered_backups &&
        created_earlier(written, destination, dest)) {
        diagnose(0, 0, _("will not overwrite just-created %s with %s"),
                 quote_name_n(0, destination), quote_name_n(1, source));
        return false;
    }
    return true;
}

// The destination's status: KNOWN's when the caller gave one (all zero:
// none), else looked up. Returns 0, or -1 with errno set.
static int destination_status(const StagedCopy *staged,
                              const struct stat *known, struct stat *status)
{
    if (known == nullptr)
        return stat_destination(staged, status);
    if (known->st_mode == 0) {
        errno = ENOENT;
        return -1;
    }
    *status = *known;
    return 0;
}

// Checks the destination, if there is one, and moves it aside when a
// backup is asked for. Without a backup it stays until the new file is
// renamed over it. False after reporting.
static bool prepare_destination(const char *source,
                                const struct stat *source_status,
                                const struct stat *known, StagedCopy *staged,
                                const CopyOptions *options)
{
    const char *destination = staged->destination;
    struct stat dest;
    if (destination_status(staged, known, &dest) != 0) {
        if (errno != ENOENT) {
            diagnose(0, errno, _("cannot stat %s"), quote_name(destination));
            return false;
        }
        // Absent, or a dangling symbolic link, which the new file replaces
        // as it replaces a file: flushed first where replacements are.
        staged->destination_free = true;
        struct stat link;
        // Looked at only where it changes what is done.
        staged->name_taken = (options->sync_mode == SYNC_REPLACED ||
                              options->backup_type != BACKUP_NONE) &&
                             fstatat(staged->dir_fd, staged->last, &link,
                                     AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISLNK(link.st_mode);
        staged->keep_newcomer =
            options->backup_type != BACKUP_NONE && !staged->name_taken;
        return true;
    }
    if (!may_replace(source, source_status, destination, &dest, staged->written,
                     options))
        return false;
    staged->replaced_device = dest.st_dev;
    staged->replaced_inode = dest.st_ino;
    return options->backup_type == BACKUP_NONE ||
           reserve_backup(source, source_status, staged, options);
}

// The -v line of a copy of SOURCE to DESTINATION, with BACKUP when the
// old file is to be kept; the caller frees it.
static char *format_report(const char *source, const char *destination,
                           const char *backup)
{
    const char *from = quote_name_n(0, source);
    const char *to = quote_name_n(1, destination);
    const char *kept = backup != nullptr ? quote_name_n(2, backup) : nullptr;
    const char *kept_format = _(" (backup: %s)");
    int head = snprintf(nullptr, 0, "%s -> %s", from, to);
    int tail = kept != nullptr ? snprintf(nullptr, 0, kept_format, kept) : 0;
    if (head < 0 || tail < 0)
        memory_exhausted();
    size_t size = static_cast<size_t>(head) + static_cast<size_t>(tail) + 2;
    char *line = static_cast<char *>(alloc_or_die(size));
    size_t at = static_cast<size_t>(snprintf(line, size, "%s -> %s", from, to));
    if (kept != nullptr)
        at += static_cast<size_t>(
            snprintf(line + at, size - at, kept_format, kept));
    memcpy(line + at, "\n", 2);
    return line;
}

// Owes the -v line of STAGED: printed at once, before the data is copied,
// when no copy waits; else when the copy is published or given up, or
// before any message meanwhile, so that the lines keep the operands'
// order and come before the messages of their copies.
static void report_copy(CopyRun *run, StagedCopy *staged, const char *source)
{
    staged->report = format_report(source, staged->destination, staged->backup);
    if (run->batch.count == 0)
        print_staged_report(staged);
    else
        run->batch.current = staged;
}

// Whether the destination may be looked at only when linking the copy
// finds its name taken. Nothing printed before the copy then depends on
// it: no report line, no backup; no name of the run can be written twice,
// and a regular source is read without waiting on anyone.
static bool lookup_may_wait(const CopyJob &job, const CopyOptions *options,
                            const struct stat *source_status)
{
    return options->backup_type == BACKUP_NONE && !options->report_copies &&
           job.written == nullptr && S_ISREG(source_status->st_mode);
}

// Reports ERRNUM, met while creating or linking a copy whose destination
// was not looked at, after the look that was put off: its refusals come
// first, as they would have before the copy. Returns false.
static bool report_after_lookup(StagedCopy *staged, const CopyOptions *options,
                                int errnum)
{
    if (prepare_destination(staged->source, staged->source_status, nullptr,
                            staged, options))
        diagnose(0, errnum, _("cannot create regular file %s"),
                 quote_name(staged->destination));
    return false;
}

// Creates the new file ahead of the copy when the destination was not
// looked at. False after reporting.
static bool create_before_lookup(StagedCopy *staged, const CopyOptions *options)
{
    return staged->fd >= 0 ||
           create_staged_file(staged, options->fixed_mode) >= 0 ||
           report_after_lookup(staged, options, errno);
}

// The source of AHEAD, opened ahead of its turn, in *OPENED, where it
// is still the file its name leads to; else AHEAD is given up. Returns 1
// when taken, 0 when there is none.
static int take_opened_ahead(CopyRun *run, PrefetchedCopy *ahead,
                             OpenedSource *opened)
{
    if (ahead == nullptr || ahead->found == 0)
        return 0;
    if (source_displaced(run, ahead)) {
        drop_prefetched(run, ahead);
        return 0;
    }
    *opened = ahead->opened;
    ahead->opened.fd = -1;
    return 1;
}

// The data of the copy AHEAD made into STAGED's new file, which now
// holds it (STAGE_FILLED), with its status read where copy_file_data
// would have read it. False after reporting.
static bool take_filled_ahead(StagedCopy *staged)
{
    bool need_status = staged->written != nullptr ||
                       staged->backup != nullptr || !staged->destination_free;
    if (need_status && !staged->status_read) {
        if (fstat(staged->fd, &staged->status) != 0) {
            diagnose(0, errno, _("cannot fstat %s"),
                     quote_name(staged->destination));
            return false;
        }
        staged->status_read = true;
    }
    mark_staged_filled(staged);
    return true;
}

// stage_copy, the destination known to be absent when DESTINATION_ABSENT.
// The source is opened into the caller's *OPENED, whose status a deferred
// look at the destination reads.
static bool copy_one(CopyRun *run, const CopyJob &job, bool destination_absent,
                     StagedCopy *staged, OpenedSource *opened)
{
    const CopyOptions *options = run->options;
    const char *source = job.source;
    const char *destination = job.destination;
    PrefetchedCopy *ahead = job.prefetched;
    publish_waiting_before(run, job);
    int found = take_opened_ahead(run, ahead, opened);
    if (found == 0) {
        ahead = nullptr;
        found = open_source_if_there(source, opened);
    }
    // Not there may be a link to a name a waiting copy is to take.
    if (found == 0 && run->batch.count > 0) {
        publish_batch(run);
        found = open_source_if_there(source, opened);
    }
    if (found == 0)
        diagnose(0, errno, _("cannot stat %s"), quote_name(source));
    if (found <= 0)
        return false;
    // A file a waiting copy replaces is the copy once that is published.
    if (publish_waiting_before_source(run, &opened->status) &&
        S_ISREG(opened->status.st_mode)) {
        close_source(opened);
        if (ahead != nullptr)
            drop_prefetched(run, ahead);
        ahead = nullptr;
        if (!open_source(source, opened))
            return false;
    }
    const struct stat *source_status = &opened->status;
    if (S_ISDIR(source_status->st_mode)) {
        diagnose(0, 0, _("omitting directory %s"), quote_name(source));
        close_source(opened);
        return false;
    }
    start_staging(staged, destination, job.last, job.dir_fd, job.private_dir);
    staged->written = job.written;
    staged->backups = &run->backups;
    staged->pool = run->pool;
    bool filled_ahead = ahead != nullptr && ahead->filled;
    if (ahead != nullptr && ahead->fd >= 0) {
        adopt_staged_file(staged, ahead->fd, ahead->mode_final,
                          ahead->status_read ? &ahead->status : nullptr);
        ahead->fd = -1;
    }
    staged->unnamed_final = job.unnamed_final;
    staged->final_mode = job.final_mode;
    staged->inherited_acl = job.inherited_acl;
    staged->destination_free = destination_absent;
    // With backups, every file that the new one displaces is kept: one
    // that takes the name after it was found free is backed up too.
    staged->keep_newcomer =
        destination_absent && options->backup_type != BACKUP_NONE;
    bool refused = staged->refused.name != nullptr;
    if (refused)
        report_refused_link(destination, &staged->refused);
    if (!refused)
        make_room_for_copy(run, staged->dir_fd, source_status->st_size);
    if (!refused && !filled_ahead)
        make_room_beside_pool(run, source_status->st_size);
    // Where every copy is flushed before it takes its name, the name is
    // not to be taken before the flush.
    bool deferred = !refused && !destination_absent && job.defer_lookup &&
                    options->sync_mode != SYNC_ALL && job.known == nullptr &&
                    !job.private_dir && (opened->fd >= 0 || filled_ahead) &&
                    lookup_may_wait(job, options, source_status);
    if (deferred) {
        // The link finds out whether the name is free, in the one call
        // that needs the name anyway.
        staged->check_deferred = true;
        staged->destination_free = true;
        staged->source = source;
        staged->source_status = source_status;
    }
    if (refused || (deferred && !create_before_lookup(staged, options)) ||
        (!deferred && !destination_absent &&
         !prepare_destination(source, source_status, job.known, staged,
                              options))) {
        close_source(opened);
        discard_staged(staged, false);
        return false;
    }
    if (options->report_copies)
        report_copy(run, staged, source);
    if (filled_ahead) {
        if (!take_filled_ahead(staged)) {
            discard_staged(staged, options->report_copies);
            return false;
        }
        return true;
    }
    if (!copy_file_data(source, opened, options, options->fixed_mode, staged)) {
        discard_staged(staged, options->report_copies);
        return false;
    }
    return true;
}

bool copy(const char *source, const char *destination, bool destination_absent,
          CopyOptions *options, bool *copied_into_self, bool *rename_succeeded)
{
    // Moves are never made, so there is nothing to tell through it.
    static_cast<void>(rename_succeeded);
    valid_options(options);
    *copied_into_self = false;
    CopyRun run;
    start_copy_run(&run, options);
    CopyJob job = {
        .source = source,
        .destination = destination,
        .last = last_component(destination),
        .dir_fd = -1,
        .known = nullptr,
        .private_dir = false,
        .defer_lookup = false,
        .written = options->created_files,
        .unnamed_final = options->unnamed_final,
        .final_mode = options->final_mode,
        .inherited_acl = ACL_UNDECIDED,
        .prefetched = nullptr,
    };
    StagedCopy staged;
    OpenedSource opened;
    bool ok = copy_one(&run, job, destination_absent, &staged, &opened) &&
              finish_copy(&staged, options);
    run.batch.current = nullptr;
    ok = end_copy_run(&run) && ok;
    // A call stands alone: nothing of it is left for a later one.
    end_staging_run();
    return ok;
}

bool stage_copy(CopyRun *run, const CopyJob &job, StagedCopy *staged,
                OpenedSource *source)
{
    return copy_one(run, job, false, staged, source);
}

int place_if_free(StagedCopy *staged, const CopyOptions *options)
{
    if (!staged->check_deferred)
        return 0;
    staged->check_deferred = false;
    int placed = try_link_in_place(staged, options->report_copies);
    if (placed != 0)
        return placed;
    int link_errno = errno;
    staged->destination_free = false;
    if (link_errno != EEXIST) {
        report_after_lookup(staged, options, link_errno);
        discard_staged(staged, options->report_copies);
        return -1;
    }
    // Taken: what stands there is judged now, as it would have been
    // before the copy.
    if (!prepare_destination(staged->source, staged->source_status, nullptr,
                             staged, options)) {
        discard_staged(staged, options->report_copies);
        return -1;
    }
    // A copy that replaces a file has its status, as one that was looked
    // at before: it may be published once the set of written destinations
    // is back, which records it.
    if (!staged->status_read) {
        if (fstat(staged->fd, &staged->status) != 0) {
            diagnose(0, errno, _("cannot fstat %s"),
                     quote_name(staged->destination));
            discard_staged(staged, options->report_copies);
            return -1;
        }
        staged->status_read = true;
    }
    return 0;
}

// What publish_over_backup did.
enum OverBackup {
    OVER_FAILED = -1,   // reported, and the copy undone
    OVER_NAME_FREE = 0, // the name is free: the copy is to take it
    OVER_DONE = 1,      // the copy is in place, the old file its backup
    OVER_MOVED = 2,     // names cannot be linked or exchanged here: the
                        // old file was moved to its backup first
};

// Puts the staged copy in place with the file it displaces under the
// reserved backup name; a taken numbered name gives way to the next.
static OverBackup publish_over_backup(StagedCopy *staged,
                                      const CopyOptions *options)
{
    // The copy ends with the publication: the name is held here for that.
    char *name = staged->backup;
    staged->backup = nullptr;
    for (int attempt = 0; attempt < backup_attempts; attempt++) {
        bool numbered = staged->backup_numbered;
        BackupSwap swap =
            publish_with_backup(staged, name, numbered, options->report_copies);
        if (swap == SWAP_DONE && numbered)
            note_backup_made(staged->backups, name);
        if (swap == SWAP_DONE || swap == SWAP_FAILED) {
            free(name);
            return swap == SWAP_DONE ? OVER_DONE : OVER_FAILED;
        }
        if (swap != SWAP_BACKUP_TAKEN) {
            free(name);
            // Gone meanwhile, the name is free; or the names cannot be
            // linked or swapped, and the old file is moved aside first.
            staged->keep_newcomer = true;
            staged->destination_free = true;
            if (swap == SWAP_NAME_FREE)
                return OVER_NAME_FREE;
            if (!make_backup(nullptr, nullptr, staged, options)) {
                discard_staged(staged, options->report_copies);
                return OVER_FAILED;
            }
            return OVER_MOVED;
        }
        note_backup_taken(staged->backups, name);
        free(name);
        name = backup_name_for(nullptr, nullptr, staged, options,
                               &staged->backup_numbered);
        if (name == nullptr) {
            discard_staged(staged, options->report_copies);
            return OVER_FAILED;
        }
    }
    free(name);
    diagnose(0, EEXIST, _("cannot backup %s"), quote_name(staged->destination));
    discard_staged(staged, options->report_copies);
    return OVER_FAILED;
}

// Puts the staged copy in place; with backups only under a free name,
// backing up, in turn, whatever took the name meanwhile (a parallel run's
// file), so that the name is never without a file where names can be
// linked. False after reporting and undoing.
static bool publish(StagedCopy *staged, const CopyOptions *options)
{
    bool link_backups = true;
    for (int attempt = 0; attempt < backup_attempts; attempt++) {
        if (staged->backup != nullptr && !staged->backup_moved) {
            OverBackup over = publish_over_backup(staged, options);
            if (over == OVER_DONE || over == OVER_FAILED)
                return over == OVER_DONE;
            if (over == OVER_MOVED)
                link_backups = false;
        }
        if (!staged->keep_newcomer)
            return publish_staged(staged, options->report_copies);
        int placed = publish_staged_if_free(staged, options->report_copies);
        if (placed != 0)
            return placed > 0;
        if (link_backups) {
            staged->destination_free = false;
            staged->backup = backup_name_for(nullptr, nullptr, staged, options,
                                             &staged->backup_numbered);
            if (staged->backup == nullptr) {
                discard_staged(staged, options->report_copies);
                return false;
            }
            continue;
        }
        if (!make_backup(nullptr, nullptr, staged, options)) {
            discard_staged(staged, options->report_copies);
            return false;
        }
    }
    diagnose(0, EEXIST, _("cannot create regular file %s"),
             quote_name(staged->destination));
    discard_staged(staged, options->report_copies);
    return false;
}

bool finish_copy(StagedCopy *staged, const CopyOptions *options)
{
    // Only place_if_free knows what to do with a name that was never
    // looked at.
    assert(!staged->check_deferred);
    // The copy read its status for the set: it was there from the start.
    assert(staged->written == nullptr || staged->status_read);
    print_staged_report(staged);
    // Published, the copy's names are gone from it: what the set keeps
    // is read first.
    HashTable *written = staged->written;
    const char *destination = staged->destination;
    struct stat status = staged->status;
    CopyPool *pool = staged->pool;
    dev_t replaced_device = staged->replaced_device;
    ino_t replaced_inode = staged->replaced_inode;
    if (!publish(staged, options))
        return false;
    note_created_file(written, destination, &status);
    if (pool != nullptr && replaced_inode != 0)
        note_displaced(pool, replaced_device, replaced_inode);
    return true;
}

void abandon_copy(StagedCopy *staged, const CopyOptions *options)
{
    discard_staged(staged, options->report_copies);
}
