// Putting copies, and the directories that name them, on stable storage
// before a crash could show their names without their contents, and the
// batch of finished copies that share one flush.
#include "copy/durable.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "copy/copy.h"
#include "support/alloc.h"
#include "support/diagnostics.h"
#include "support/fd.h"
#include "support/gettext.h"
#include "support/quote.h"

// A finished copy that waits for the flush it shares with the others.
struct WaitingCopy {
    StagedCopy staged;
    char *destination; // the name, which the caller may free meanwhile
};

// Enough copies that one flush costs little each, few enough that the
// descriptors they hold leave room for the rest of the run.
constexpr size_t max_waiting = 1024;
constexpr size_t replaced_slots = 2 * max_waiting;

// Where KEY's search starts among the replaced files' slots.
static size_t replaced_slot(const FileKey &key)
{
    uint64_t h = (static_cast<uint64_t>(key.inode) ^
                  static_cast<uint64_t>(key.device) << 32) *
                 0x9e3779b97f4a7c15u;
    return static_cast<size_t>(h >> 53) & (replaced_slots - 1);
}

// The slot holding KEY in BATCH's replaced files, or the free one where
// it would go.
static FileKey *find_replaced(const CopyBatch *batch, const FileKey &key)
{
    for (size_t i = replaced_slot(key);; i = (i + 1) & (replaced_slots - 1)) {
        FileKey *slot = &batch->replaced[i];
        if (slot->inode == 0 ||
            (slot->inode == key.inode && slot->device == key.device))
            return slot;
    }
}

// Descriptors one copy may need beside those the waiting copies hold: the
// source, the new file, its directory, the private directories, a backup
// listing, the metalog and a stripper's.
constexpr size_t descriptors_per_copy = 10;

// The number of descriptors this process holds, or SIZE_MAX when the
// system does not tell.
static size_t open_descriptors()
{
    int fd = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return SIZE_MAX;
    alignas(struct dirent64) char listing[4096];
    size_t count = 0;
    ssize_t got;
    while ((got = getdents64(fd, listing, sizeof listing)) > 0) {
        for (ssize_t at = 0; at < got;) {
            const auto *entry =
                reinterpret_cast<const struct dirent64 *>(listing + at);
            at += entry->d_reclen;
            if (entry->d_name[0] != '.')
                count++;
        }
    }
    close(fd);
    // The listing's own descriptor was counted too.
    return got < 0 ? SIZE_MAX : count - 1;
}

size_t spare_descriptors()
{
    struct rlimit limit;
    size_t in_use = open_descriptors();
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || in_use == SIZE_MAX)
        return 0;
    size_t ceiling =
        limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > SIZE_MAX / 2
            ? SIZE_MAX / 2
            : static_cast<size_t>(limit.rlim_cur);
    return ceiling > in_use + descriptors_per_copy
               ? ceiling - in_use - descriptors_per_copy
               : 0;
}

void start_copy_run(CopyRun *run, const CopyOptions *options)
{
    // Once here rather than for each copy: the options never change
    // during a run.
    valid_options(options);
    *run = {
        .options = options,
        .batch = {.waiting = nullptr,
                  .capacity = 0,
                  .count = 0,
                  .replaced = nullptr,
                  .descriptors = 0,
                  .room = 0,
                  .room_counted = false,
                  .free_bytes = 0,
                  .held_bytes = 0,
                  .failed = false,
                  .publishing = false,
                  .commit_due = false,
                  .commit_fd = -1,
                  .current = nullptr},
        .changed = nullptr,
        .changed_count = 0,
        .sync_everything = false,
        .backups = {},
        .pool = nullptr,
        .pool_descriptors = 0,
    };
}

bool replaces_file(const StagedCopy *staged)
{
    return staged->backup != nullptr || !staged->destination_free ||
           staged->name_taken;
}

bool flush_due(SyncMode mode, bool replaces)
{
    return mode == SYNC_ALL || (mode == SYNC_REPLACED && replaces);
}

void start_writeback(int fd)
{
    // Only a hint: where the system cannot start the writing early, the
    // flush does all of it.
    sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

int flush_file(int fd)
{
    // fdatasync could leave the mode and owner behind, and a crash would
    // then show the new contents with the temporary file's 0600 and root.
    return fsync(fd);
}

int note_changed_directory(CopyRun *run, int fd, const char *name)
{
    if (run->options->sync_mode != SYNC_ALL)
        return 0;
    struct stat status;
    if (fstat(fd, &status) != 0)
        return -1;
    for (size_t i = 0; i < run->changed_count; i++)
        if (run->changed[i].device == status.st_dev)
            return 0;
    // A descriptor held for the flush could be the one a later copy
    // lacks, where without --sync=all it would not: with few to spare the
    // end flushes every file system instead.
    if (run->sync_everything)
        return 0;
    if (spare_descriptors() == 0) {
        run->sync_everything = true;
        return 0;
    }
    // A flush needs a descriptor that is not O_PATH: "." reopens the same
    // directory without a name another user could swap.
    int held = S_ISDIR(status.st_mode)
                   ? fd_above_stdio(openat_retrying(
                         fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0))
                   : fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (held < 0)
        return -1;
    run->changed = static_cast<ChangedFileSystem *>(array_realloc_or_die(
        run->changed, run->changed_count + 1, sizeof *run->changed));
    run->changed[run->changed_count++] = {
        .device = status.st_dev,
        .fd = held,
        .name = strdup_or_die(name),
    };
    return 0;
}

// Flushes every file system that note_changed_directory recorded, after
// the last change of the run, and forgets them. True when all are on disk.
static bool flush_changed_directories(CopyRun *run)
{
    bool ok = true;
    if (run->sync_everything)
        sync();
    for (size_t i = 0; i < run->changed_count; i++) {
        // One flush of the whole file system covers every directory of it
        // that this run changed, made ones and their parents included,
        // however many there were.
        if (syncfs(run->changed[i].fd) != 0) {
            diagnose(0, errno, _("writing %s"),
                     quote_name(run->changed[i].name));
            ok = false;
        }
        close(run->changed[i].fd);
        free(run->changed[i].name);
    }
    free(run->changed);
    run->changed = nullptr;
    run->changed_count = 0;
    return ok;
}

// How many descriptors the waiting copies may hold at once, 0 for none:
// each holds one or more, which a copy at a time would not. Counted once,
// when the first copy would wait, so that a run of one copy pays nothing
// for it.
static size_t waiting_room(CopyRun *run)
{
    CopyBatch *batch = &run->batch;
    if (!batch->room_counted) {
        batch->room_counted = true;
        // The copies made ahead may hold theirs at any time.
        size_t spare = spare_descriptors();
        spare =
            spare > run->pool_descriptors ? spare - run->pool_descriptors : 0;
        batch->room = batch->descriptors + spare;
    }
    return batch->room;
}

// Flushes STAGED alone and names it; false after reporting.
static bool flush_and_finish(StagedCopy *staged, const CopyOptions *options)
{
    if (flush_file(staged->fd) != 0) {
        diagnose(0, errno, _("writing %s"), quote_name(staged->destination));
        abandon_copy(staged, options);
        return false;
    }
    return finish_copy(staged, options);
}

// Commits what the last publication renamed, if it replaced files.
static void commit_renames(CopyBatch *batch)
{
    if (!batch->commit_due)
        return;
    batch->commit_due = false;
    // A failure here leaves nothing to report: the files are in place,
    // and the flush before the next naming tries again.
    if (batch->commit_fd < 0) {
        commit_staged_renames();
        return;
    }
    syncfs(batch->commit_fd);
    close(batch->commit_fd);
    batch->commit_fd = -1;
}

void publish_batch(CopyRun *run)
{
    CopyBatch *batch = &run->batch;
    if (batch->publishing)
        return;
    if (batch->count == 0) {
        if (batch->current != nullptr)
            print_staged_report(batch->current);
        return;
    }
    batch->publishing = true;
    // One copy takes one flush of its own; more take one flush of their
    // file system, and only when that fails is each flushed alone, to
    // find the ones whose data was lost. A flush that failed is never
    // tried again: the system reports a lost write only once.
    bool flushed = batch->count > 1 && syncfs(batch->waiting[0].staged.fd) == 0;
    // A copy flushed alone commits the renames before it with its own
    // flush; the next batch's data may be written before this one's are.
    for (size_t i = 0; i < batch->count && batch->count > 1; i++) {
        const StagedCopy *staged = &batch->waiting[i].staged;
        if (replaces_file(staged)) {
            batch->commit_due = true;
            // Renamed from private directories of their own, which go:
            // the commit needs a descriptor on their file system.
            if (staged->private_fd >= 0 && batch->commit_fd < 0)
                batch->commit_fd = fcntl(staged->fd, F_DUPFD_CLOEXEC, 3);
            break;
        }
    }
    for (size_t i = 0; i < batch->count; i++) {
        WaitingCopy *w = &batch->waiting[i];
        bool ok = flushed ? finish_copy(&w->staged, run->options)
                          : flush_and_finish(&w->staged, run->options);
        if (!ok)
            batch->failed = true;
        free(w->destination);
    }
    batch->count = 0;
    if (batch->replaced != nullptr)
        memset(batch->replaced, 0, replaced_slots * sizeof *batch->replaced);
    batch->descriptors = 0;
    batch->free_bytes = 0;
    batch->held_bytes = 0;
    batch->publishing = false;
    if (batch->current != nullptr)
        print_staged_report(batch->current);
    // Nothing waits now: a signal that came meanwhile ends the run here.
    release_fatal_signals();
}

// Whether STAGED may wait: no old file of it is moved yet, so that only
// the copy in progress ever has a backup to put back; and it goes into
// the directory the copies before it go into, whose file system the one
// flush covers. A temporary name or private directory may wait: the
// signal undo keeps each copy's apart.
static bool may_wait(const CopyRun *run, const StagedCopy *staged)
{
    const CopyBatch *batch = &run->batch;
    return !staged->backup_moved &&
           (batch->count == 0 ||
            batch->waiting[0].staged.dir_fd == staged->dir_fd);
}

// The descriptors STAGED holds while it waits.
static size_t descriptors_held(const StagedCopy *staged)
{
    return 1 + (staged->private_fd >= 0 ? 1 : 0) + (staged->own_dir_fd ? 1 : 0);
}

// Adds STAGED to the waiting copies. False when it cannot wait. Out of
// line, so that a new file, which does not wait, does not pay for it.
[[gnu::noinline]] static bool add_waiting(CopyRun *run, StagedCopy *staged)
{
    CopyBatch *batch = &run->batch;
    size_t held = descriptors_held(staged);
    if (batch->count >= max_waiting ||
        batch->descriptors + held > waiting_room(run)) {
        publish_batch(run);
        // No room even for one: the copy is flushed alone.
        if (held > waiting_room(run))
            return false;
    }
    // Grown as copies come, so that a run of a few holds little.
    if (batch->count == batch->capacity) {
        batch->capacity = batch->capacity == 0 ? 16 : 4 * batch->capacity;
        batch->waiting = static_cast<WaitingCopy *>(array_realloc_or_die(
            batch->waiting, batch->capacity, sizeof *batch->waiting));
    }
    if (batch->count == 0)
        hold_fatal_signals();
    WaitingCopy *w = &batch->waiting[batch->count++];
    batch->descriptors += held;
    // Field by field: as one record, with a call in its midst, the copy
    // would be built aside and then copied again.
    w->staged = *staged;
    w->destination = strdup_or_die(staged->destination);
    // What the look at the destination found there, before the copy.
    FileKey key = {.device = staged->replaced_device,
                   .inode = staged->replaced_inode};
    if (key.inode != 0) {
        if (batch->replaced == nullptr) {
            batch->replaced = static_cast<FileKey *>(
                array_alloc_or_die(replaced_slots, sizeof *batch->replaced));
            memset(batch->replaced, 0,
                   replaced_slots * sizeof *batch->replaced);
        }
        *find_replaced(batch, key) = key;
    }
    w->staged.last = w->destination + (staged->last - staged->destination);
    w->staged.destination = w->destination;
    mark_staged_waiting(&w->staged);
    // Its line, if still owed, is printed when it is published.
    if (batch->current == staged)
        batch->current = nullptr;
    return true;
}

void make_room_for_copy(CopyRun *run, int dir_fd, off_t size)
{
    CopyBatch *batch = &run->batch;
    commit_renames(batch);
    if (batch->count == 0 || size <= 0)
        return;
    uint64_t bytes = static_cast<uint64_t>(size);
    if (batch->free_bytes == 0) {
        struct statfs fs;
        int fd = dir_fd >= 0 ? dir_fd : batch->waiting[0].staged.fd;
        if (fstatfs(fd, &fs) != 0)
            return;
        batch->free_bytes = static_cast<uint64_t>(fs.f_bavail) *
                            static_cast<uint64_t>(fs.f_bsize);
        batch->held_bytes = 0;
    }
    // Half the space that was free leaves room for the old files, which
    // the waiting copies keep until they are named, and for the blocks
    // the file system needs beside the data.
    if (batch->held_bytes + bytes > batch->free_bytes / 2) {
        publish_batch(run);
        commit_renames(batch);
        return;
    }
    batch->held_bytes += bytes;
}

bool publish_durably(CopyRun *run, StagedCopy *staged)
{
    const CopyOptions *options = run->options;
    SyncMode mode = options->sync_mode;
    if (staged->check_deferred) {
        int placed = place_if_free(staged, options);
        if (placed != 0)
            return placed > 0;
        if (flush_due(mode, replaces_file(staged)))
            start_writeback(staged->fd);
    }
    bool replaces = replaces_file(staged);
    if (note_changed_directory(run, staged->fd, staged->destination) != 0) {
        diagnose(0, errno, _("writing %s"), quote_name(staged->destination));
        abandon_copy(staged, options);
        return false;
    }
    if (!flush_due(mode, replaces))
        return finish_copy(staged, options);
    if (may_wait(run, staged) && add_waiting(run, staged))
        return true;
    publish_batch(run);
    return flush_and_finish(staged, options);
}

void publish_waiting_before(CopyRun *run, const CopyJob &job)
{
    CopyBatch *batch = &run->batch;
    if (batch->count == 0)
        return;
    if (fatal_signal_held()) {
        publish_batch(run);
        return;
    }
    // Only a set of written destinations or a backup tells whether the
    // name is one a waiting copy takes; however a directory is spelled,
    // the last component is the same.
    if (job.written != nullptr || run->options->backup_type != BACKUP_NONE) {
        for (size_t i = 0; i < batch->count; i++) {
            if (strcmp(batch->waiting[i].staged.last, job.last) == 0) {
                publish_batch(run);
                return;
            }
        }
    }
}

bool publish_waiting_before_source(CopyRun *run, const struct stat *source)
{
    CopyBatch *batch = &run->batch;
    if (batch->count == 0)
        return false;
    // One that is not a regular file may keep the copy waiting for data
    // as long as its writer likes.
    bool publish = !S_ISREG(source->st_mode);
    if (!publish && batch->replaced != nullptr && source->st_ino != 0)
        publish = find_replaced(batch, {.device = source->st_dev,
                                        .inode = source->st_ino})
                      ->inode != 0;
    if (publish)
        publish_batch(run);
    return publish;
}

bool publish_waiting_copies(CopyRun *run)
{
    publish_batch(run);
    bool ok = !run->batch.failed;
    run->batch.failed = false;
    return ok;
}

bool end_copy_run(CopyRun *run)
{
    bool ok = publish_waiting_copies(run);
    // No data follows: the renames need no commit of their own.
    run->batch.commit_due = false;
    if (run->batch.commit_fd >= 0)
        close(run->batch.commit_fd);
    run->batch.commit_fd = -1;
    // After the last change of the run, whatever failed before.
    ok = flush_changed_directories(run) && ok;
    free(run->batch.waiting);
    run->batch.waiting = nullptr;
    run->batch.capacity = 0;
    free(run->batch.replaced);
    run->batch.replaced = nullptr;
    forget_backup_listing(&run->backups);
    return ok;
}
