// A copy made as a new file beside its destination, unnamed or under a
// temporary name, that takes the destination's name only when complete,
// and the undoing of a copy in progress after a failure or a fatal signal.
#include "copy/staging.h"

#include <assert.h>
#include <dirent.h>
#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "support/alloc.h"
#include "support/diagnostics.h"
#include "support/fd.h"
#include "support/gettext.h"
#include "support/inherited_acl.h"
#include "support/quote.h"

// ".install." and ten letters or digits: hidden, never ending in "~" like
// a backup, and too random to be guessed in the time a copy takes.
constexpr char temp_prefix[] = ".install.";
constexpr size_t prefix_length = sizeof temp_prefix - 1;
constexpr size_t random_length = 10;
constexpr size_t temp_size = prefix_length + random_length + 1;
constexpr char name_letters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Taken names in a row before creation gives up with EEXIST.
constexpr int name_attempts = 100;

// What a fatal signal must undo for one staged copy, in storage the
// handler reads without calling anything: directory descriptors and names
// relative to them ("" or null for none). Each copy that has something to
// undo holds a slot of its own, so that copies waiting in a batch are
// undone as well as the one in progress. Changed only in critical
// sections.
struct UndoSlot {
    bool used;                   // held by a staged copy
    int dir_fd;                  // the destination's directory
    int file_dir_fd;             // the directory holding the new file
    char file[temp_size];        // the new file
    char private_dir[temp_size]; // the private directory in dir_fd
    int private_fd;              // held open once made, else -1
    char *backup;                // the moved backup in dir_fd, or null
    char *destination;           // where it goes back, in dir_fd
};

// A slot that holds nothing.
static constexpr UndoSlot empty_slot = {.used = false,
                                        .dir_fd = AT_FDCWD,
                                        .file_dir_fd = AT_FDCWD,
                                        .file = {},
                                        .private_dir = {},
                                        .private_fd = -1,
                                        .backup = nullptr,
                                        .destination = nullptr};

// The registry the signal handler reads: the slots, and what belongs to
// the run or to one step at a time.
struct Undo {
    pid_t owner;     // the process these entries belong to
    UndoSlot *slots; // slot_count entries, replaced whole to grow
    size_t slot_count;
    int run_parent;          // where the run's private directory is
    char run_dir[temp_size]; // the run's private directory there
    int kept_dir_fd;         // the directory holding kept
    char kept[temp_size];    // a second name of the old file there
    pid_t child;             // the stripper while it runs, else 0
};

static_assert(temp_size <= staged_name_size);

static Undo undo;

// The run's private directory for the names of new files that replace
// existing ones: only this user can reach an entry inside it, so what is
// renamed from there is the file this run wrote. Made once per run and
// destination directory, so that a replacement costs no more calls than
// a temporary name beside the destination would; removed at exit and by
// the signal undo.
struct RunDir {
    pid_t owner; // the process that made it
    int key;     // the descriptor its directory was last named by, or -1
    int parent;  // a duplicate of that descriptor, or AT_FDCWD
    int fd;      // the private directory, or -1
};

static RunDir run_dir = {.owner = 0, .key = -1, .parent = -1, .fd = -1};
static volatile sig_atomic_t in_critical;
static volatile sig_atomic_t holding_signals;
static volatile sig_atomic_t deferred_signal;
static uint64_t name_state;
static int proc_fd_links; // 0 unknown, 1 usable, -1 not

// Removes what is in the private directory FD: only this run's processes
// can put anything there, and a stripper that was stopped leaves its
// partial output behind. Only calls a signal handler may make.
static void empty_private_dir(int fd)
{
    alignas(struct dirent64) char listing[4096];
    // Each round removes what one listing shows, until one shows nothing
    // that could go; the bound stops a directory that keeps refusing.
    for (int round = 0; round < 16; round++) {
        if (lseek(fd, 0, SEEK_SET) != 0)
            return;
        ssize_t got = getdents64(fd, listing, sizeof listing);
        bool removed = false;
        for (ssize_t at = 0; at < got;) {
            const auto *entry =
                reinterpret_cast<const struct dirent64 *>(listing + at);
            at += entry->d_reclen;
            const char *name = entry->d_name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
                continue;
            if (unlinkat(fd, name, 0) == 0 ||
                unlinkat(fd, name, AT_REMOVEDIR) == 0)
                removed = true;
        }
        if (!removed)
            return;
    }
}

// Undoes SLOT's new file and private directory; with BACKUPS, puts its
// backup back. Only calls a signal handler may make.
static void undo_slot(const UndoSlot &slot, bool backups)
{
    if (!slot.used)
        return;
    if (!backups) {
        if (slot.file[0] != '\0')
            unlinkat(slot.file_dir_fd, slot.file, 0);
        return;
    }
    if (slot.private_dir[0] != '\0') {
        // The stripper, if any, has ended: nothing adds to it now.
        if (slot.private_fd >= 0)
            empty_private_dir(slot.private_fd);
        unlinkat(slot.dir_fd, slot.private_dir, AT_REMOVEDIR);
    }
    if (slot.backup != nullptr && slot.backup[0] != '\0')
        renameat(slot.dir_fd, slot.backup, slot.dir_fd, slot.destination);
}

// Only calls a signal handler may make; their failures are of no use here.
// The new files go before the directories that may hold them.
static void undo_entries()
{
    if (undo.owner != getpid())
        return; // a child before exec: the entries are its parent's
    if (undo.child > 0) {
        kill(undo.child, SIGKILL);
        waitpid(undo.child, nullptr, 0);
    }
    if (undo.kept[0] != '\0')
        unlinkat(undo.kept_dir_fd, undo.kept, 0);
    for (size_t i = 0; i < undo.slot_count; i++)
        undo_slot(undo.slots[i], false);
    if (undo.run_dir[0] != '\0')
        unlinkat(undo.run_parent, undo.run_dir, AT_REMOVEDIR);
    for (size_t i = 0; i < undo.slot_count; i++)
        undo_slot(undo.slots[i], true);
    undo.owner = 0;
}

static void undo_and_die(int sig)
{
    // A second signal waits: the entries are being undone.
    in_critical = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    undo_entries();
    signal(sig, SIG_DFL);
    // Inside the handler SIG is blocked: it ends the process as soon as
    // the handler returns.
    raise(sig);
}

static void on_fatal_signal(int sig) noexcept
{
    // Halfway through a change the entries are not yet what they say;
    // while copies wait, they are named first, as a copy at a time would
    // have been before the signal came.
    if (in_critical || holding_signals) {
        deferred_signal = sig;
        // The stripper would make the waiting copies wait for as long as
        // it runs: stopped now, its copy is undone once they are named.
        if (!in_critical && undo.child > 0)
            kill(undo.child, SIGKILL);
        return;
    }
    undo_and_die(sig);
}

// The fences keep the compiler from moving the changes of the entries out
// of the section, where the handler would see them half made.
static void enter_critical()
{
    in_critical = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

static void leave_critical()
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    in_critical = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (deferred_signal != 0 && !holding_signals)
        undo_and_die(deferred_signal);
}

void hold_fatal_signals()
{
    holding_signals = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void release_fatal_signals()
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    holding_signals = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (deferred_signal != 0 && !in_critical)
        undo_and_die(deferred_signal);
}

bool fatal_signal_held()
{
    return deferred_signal != 0;
}

void catch_fatal_signals()
{
    static constexpr int fatal[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM};
    undo.owner = getpid();
    struct sigaction action = {};
    action.sa_handler = on_fatal_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int sig : fatal)
        sigaddset(&action.sa_mask, sig);
    for (int sig : fatal) {
        struct sigaction old;
        // Ignored on entry (nohup, a background job): the caller's choice.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &action, nullptr);
    }
    signal(SIGXFSZ, SIG_IGN);
}

// Stops the process when STAGED is in none of the states of ALLOWED: a
// step out of order could name or remove the wrong file.
static void require_state(const StagedCopy *staged, uint32_t allowed)
{
    if ((staged->state & allowed) == 0)
        abort();
}

// STAGED's slot in the registry; looked up afresh after every claim, as
// growing the registry moves the slots.
static UndoSlot *slot_of(const StagedCopy *staged)
{
    assert(staged->undo_slot >= 0);
    return &undo.slots[staged->undo_slot];
}

// Gives STAGED a slot of its own, unless it holds one, before it makes
// anything a signal must undo. A larger registry is filled before the
// handler can see it and swapped in whole inside a critical section, so
// that the handler only ever reads complete slots. Call outside critical
// sections.
static UndoSlot *claim_slot(StagedCopy *staged)
{
    if (staged->undo_slot >= 0)
        return slot_of(staged);
    size_t i = 0;
    while (i < undo.slot_count && undo.slots[i].used)
        i++;
    if (i == undo.slot_count) {
        size_t count = undo.slot_count == 0 ? 16 : 2 * undo.slot_count;
        auto *grown = static_cast<UndoSlot *>(
            array_alloc_or_die(count, sizeof *undo.slots));
        if (undo.slot_count > 0)
            memcpy(grown, undo.slots, undo.slot_count * sizeof *undo.slots);
        for (size_t j = undo.slot_count; j < count; j++)
            grown[j] = empty_slot;
        enter_critical();
        UndoSlot *old = undo.slots;
        undo.slots = grown;
        undo.slot_count = count;
        leave_critical();
        free(old);
    }
    enter_critical();
    undo.slots[i].used = true;
    undo.slots[i].dir_fd = staged->dir_fd;
    undo.slots[i].file_dir_fd = staged->file_dir_fd;
    leave_critical();
    staged->undo_slot = static_cast<int>(i);
    return &undo.slots[i];
}

// Gives STAGED's slot back, empty, once nothing of it needs undoing.
static void release_slot(StagedCopy *staged)
{
    if (staged->undo_slot < 0)
        return;
    UndoSlot *slot = slot_of(staged);
    enter_critical();
    char *backup = slot->backup;
    char *destination = slot->destination;
    *slot = empty_slot;
    leave_critical();
    free(backup);
    free(destination);
    staged->undo_slot = -1;
}

// Forgets the new file's temporary name, in STAGED and its slot. Inside a
// critical section.
static void forget_file_name(StagedCopy *staged)
{
    staged->file_name[0] = '\0';
    if (staged->undo_slot >= 0)
        slot_of(staged)->file[0] = '\0';
}

// Forgets the moved backup in STAGED's slot, which frees its names when
// released. Inside a critical section.
static void forget_backup(StagedCopy *staged)
{
    if (staged->undo_slot >= 0 && slot_of(staged)->backup != nullptr)
        slot_of(staged)->backup[0] = '\0';
}

// Writes a new temporary name to OUT. Seeded once per process, so that
// parallel runs draw different names.
static void next_temp_name(char *out)
{
    if (name_state == 0) {
        if (getrandom(&name_state, sizeof name_state, GRND_NONBLOCK) !=
            static_cast<ssize_t>(sizeof name_state)) {
            struct timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            name_state = static_cast<uint64_t>(getpid()) << 32 ^
                         static_cast<uint64_t>(now.tv_nsec) ^
                         static_cast<uint64_t>(now.tv_sec);
        }
    }
    // One step of a 64-bit mixing generator.
    name_state += 0x9e3779b97f4a7c15u;
    uint64_t z = name_state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    z ^= z >> 31;
    memcpy(out, temp_prefix, prefix_length);
    // The first digits of z / 2^64 in base 62, one multiplication each
    // (its high half the digit, its low half the rest) where a division
    // and a remainder cost several instructions. The names are as evenly
    // spread: either way ten letters take about 60 of z's 64 bits.
    for (size_t i = 0; i < random_length; i++) {
        unsigned __int128 product =
            static_cast<unsigned __int128>(z) * (sizeof name_letters - 1);
        out[prefix_length + i] =
            name_letters[static_cast<uint64_t>(product >> 64)];
        z = static_cast<uint64_t>(product);
    }
    out[prefix_length + random_length] = '\0';
}

void start_staging(StagedCopy *staged, const char *destination,
                   const char *last, int dir_fd, bool private_dir)
{
    *staged = {
        .state = STAGE_CREATED,
        .destination = destination,
        .dir_fd = AT_FDCWD,
        .own_dir_fd = false,
        .dir_error = 0,
        .refused = {},
        .last = last,
        .destination_free = false,
        .name_taken = false,
        .keep_newcomer = false,
        .private_dir = private_dir,
        .private_fd = -1,
        .backup = nullptr,
        .backup_moved = false,
        .backup_numbered = false,
        .backups = nullptr,
        .fd = -1,
        .unnamed_final = false,
        .final_mode = 0,
        .inherited_acl = ACL_UNDECIDED,
        .mode_final = false,
        .status = {},
        .status_read = false,
        .status_final = false,
        .written = nullptr,
        .report = nullptr,
        .file_dir_fd = AT_FDCWD,
        .file_name = {},
        .private_name = {},
        .undo_slot = -1,
        .check_deferred = false,
        .source = nullptr,
        .source_status = nullptr,
        .replaced_device = 0,
        .replaced_inode = 0,
        .pool = nullptr,
    };
    if (dir_fd >= 0) {
        staged->dir_fd = dir_fd;
    } else if (staged->last != destination) {
        int fd = open_parent_trusted(destination, &staged->refused);
        if (fd < 0) {
            staged->dir_error = errno;
        } else {
            staged->dir_fd = fd;
            staged->own_dir_fd = true;
        }
    }
    staged->file_dir_fd = staged->dir_fd;
}

const char *name_in_staging_dir(const StagedCopy *staged, const char *name)
{
    return name + (staged->last - staged->destination);
}

int stat_destination(const StagedCopy *staged, struct stat *status)
{
    if (staged->dir_error != 0) {
        errno = staged->dir_error;
        return -1;
    }
    return fstatat(staged->dir_fd, staged->last, status, 0);
}

// Renames OLD_NAME in OLD_DIR to NEW_NAME in NEW_DIR; with NO_REPLACE only
// while NEW_NAME is free. Returns 0, or -1 with errno set (EEXIST: taken).
static int rename_entry(int old_dir, const char *old_name, int new_dir,
                        const char *new_name, bool no_replace)
{
    if (!no_replace)
        return renameat(old_dir, old_name, new_dir, new_name);
    int result =
        renameat2(old_dir, old_name, new_dir, new_name, RENAME_NOREPLACE);
    if (result == 0 ||
        (errno != EINVAL && errno != EOPNOTSUPP && errno != ENOSYS))
        return result;
    // A file system or kernel without the flag: the look is the best it
    // allows.
    struct stat taken;
    if (fstatat(new_dir, new_name, &taken, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return renameat(old_dir, old_name, new_dir, new_name);
}

int move_to_backup(StagedCopy *staged, char *backup, bool no_replace)
{
    require_state(staged, STAGE_CREATED | STAGE_FILLED | STAGE_WAITING);
    const char *relative = name_in_staging_dir(staged, backup);
    // Copied before the rename, so that the handler finds them whole.
    char *kept = strdup_or_die(relative);
    char *back = strdup_or_die(staged->last);
    UndoSlot *slot = claim_slot(staged);
    enter_critical();
    int result = rename_entry(staged->dir_fd, staged->last, staged->dir_fd,
                              relative, no_replace);
    int saved = errno;
    char *old[2] = {slot->backup, slot->destination};
    if (result == 0) {
        slot->dir_fd = staged->dir_fd;
        slot->backup = kept;
        slot->destination = back;
        kept = old[0];
        back = old[1];
        free(staged->backup);
        staged->backup = backup;
        staged->backup_moved = true;
        staged->destination_free = true;
    }
    leave_critical();
    free(kept);
    free(back);
    errno = saved;
    return result;
}

// Whether FD, just opened on a directory this process made, is still that
// directory: a name in a shared directory may have been swapped meanwhile.
static bool is_own_private_dir(int fd)
{
    struct stat status;
    return fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == geteuid() && (status.st_mode & 077) == 0;
}

// Makes a directory of mode 0700 under a fresh name in PARENT, the name
// kept in SLOT and PARENT in *UNDO_PARENT for the signal undo, and returns
// its descriptor, or -1 with errno set (SLOT then empty).
static int make_own_dir(int parent, char *slot, int *undo_parent)
{
    for (int attempt = 0; attempt < name_attempts; attempt++) {
        enter_critical();
        next_temp_name(slot);
        *undo_parent = parent;
        int made = mkdirat(parent, slot, 0700);
        int saved = errno;
        if (made != 0)
            slot[0] = '\0';
        leave_critical();
        if (made != 0) {
            if (saved == EEXIST)
                continue;
            errno = saved;
            return -1;
        }
        int fd = fd_above_stdio(openat_retrying(
            parent, slot, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
        if (fd >= 0 && is_own_private_dir(fd))
            return fd;
        int open_errno = fd < 0 ? errno : 0;
        if (fd >= 0)
            close(fd);
        // Only an empty directory goes: whatever else a swap put under
        // the name stays.
        unlinkat(parent, slot, AT_REMOVEDIR);
        enter_critical();
        slot[0] = '\0';
        leave_critical();
        // Only a name that no longer leads to our directory is a swap,
        // worth another name; anything else (no descriptor left) is told.
        if (open_errno != 0 && open_errno != ENOENT && open_errno != ELOOP &&
            open_errno != ENOTDIR) {
            errno = open_errno;
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

// Makes the private directory and holds it in staged->private_fd. Returns
// 0, or -1 with errno set.
static int make_private_dir(StagedCopy *staged)
{
    UndoSlot *slot = claim_slot(staged);
    int fd = make_own_dir(staged->dir_fd, slot->private_dir, &slot->dir_fd);
    if (fd < 0)
        return -1;
    enter_critical();
    slot->private_fd = fd;
    slot->file_dir_fd = fd;
    leave_critical();
    memcpy(staged->private_name, slot->private_dir, sizeof slot->private_dir);
    staged->private_fd = fd;
    staged->file_dir_fd = fd;
    return 0;
}

// Removes the run's private directory, if this process made one.
static void remove_run_dir() noexcept
{
    if (run_dir.fd < 0 || run_dir.owner != getpid())
        return;
    enter_critical();
    unlinkat(run_dir.parent, undo.run_dir, AT_REMOVEDIR);
    undo.run_dir[0] = '\0';
    leave_critical();
    close(run_dir.fd);
    if (run_dir.parent >= 0)
        close(run_dir.parent);
    run_dir = {.owner = 0, .key = -1, .parent = -1, .fd = -1};
}

// Reads the identity of the directory DIR_FD (AT_FDCWD included) into
// *ST. Returns 0, or -1 with errno set.
static int dir_identity(int dir_fd, struct stat *st)
{
    return dir_fd == AT_FDCWD ? stat(".", st) : fstat(dir_fd, st);
}

// The run's private directory for STAGED's destination directory, made
// when there is none there yet. Returns its descriptor, or -1 with errno
// set.
static int run_dir_for(const StagedCopy *staged)
{
    // A child of this process may use it too: only removing it is the
    // maker's alone.
    if (run_dir.fd >= 0 && run_dir.key == staged->dir_fd)
        return run_dir.fd;
    // Named by another descriptor: the same directory keeps its own.
    if (run_dir.fd >= 0) {
        struct stat now, kept;
        if (dir_identity(staged->dir_fd, &now) == 0 &&
            dir_identity(run_dir.parent, &kept) == 0 &&
            same_file_identity(&now, &kept)) {
            run_dir.key = staged->dir_fd;
            return run_dir.fd;
        }
    }
    remove_run_dir();
    // Held apart from the caller's descriptor, which may close first.
    int parent = staged->dir_fd == AT_FDCWD
                     ? AT_FDCWD
                     : fcntl(staged->dir_fd, F_DUPFD_CLOEXEC, 3);
    if (parent == -1)
        return -1;
    int fd = make_own_dir(parent, undo.run_dir, &undo.run_parent);
    if (fd < 0) {
        int saved = errno;
        if (parent >= 0)
            close(parent);
        errno = saved;
        return -1;
    }
    run_dir = {
        .owner = getpid(), .key = staged->dir_fd, .parent = parent, .fd = fd};
    return fd;
}

// Whether an unnamed file can be given a name: by its descriptor with the
// capability to, else through its entry in /proc, which any user may link.
static bool can_name_unnamed_files()
{
    if (proc_fd_links == 0)
        proc_fd_links = access("/proc/self/fd", X_OK) == 0 ? 1 : -1;
    return proc_fd_links > 0;
}

// Gives the unnamed file FD the name NAME in DIR_FD. Returns 0, or -1 with
// errno set.
static int link_unnamed_file(int fd, int dir_fd, const char *name)
{
    if (linkat(fd, "", dir_fd, name, AT_EMPTY_PATH) == 0)
        return 0;
    if (errno != ENOENT)
        return -1;
    return linkat(AT_FDCWD, proc_fd_name(fd).text, dir_fd, name,
                  AT_SYMLINK_FOLLOW);
}

// Creates the new file under the name NAME; -1 with errno set.
static int open_new_file(const StagedCopy *staged, const char *name,
                         mode_t mode)
{
    int fd = openat_retrying(
        staged->file_dir_fd, name,
        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    fd = fd_above_stdio(fd);
    if (fd < 0) {
        int saved = errno;
        unlinkat(staged->file_dir_fd, name, 0);
        errno = saved;
    }
    return fd;
}

// The new file made under a temporary name in the private directory.
static int create_named_file(StagedCopy *staged, mode_t mode)
{
    if (staged->private_fd < 0 && make_private_dir(staged) != 0)
        return -1;
    UndoSlot *slot = slot_of(staged);
    for (int attempt = 0; attempt < name_attempts; attempt++) {
        enter_critical();
        next_temp_name(slot->file);
        slot->file_dir_fd = staged->file_dir_fd;
        int fd = open_new_file(staged, slot->file, mode);
        int saved = errno;
        if (fd < 0)
            slot->file[0] = '\0';
        leave_critical();
        if (fd >= 0) {
            staged->fd = fd;
            memcpy(staged->file_name, slot->file, sizeof slot->file);
            return fd;
        }
        if (saved != EEXIST) {
            errno = saved;
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

// staged->fd, made with MODE, rid of what another user's directory would
// grant through its default access list; -1 with errno set, the file left
// for discard_staged, when that fails.
static int settled_file(const StagedCopy *staged, mode_t mode)
{
    if (staged->fd < 0 ||
        settle_inherited_acl(staged->fd, staged->dir_fd, staged->inherited_acl,
                             mode) != 0)
        return -1;
    return staged->fd;
}

// The new file made without a name; -1 with errno set (EOPNOTSUPP or
// EISDIR: not known to this file system or kernel).
static int create_unnamed_file(StagedCopy *staged, mode_t mode)
{
    bool final = staged->unnamed_final;
    int fd =
        openat_retrying(staged->dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC,
                        final ? staged->final_mode : mode);
    if (fd < 0)
        return -1;
    staged->fd = fd_above_stdio(fd);
    staged->mode_final = final;
    return settled_file(staged, final ? staged->final_mode : mode);
}

int create_staged_file(StagedCopy *staged, mode_t mode)
{
    require_state(staged, STAGE_CREATED);
    if (staged->dir_error != 0) {
        errno = staged->dir_error;
        return -1;
    }
    // Unnamed, the file needs no undoing, and when the destination's name
    // is free it takes it in one step, at the cost of a plain creation.
    if (!staged->private_dir && can_name_unnamed_files()) {
        int fd = create_unnamed_file(staged, mode);
        if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR))
            return fd;
    }
    if (create_named_file(staged, mode) < 0)
        return -1;
    return settled_file(staged, mode);
}

bool unnamed_files_possible()
{
    return can_name_unnamed_files();
}

int create_unnamed_staged_file(StagedCopy *staged, mode_t mode)
{
    require_state(staged, STAGE_CREATED);
    return create_unnamed_file(staged, mode);
}

void adopt_staged_file(StagedCopy *staged, int fd, bool mode_final,
                       const struct stat *status)
{
    require_state(staged, STAGE_CREATED);
    if (staged->fd >= 0)
        abort();
    staged->fd = fd;
    staged->mode_final = mode_final;
    if (status != nullptr) {
        staged->status = *status;
        staged->status_read = true;
        staged->status_final = true;
    }
}

int close_staged_file(StagedCopy *staged)
{
    require_state(staged, STAGE_CREATED | STAGE_FILLED | STAGE_WAITING);
    int fd = staged->fd;
    staged->fd = -1;
    return close_fd(fd);
}

int reopen_staged_file(StagedCopy *staged)
{
    require_state(staged, STAGE_FILLED);
    // Non-blocking: whatever stands there now, opening it must not hang.
    int fd = fd_above_stdio(
        openat_retrying(staged->file_dir_fd, staged->file_name,
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    if (fd < 0)
        return -1;
    struct stat status;
    if (fstat(fd, &status) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    if (!S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    staged->fd = fd;
    staged->status = status;
    staged->status_read = true;
    return 0;
}

void mark_staged_filled(StagedCopy *staged)
{
    require_state(staged, STAGE_CREATED);
    staged->state = STAGE_FILLED;
}

void mark_staged_waiting(StagedCopy *staged)
{
    require_state(staged, STAGE_FILLED);
    staged->state = STAGE_WAITING;
}

void print_staged_report(StagedCopy *staged)
{
    char *line = staged->report;
    if (line == nullptr)
        return;
    staged->report = nullptr;
    report_line("%s", line);
    free(line);
}

void set_staged_child(pid_t child)
{
    enter_critical();
    undo.child = child;
    leave_critical();
}

// Releases what is left once the new file is in place or gone, the state
// then TO.
static void end_staging(StagedCopy *staged, StageState to)
{
    staged->state = to;
    if (staged->private_fd >= 0) {
        enter_critical();
        // A failed or stopped stripper may have left its output there.
        empty_private_dir(staged->private_fd);
        unlinkat(staged->dir_fd, staged->private_name, AT_REMOVEDIR);
        staged->private_name[0] = '\0';
        slot_of(staged)->private_dir[0] = '\0';
        slot_of(staged)->private_fd = -1;
        leave_critical();
        close(staged->private_fd);
        staged->private_fd = -1;
    }
    release_slot(staged);
    if (staged->own_dir_fd)
        close(staged->dir_fd);
    staged->own_dir_fd = false;
    // Most copies own none of these (no refused link, backup or -v line
    // left): one look spares the three calls.
    if (staged->refused.name != nullptr || staged->backup != nullptr ||
        staged->report != nullptr) {
        free(staged->refused.name);
        staged->refused.name = nullptr;
        free(staged->backup);
        staged->backup = nullptr;
        free(staged->report);
        staged->report = nullptr;
    }
}

static void restore_backup(StagedCopy *staged, bool report_copies)
{
    UndoSlot *slot = slot_of(staged);
    enter_critical();
    int result = renameat(staged->dir_fd, slot->backup, staged->dir_fd,
                          slot->destination);
    int saved = errno;
    forget_backup(staged);
    leave_critical();
    if (result != 0) {
        diagnose(0, saved, _("cannot un-backup %s"),
                 quote_name(staged->destination));
        return;
    }
    if (report_copies)
        report_line(_("%s -> %s (unbackup)\n"), quote_name_n(0, staged->backup),
                    quote_name_n(1, staged->destination));
}

// Links the unnamed new file under a fresh temporary name in the run's
// private directory. Returns 0, or -1 with errno set.
static int name_unnamed_file(StagedCopy *staged)
{
    int dir = run_dir_for(staged);
    bool fresh = false;
    UndoSlot *slot = claim_slot(staged);
    for (int attempt = 0; dir >= 0 && attempt < name_attempts; attempt++) {
        enter_critical();
        next_temp_name(slot->file);
        slot->file_dir_fd = dir;
        int result = link_unnamed_file(staged->fd, dir, slot->file);
        int saved = errno;
        if (result != 0)
            slot->file[0] = '\0';
        leave_critical();
        if (result == 0) {
            staged->file_dir_fd = dir;
            memcpy(staged->file_name, slot->file, sizeof slot->file);
            return 0;
        }
        // Another file system, or a directory gone meanwhile: one made
        // beside this destination serves it.
        if ((saved == EXDEV || saved == ENOENT) && !fresh) {
            remove_run_dir();
            dir = run_dir_for(staged);
            fresh = true;
            continue;
        }
        if (saved != EEXIST) {
            errno = saved;
            return -1;
        }
    }
    if (dir >= 0)
        errno = EEXIST;
    return -1;
}

// Links the unnamed new file under the destination's name, which was
// free when last seen. Returns 0, or -1 with errno set (EEXIST: taken).
static int link_in_place(StagedCopy *staged)
{
    enter_critical();
    int result = link_unnamed_file(staged->fd, staged->dir_fd, staged->last);
    leave_critical();
    return result;
}

// Whether NAMED, found under the destination's name after the new file
// was linked there, is that file. Without its status, which a new name
// that nothing else asked about never needs, a file of this user with one
// link is taken for it: the name was free microseconds before, and no
// other user can make such a file.
static bool is_linked_copy(const StagedCopy *staged, const struct stat &named)
{
    if (staged->status_read)
        return same_file_identity(&named, &staged->status);
    return S_ISREG(named.st_mode) && named.st_uid == geteuid() &&
           named.st_nlink == 1;
}

// Takes the name away from the new file linked in place, which may not
// hold all its data after a failed close, unless a backup is to be put
// back over it. Only the file this run linked there is removed.
static void unlink_in_place(const StagedCopy *staged)
{
    struct stat named;
    if (!staged->backup_moved &&
        fstatat(staged->dir_fd, staged->last, &named, AT_SYMLINK_NOFOLLOW) ==
            0 &&
        is_linked_copy(staged, named))
        unlinkat(staged->dir_fd, staged->last, 0);
}

// Closes the new file, unless a try before did, and renames it over the
// destination; with NO_REPLACE only while the name is free. Returns 1
// when it is in place, 0 when the name was taken (nothing reported), or
// -1 after reporting.
static int rename_into_place(StagedCopy *staged, bool no_replace)
{
    const char *destination = staged->destination;
    if (staged->fd >= 0 && close_staged_file(staged) != 0) {
        diagnose(0, errno, _("closing %s"), quote_name(destination));
        return -1;
    }
    enter_critical();
    int result = rename_entry(staged->file_dir_fd, staged->file_name,
                              staged->dir_fd, staged->last, no_replace);
    int saved = errno;
    if (result == 0) {
        forget_file_name(staged);
        forget_backup(staged);
    }
    leave_critical();
    if (result == 0)
        return 1;
    if (no_replace && saved == EEXIST)
        return 0;
    diagnose(0, saved, _("cannot create regular file %s"),
             quote_name(destination));
    return -1;
}

int try_link_in_place(StagedCopy *staged, bool report_copies)
{
    require_state(staged, STAGE_FILLED | STAGE_WAITING);
    if (staged->file_name[0] != '\0') {
        errno = EEXIST;
        return 0;
    }
    if (link_in_place(staged) != 0)
        return 0;
    if (close_staged_file(staged) != 0) {
        diagnose(0, errno, _("closing %s"), quote_name(staged->destination));
        unlink_in_place(staged);
        discard_staged(staged, report_copies);
        return -1;
    }
    enter_critical();
    forget_backup(staged);
    leave_critical();
    end_staging(staged, STAGE_PUBLISHED);
    return 1;
}

// Links the unnamed new file in place when the name is free. Returns 1
// when it is in place, 0 when the name is taken, -1 after reporting and
// undoing.
static int link_free_name(StagedCopy *staged, bool report_copies)
{
    int linked = try_link_in_place(staged, report_copies);
    if (linked != 0 || errno == EEXIST)
        return linked;
    diagnose(0, errno, _("cannot create regular file %s"),
             quote_name(staged->destination));
    discard_staged(staged, report_copies);
    return -1;
}

// publish_staged, and with IF_FREE publish_staged_if_free.
static int place_staged(StagedCopy *staged, bool report_copies, bool if_free)
{
    require_state(staged, STAGE_FILLED | STAGE_WAITING);
    if (staged->file_name[0] == '\0') {
        if (staged->destination_free || if_free) {
            int linked = link_free_name(staged, report_copies);
            if (linked != 0 || if_free)
                return linked;
        }
        // Only a rename replaces a name in one step: whatever took it (a
        // link, a racing process) is never seen without a file there.
        if (name_unnamed_file(staged) != 0) {
            diagnose(0, errno, _("cannot create regular file %s"),
                     quote_name(staged->destination));
            discard_staged(staged, report_copies);
            return -1;
        }
    }
    int renamed = rename_into_place(staged, if_free);
    if (renamed < 0)
        discard_staged(staged, report_copies);
    if (renamed > 0)
        end_staging(staged, STAGE_PUBLISHED);
    return renamed;
}

bool publish_staged(StagedCopy *staged, bool report_copies)
{
    return place_staged(staged, report_copies, false) > 0;
}

int publish_staged_if_free(StagedCopy *staged, bool report_copies)
{
    return place_staged(staged, report_copies, true);
}

void discard_staged(StagedCopy *staged, bool report_copies)
{
    require_state(staged, STAGE_CREATED | STAGE_FILLED | STAGE_WAITING);
    print_staged_report(staged);
    if (staged->fd >= 0)
        close_staged_file(staged);
    if (staged->file_name[0] != '\0') {
        enter_critical();
        unlinkat(staged->file_dir_fd, staged->file_name, 0);
        forget_file_name(staged);
        leave_critical();
    }
    if (staged->backup_moved)
        restore_backup(staged, report_copies);
    end_staging(staged, STAGE_DISCARDED);
}

// Exchanges the named new file and the destination. Returns 0, or -1
// with errno set by the exchange.
static int exchange_with_destination(const StagedCopy *staged)
{
    return renameat2(staged->file_dir_fd, staged->file_name, staged->dir_fd,
                     staged->last, RENAME_EXCHANGE);
}

// Gives the new file a temporary name, unless it has one, and closes it.
// Returns 0, or -1 after reporting and undoing.
static int name_and_close(StagedCopy *staged, bool report_copies)
{
    const char *destination = staged->destination;
    if (staged->file_name[0] == '\0' && name_unnamed_file(staged) != 0) {
        diagnose(0, errno, _("cannot create regular file %s"),
                 quote_name(destination));
        discard_staged(staged, report_copies);
        return -1;
    }
    if (staged->fd >= 0 && close_staged_file(staged) != 0) {
        diagnose(0, errno, _("closing %s"), quote_name(destination));
        discard_staged(staged, report_copies);
        return -1;
    }
    return 0;
}

// Gives the file under the destination's name a second name in the
// directory of the new file's temporary name, kept in undo.kept; OLD gets
// its status. Returns 0, or -1 with errno set (undo.kept then empty).
static int link_old_file(const StagedCopy *staged, struct stat *old)
{
    if (fstatat(staged->dir_fd, staged->last, old, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    for (int attempt = 0; attempt < name_attempts; attempt++) {
        next_temp_name(undo.kept);
        undo.kept_dir_fd = staged->file_dir_fd;
        if (linkat(staged->dir_fd, staged->last, staged->file_dir_fd, undo.kept,
                   0) == 0)
            return 0;
        int saved = errno;
        undo.kept[0] = '\0';
        if (saved != EEXIST) {
            errno = saved;
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

// Whether linking a second name failed only because this file system or
// file does not allow one, so that the old file is to be moved instead.
static bool link_not_allowed(int errnum)
{
    return errnum == EPERM || errnum == EMLINK || errnum == EXDEV ||
           errnum == EOPNOTSUPP || errnum == ENOSYS;
}

// The steps of publish_with_backup inside its critical section; returns
// its result, with *ERRNUM and *MESSAGE for a failure still to report.
static BackupSwap swap_in_with_backup(StagedCopy *staged, const char *relative,
                                      bool no_replace, int *errnum,
                                      const char **message)
{
    struct stat old;
    if (link_old_file(staged, &old) != 0) {
        *errnum = errno;
        if (*errnum == ENOENT)
            return SWAP_NAME_FREE;
        if (link_not_allowed(*errnum))
            return SWAP_UNSUPPORTED;
        *message = _("cannot backup %s");
        return SWAP_FAILED;
    }
    // The second name becomes the backup: from here the old file is
    // under the backup's name whatever happens to the destination's.
    // Taken only while free first, so that a failure below can take the
    // name back; a simple backup then replaces the earlier one.
    bool fresh = rename_entry(undo.kept_dir_fd, undo.kept, staged->dir_fd,
                              relative, true) == 0;
    if (!fresh && (no_replace || errno != EEXIST ||
                   rename_entry(undo.kept_dir_fd, undo.kept, staged->dir_fd,
                                relative, false) != 0)) {
        *errnum = errno;
        unlinkat(undo.kept_dir_fd, undo.kept, 0);
        undo.kept[0] = '\0';
        if (no_replace && *errnum == EEXIST)
            return SWAP_BACKUP_TAKEN;
        *message = _("cannot backup %s");
        return SWAP_FAILED;
    }
    // Where the backup already was a name of the old file (a parallel
    // run kept it too), the rename did nothing: the second name goes.
    unlinkat(undo.kept_dir_fd, undo.kept, 0);
    undo.kept[0] = '\0';
    // Exchanged, not renamed over: what the new file displaces is looked
    // at, so that a file put there meanwhile is never lost.
    if (exchange_with_destination(staged) != 0) {
        *errnum = errno;
        if (*errnum == ENOENT)
            return SWAP_NAME_FREE;
        bool unsupported =
            *errnum == EINVAL || *errnum == ENOSYS || *errnum == EOPNOTSUPP;
        if (unsupported && renameat(staged->file_dir_fd, staged->file_name,
                                    staged->dir_fd, staged->last) == 0) {
            forget_file_name(staged);
            return SWAP_DONE;
        }
        if (unsupported)
            *errnum = errno;
        // The destination still has the old file: a backup name made for
        // it goes again.
        struct stat named;
        if (fresh &&
            fstatat(staged->dir_fd, relative, &named, AT_SYMLINK_NOFOLLOW) ==
                0 &&
            same_file_identity(&named, &old))
            unlinkat(staged->dir_fd, relative, 0);
        *message = _("cannot create regular file %s");
        return SWAP_FAILED;
    }
    struct stat displaced;
    if (fstatat(staged->file_dir_fd, staged->file_name, &displaced,
                AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file_identity(&displaced, &old)) {
        // The old file's second name goes; the backup's stays.
        unlinkat(staged->file_dir_fd, staged->file_name, 0);
        forget_file_name(staged);
        return SWAP_DONE;
    }
    // Another file took the destination's name meanwhile and is what the
    // new one displaced: it takes the backup's name in turn, as if it had
    // been there first, and the old file leaves it (whoever replaced it
    // kept it, or chose not to).
    if (renameat2(staged->file_dir_fd, staged->file_name, staged->dir_fd,
                  relative, RENAME_EXCHANGE) == 0 ||
        rename_entry(staged->file_dir_fd, staged->file_name, staged->dir_fd,
                     relative, false) == 0) {
        unlinkat(staged->file_dir_fd, staged->file_name, 0);
        forget_file_name(staged);
        return SWAP_DONE;
    }
    *errnum = errno;
    forget_file_name(staged); // it holds that file: never removed
    *message = _("cannot backup %s");
    return SWAP_FAILED;
}

BackupSwap publish_with_backup(StagedCopy *staged, const char *backup,
                               bool no_replace, bool report_copies)
{
    require_state(staged, STAGE_FILLED | STAGE_WAITING);
    if (name_and_close(staged, report_copies) != 0)
        return SWAP_FAILED;
    const char *relative = name_in_staging_dir(staged, backup);
    int errnum = 0;
    const char *message = nullptr;
    // One section: a signal finds the old file under the destination's
    // name, the backup's or both, and the new file in place or undone.
    enter_critical();
    BackupSwap swap =
        swap_in_with_backup(staged, relative, no_replace, &errnum, &message);
    bool held_other = swap == SWAP_FAILED && staged->file_name[0] == '\0';
    leave_critical();
    if (swap == SWAP_DONE) {
        end_staging(staged, STAGE_PUBLISHED);
        return SWAP_DONE;
    }
    if (swap != SWAP_FAILED)
        return swap;
    diagnose(0, errnum, message, quote_name(staged->destination));
    if (held_other) {
        end_staging(staged, STAGE_DISCARDED);
    } else {
        discard_staged(staged, report_copies);
    }
    return SWAP_FAILED;
}

int commit_staged_renames()
{
    // The private directory lies in the directory the copies were renamed
    // into, on its file system, and is held open for reading.
    return run_dir.fd >= 0 ? syncfs(run_dir.fd) : 0;
}

void undo_staged_copies()
{
    size_t used = 0;
    while (used < undo.slot_count && !undo.slots[used].used)
        used++;
    if (used == undo.slot_count || undo.owner != getpid())
        return;
    enter_critical();
    for (size_t i = 0; i < undo.slot_count; i++)
        undo_slot(undo.slots[i], false);
    for (size_t i = 0; i < undo.slot_count; i++) {
        undo_slot(undo.slots[i], true);
        // What was made is gone: the handler has nothing left to do.
        undo.slots[i].used = false;
    }
    leave_critical();
}

void end_staging_run()
{
    remove_run_dir();
}
