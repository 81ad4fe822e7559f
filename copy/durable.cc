// Putting copies, and the directories that name them, on stable storage
// before a crash could show their names without their contents.
#include "copy/durable.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "copy/copy.h"
#include "support/alloc.h"
#include "support/fd.h"
#include "support/gettext.h"
#include "support/quote.h"

// One file system whose directories this run changed: a directory of it
// held open, since flushing needs a descriptor that can be read.
struct ChangedFileSystem {
    dev_t device;
    int fd;
    char *name;
};

static ChangedFileSystem *changed;
static size_t changed_count;

bool replaces_file(const StagedCopy *staged)
{
    return staged->backup != nullptr || !staged->destination_free;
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

int note_changed_directory(int fd, const char *name, SyncMode mode)
{
    if (mode != SYNC_ALL)
        return 0;
    struct stat status;
    if (fstat(fd, &status) != 0)
        return -1;
    for (size_t i = 0; i < changed_count; i++)
        if (changed[i].device == status.st_dev)
            return 0;
    // A flush needs a descriptor that is not O_PATH: "." reopens the same
    // directory without a name another user could swap.
    int held = S_ISDIR(status.st_mode)
                   ? fd_above_stdio(openat_retrying(
                         fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0))
                   : fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (held < 0)
        return -1;
    changed = static_cast<ChangedFileSystem *>(
        array_realloc_or_die(changed, changed_count + 1, sizeof *changed));
    changed[changed_count++] = {
        .device = status.st_dev,
        .fd = held,
        .name = strdup_or_die(name),
    };
    return 0;
}

bool flush_changed_directories()
{
    bool ok = true;
    for (size_t i = 0; i < changed_count; i++) {
        // One flush of the whole file system covers every directory of it
        // that this run changed, made ones and their parents included,
        // however many there were.
        if (syncfs(changed[i].fd) != 0) {
            error(0, errno, _("writing %s"), quote_name(changed[i].name));
            ok = false;
        }
        close(changed[i].fd);
        free(changed[i].name);
    }
    free(changed);
    changed = nullptr;
    changed_count = 0;
    return ok;
}

// A finished copy that waits for the flush it shares with the others.
struct WaitingCopy {
    StagedCopy staged;
    CopyOptions *options;
    char *destination;    // the name, which the caller may free meanwhile
    struct stat replaced; // the file it replaces; st_ino 0 for none
};

// Enough copies that one flush costs little each, few enough that the
// descriptors they hold leave room for the rest of the run.
constexpr size_t max_waiting = 256;

static WaitingCopy waiting[max_waiting];
static size_t waiting_count;
static size_t waiting_limit;
static bool waiting_failed;
static bool publishing;

static size_t waiting_room()
{
    if (waiting_limit == 0) {
        struct rlimit limit;
        rlim_t spare = getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
                               limit.rlim_cur != RLIM_INFINITY
                           ? limit.rlim_cur / 4
                           : max_waiting;
        waiting_limit = spare < 1             ? 1
                        : spare < max_waiting ? spare
                                              : max_waiting;
    }
    return waiting_limit;
}

// Flushes STAGED alone and names it; false after reporting.
static bool flush_and_finish(StagedCopy *staged, CopyOptions *options)
{
    if (flush_file(staged->fd) != 0) {
        error(0, errno, _("writing %s"), quote_name(staged->destination));
        abandon_copy(staged, options);
        return false;
    }
    return finish_copy(staged, options);
}

static void publish_waiting()
{
    if (publishing || waiting_count == 0)
        return;
    publishing = true;
    // One copy takes one flush of its own; more take one flush of their
    // file system, and only when that fails is each flushed alone, to
    // find the ones whose data was lost. A flush that failed is never
    // tried again: the system reports a lost write only once.
    bool flushed = waiting_count > 1 && syncfs(waiting[0].staged.fd) == 0;
    for (size_t i = 0; i < waiting_count; i++) {
        WaitingCopy *w = &waiting[i];
        bool ok = flushed ? finish_copy(&w->staged, w->options)
                          : flush_and_finish(&w->staged, w->options);
        if (!ok)
            waiting_failed = true;
        free(w->destination);
    }
    waiting_count = 0;
    error_print_progname = nullptr;
    publishing = false;
}

// Put in front of every message while copies wait, so that the messages
// of the copies that wait come before any later one, as without waiting.
// The names of the message to come are quoted already: those of the
// copies' own messages go to other slots.
static void publish_before_message() noexcept
{
    shift_quote_slots(2);
    publish_waiting();
    shift_quote_slots(-2);
    fprintf(stderr, "%s: ", program_invocation_name);
}

// Whether STAGED may wait: nothing of it is named yet, so that nothing
// needs undoing after a signal, no report line would come before the
// messages of the copies before it, and it goes into the directory they
// go into, whose file system the one flush covers.
static bool may_wait(const StagedCopy *staged, const CopyOptions *options)
{
    return staged->file_name == nullptr && staged->backup == nullptr &&
           staged->private_fd < 0 && !options->report_copies &&
           (waiting_count == 0 || waiting[0].staged.dir_fd == staged->dir_fd);
}

// Adds STAGED to the waiting copies. False when it cannot wait.
static bool add_waiting(StagedCopy *staged, CopyOptions *options)
{
    struct stat replaced = {};
    if (fstatat(staged->dir_fd, staged->last, &replaced, 0) != 0) {
        if (errno != ENOENT)
            return false;
        replaced.st_ino = 0;
    }
    WaitingCopy *w = &waiting[waiting_count++];
    *w = {
        .staged = *staged,
        .options = options,
        .destination = strdup_or_die(staged->destination),
        .replaced = replaced,
    };
    w->staged.last = w->destination + (staged->last - staged->destination);
    w->staged.destination = w->destination;
    error_print_progname = publish_before_message;
    if (waiting_count == waiting_room())
        publish_waiting();
    return true;
}

bool publish_durably(StagedCopy *staged, CopyOptions *options)
{
    SyncMode mode = options->sync_mode;
    if (staged->check_deferred) {
        int placed = place_if_free(staged, options);
        if (placed != 0)
            return placed > 0;
        if (flush_due(mode, replaces_file(staged)))
            start_writeback(staged->fd);
    }
    bool replaces = replaces_file(staged);
    if (note_changed_directory(staged->fd, staged->destination, mode) != 0) {
        error(0, errno, _("writing %s"), quote_name(staged->destination));
        abandon_copy(staged, options);
        return false;
    }
    if (!flush_due(mode, replaces)) {
        publish_waiting();
        return finish_copy(staged, options);
    }
    if (may_wait(staged, options) && add_waiting(staged, options))
        return true;
    publish_waiting();
    return flush_and_finish(staged, options);
}

void publish_waiting_before(const char *source, const char *destination)
{
    if (waiting_count == 0)
        return;
    for (size_t i = 0; i < waiting_count; i++) {
        if (strcmp(waiting[i].destination, destination) == 0) {
            publish_waiting();
            return;
        }
    }
    struct stat status;
    if (stat(source, &status) != 0)
        return;
    for (size_t i = 0; i < waiting_count; i++) {
        const struct stat *r = &waiting[i].replaced;
        if (r->st_ino == status.st_ino && r->st_dev == status.st_dev) {
            publish_waiting();
            return;
        }
    }
}

bool publish_waiting_copies()
{
    publish_waiting();
    bool ok = !waiting_failed;
    waiting_failed = false;
    return ok;
}
