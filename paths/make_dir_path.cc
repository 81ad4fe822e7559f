// Creating a directory together with its missing leading directories.
#include "paths/make_dir_path.h"

#include <assert.h>
#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "paths/names.h"
#include "paths/planted_dir.h"
#include "paths/resolve.h"
#include "support/alloc.h"
#include "support/diagnostics.h"
#include "support/fd.h"
#include "support/gettext.h"
#include "support/quote.h"

static constexpr uint32_t SET_ID_AND_STICKY = 07000;
static constexpr uint32_t OWNER_WRITE_SEARCH = 0300;
static constexpr size_t FIX_WINDOW = 64;

// The state of one walk down the work copy of the name. The working
// directory never changes: each component is made and opened relative to
// the descriptor of its parent, so names of any length work and nothing
// this run made is reached through a name someone else could replace.
struct DirWalk {
    char *work;     // the name without trailing slashes, cut in place
    int fd;         // the directory reached so far, or AT_FDCWD
    bool below_new; // FD is, or lies below, a directory this run made
    uint32_t create_mode;
    bool fix_leading; // leading directories get their mode at the end
    int fix_base;     // held: where the first of those was made
    size_t fix_start; // where its component starts in WORK
    size_t *fixups;   // where each of those ends in WORK, oldest first
    size_t fixup_count;
    const char *operand; // the name as the caller gave it, for messages
    RefusedLink refused; // the link an existing component would follow
};

static char *skip_slashes(char *p)
{
    while (*p == '/')
        p++;
    return p;
}

// The slash that ends the component starting at P (after any slashes it
// begins with), or null for the last one.
static char *next_slash(char *p)
{
    return strchr(skip_slashes(p), '/');
}

// Opens the directory NAME below DIR_FD. A symbolic link is followed only
// when REFUSED is not null, and only when trusted; else *REFUSED names it.
// Read-only where it may be read, else for search only, which still lets
// the walk work below it and change its owner.
static int open_dir_at(int dir_fd, const char *name, RefusedLink *refused)
{
    if (refused != nullptr) {
        int fd = open_trusted(dir_fd, name, O_RDONLY | O_DIRECTORY, TRUST_OWNED,
                              refused);
        if (fd < 0 && errno == EACCES)
            fd = open_trusted(dir_fd, name, O_PATH | O_DIRECTORY, TRUST_OWNED,
                              refused);
        return fd;
    }
    int flags = O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    int fd = openat_retrying(dir_fd, name, O_RDONLY | flags, 0);
    if (fd < 0 && errno == EACCES)
        fd = openat_retrying(dir_fd, name, O_PATH | flags, 0);
    return fd_above_stdio(fd);
}

// Refuses the existing directory FD of status ST, shown as SHOWN, when
// another user may have planted it there (see refuse_planted_dir).
static bool refuse_adopted(const DirRequest &request, int fd,
                           const struct stat &st, const char *shown)
{
    return refuse_planted_dir(fd, st, request.owner, shown);
}

// The same for a directory whose status is still to be read.
static bool refuse_adopted(const DirRequest &request, int fd, const char *shown)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        diagnose(0, errno, _("cannot stat %s"), quote_name(shown));
        return true;
    }
    return refuse_adopted(request, fd, st, shown);
}

// Whether the directory FD that this run has just made as SHOWN below
// PARENT_FD for REQUEST is still the one it made, and not one that
// another user put in its place in the meantime. A new directory is the
// effective user's, or already the owner's the request gives it (a
// parallel run making the same tree gave it away first, and whoever that
// owner is gets the directory anyway); where the file system gives every
// file one owner, it is that of its parent, and then only a parent that
// no group and no one else may write rules out a swap.
static bool still_made_here(const DirRequest &request, int parent_fd, int fd,
                            const char *shown)
{
    struct stat st, parent;
    if (fstat(fd, &st) != 0) {
        diagnose(0, errno, _("cannot stat %s"), quote_name(shown));
        return false;
    }
    if (st.st_uid == geteuid() ||
        (request.owner != no_change && st.st_uid == request.owner) ||
        (fstatat(parent_fd, "", &parent, AT_EMPTY_PATH) == 0 &&
         parent.st_uid == st.st_uid &&
         (parent.st_mode & (S_IWGRP | S_IWOTH)) == 0))
        return true;
    diagnose(0, 0,
             _("not using %s: the directory made there was replaced by one "
               "that another user owns"),
             quote_name(shown));
    return false;
}

// Reports a failure to enter NAME with ERRNUM and MESSAGE, or the link
// that WALK refused there.
static void report_entry_error(DirWalk &walk, int errnum, const char *message,
                               const char *name)
{
    if (walk.refused.name != nullptr)
        report_refused_link(walk.operand, &walk.refused);
    else
        diagnose(0, errnum, message, quote_name(name));
}

// Changes the mode of the directory FD. A search-only descriptor refuses
// fchmod; its entry under /proc/self/fd stands for that very directory,
// whatever has happened to its name since.
static int change_dir_mode(int fd, uint32_t mode)
{
    if (fchmod(fd, mode) == 0)
        return 0;
    if (errno != EBADF)
        return -1;
    return chmod(proc_fd_name(fd).text, mode);
}

static void announce(const DirRequest &request, const char *name)
{
    if (request.announce_format != nullptr)
        diagnose(0, 0, request.announce_format, quote_name(name));
}

// Adds the directory NAME, just made and open as FD, to the caller's list.
static void note_made(const DirRequest &request, const char *name, int fd)
{
    MadeDirs *made = request.made;
    if (made == nullptr)
        return;
    struct stat st;
    made->dirs = static_cast<MadeDir *>(
        array_realloc_or_die(made->dirs, made->count + 1, sizeof *made->dirs));
    made->dirs[made->count++] = {
        .name = strdup_or_die(name),
        .group = fstat(fd, &st) == 0 ? st.st_gid : no_change,
    };
}

static bool ids_wanted(const DirRequest &request)
{
    return request.owner != no_change || request.group != no_change;
}

// Whether the final directory needs more than mkdir gives it.
static bool final_fix_due(const DirRequest &request)
{
    return ids_wanted(request) || (request.final_mode & SET_ID_AND_STICKY);
}

// Gives the directory FD, shown as SHOWN, the requested owner and group.
static bool set_ids(const DirRequest &request, int fd, const char *shown)
{
    if (!ids_wanted(request) ||
        fchownat(fd, "", request.owner, request.group, AT_EMPTY_PATH) == 0)
        return true;
    int saved = errno;
    diagnose(0, saved, _("cannot change owner and/or group of %s"),
             quote_name(shown));
    if (saved == EPERM && request.ids_hint != nullptr)
        diagnose(0, 0, "%s", _(request.ids_hint));
    return false;
}

// Gives the final directory FD its owner and group, and the bits of its
// mode that mkdir does not set; the other bits are left to mkdir and the
// umask.
static bool fix_final_dir(const DirRequest &request, int fd, const char *shown)
{
    bool ok = set_ids(request, fd, shown);
    if ((request.final_mode & SET_ID_AND_STICKY) != 0 &&
        change_dir_mode(fd, request.final_mode) != 0) {
        diagnose(0, errno, _("cannot change permissions of %s"),
                 quote_name(shown));
        ok = false;
    }
    return ok;
}

// Stores FD in *DIR_FD when the caller wants it and all went well, else
// closes it.
static bool hand_over(int fd, bool ok, int *dir_fd)
{
    if (ok && dir_fd != nullptr)
        *dir_fd = fd;
    else if (fd >= 0)
        close(fd);
    return ok;
}

// Creation mode for the leading directories. Without owner write and search
// permission nothing could be made inside them, and changing the owner
// would clear set-ID bits, so those get a private mode and their own mode
// only once everything below them exists.
static void choose_leading_mode(DirWalk &walk, const DirRequest &request)
{
    uint32_t mode = request.leading_mode;
    bool usable = (mode & OWNER_WRITE_SEARCH) == OWNER_WRITE_SEARCH &&
                  !(ids_wanted(request) && (mode & SET_ID_AND_STICKY) != 0);
    walk.create_mode = usable ? mode : 0700;
    walk.fix_leading = !usable;
    if (walk.fix_leading) {
        size_t slashes = 0;
        for (const char *p = walk.work; *p != '\0'; p++)
            slashes += *p == '/';
        walk.fixups = static_cast<size_t *>(
            array_alloc_or_die(slashes + 1, sizeof *walk.fixups));
    }
}

// Where the walk starts: an absolute name from the root ("//" when it
// begins with exactly two slashes, which may name another root), so that
// no step gets more than one component. Returns the first component.
static char *start_walk(DirWalk &walk)
{
    walk.fd = AT_FDCWD;
    if (walk.work[0] != '/')
        return walk.work;
    const char *root = walk.work[1] == '/' && walk.work[2] != '/' ? "//" : "/";
    int fd = open_above_stdio(root, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0)
        return walk.work; // the first step takes the slashes along
    walk.fd = fd;
    return skip_slashes(walk.work);
}

// Why a name that mkdir failed on with MKDIR_ERRNO could not be entered
// when opening it failed with OPEN_ERRNO: that something exists there
// tells nothing when it is a directory that could not be opened.
static int entry_error(int mkdir_errno, int open_errno)
{
    if (mkdir_errno == EEXIST && open_errno != ENOTDIR && open_errno != ELOOP &&
        open_errno != ENOENT)
        return open_errno;
    return mkdir_errno;
}

// Reports that NAME, just made, could not be entered. The walk enters a
// directory by opening it, not by changing into it; the message keeps the
// words that scripts know for this step.
static void report_not_entered(const char *name)
{
    diagnose(0, errno, _("cannot chdir to directory %s"), quote_name(name));
}

// Moves the walk into the directory FD; the one it leaves is closed unless
// the fix-ups start there.
static void step_into(DirWalk &walk, int fd, bool created)
{
    if (walk.fd >= 0 && walk.fd != walk.fix_base)
        close(walk.fd);
    walk.fd = fd;
    walk.below_new = walk.below_new || created;
}

// Makes or passes the leading directory COMPONENT, whose name in the work
// copy is cut at SLASH, and moves the walk into it. What this run made,
// and anything found below it, is opened without following a link: a link
// there was put by someone else.
static bool make_leading_dir(DirWalk &walk, const DirRequest &request,
                             char *component, char *slash)
{
    *slash = '\0';
    bool created = mkdirat(walk.fd, component, walk.create_mode) == 0;
    int mkdir_errno = errno;
    int fd;
    if (created) {
        announce(request, walk.work);
        fd = open_dir_at(walk.fd, component, nullptr);
        if (fd < 0) {
            report_not_entered(walk.work);
            return false;
        }
        if (!still_made_here(request, walk.fd, fd, walk.work) ||
            !set_ids(request, fd, walk.work)) {
            close(fd);
            return false;
        }
        note_made(request, walk.work, fd);
        if (walk.fix_leading) {
            if (walk.fixup_count == 0) {
                walk.fix_base = walk.fd;
                walk.fix_start = static_cast<size_t>(component - walk.work);
            }
            walk.fixups[walk.fixup_count++] =
                static_cast<size_t>(slash - walk.work);
        }
    } else {
        fd = open_dir_at(walk.fd, component,
                         walk.below_new ? nullptr : &walk.refused);
        if (fd < 0) {
            report_entry_error(walk, entry_error(mkdir_errno, errno),
                               _("cannot create directory %s"), walk.work);
            return false;
        }
    }
    step_into(walk, fd, created);
    *slash = '/';
    return true;
}

// Makes every directory above the last component; stores where that
// component starts in *LAST.
static bool make_leading_dirs(DirWalk &walk, const DirRequest &request,
                              char **last)
{
    char *component = start_walk(walk);
    for (char *slash; (slash = next_slash(component)) != nullptr;) {
        if (!make_leading_dir(walk, request, component, slash))
            return false;
        component = skip_slashes(slash + 1);
    }
    *last = component;
    return true;
}

// Opens the directories of fix-ups LO to HI - 1 into FDS, walking again
// from where the first fix-up was made, one component at a time without
// following links. Where the walk breaks off, FDS gets -1 and ERRS the
// error of the open that failed.
static void open_fixups(DirWalk &walk, size_t lo, size_t hi, int *fds,
                        int *errs)
{
    int fd = walk.fix_base;
    bool keep = true; // FD is the walk's own or one of FDS
    int err = 0;
    char *piece = walk.work + walk.fix_start;
    for (size_t j = 0; j < hi;) {
        char *end = next_slash(piece);
        assert(end != nullptr); // every fix-up ends at a slash
        *end = '\0';
        int next = err != 0 ? -1 : open_dir_at(fd, piece, nullptr);
        if (next < 0 && err == 0)
            err = errno;
        *end = '/';
        if (!keep && fd >= 0)
            close(fd);
        fd = next;
        keep = false;
        if (static_cast<size_t>(end - walk.work) == walk.fixups[j]) {
            if (j >= lo) {
                fds[j - lo] = next;
                errs[j - lo] = err;
                keep = true;
            }
            j++;
        }
        piece = skip_slashes(end + 1);
    }
}

// Gives the leading directories made with the private mode their own,
// newest first: a parent without search permission would otherwise bar
// the way to its child. They are reached again FIX_WINDOW at a time,
// deepest window first, which bounds both the descriptors held and the
// walking of very deep names.
static bool fix_leading_modes(DirWalk &walk, const DirRequest &request)
{
    bool ok = true;
    int fds[FIX_WINDOW];
    int errs[FIX_WINDOW];
    for (size_t hi = walk.fixup_count; hi > 0;) {
        size_t lo = hi > FIX_WINDOW ? hi - FIX_WINDOW : 0;
        open_fixups(walk, lo, hi, fds, errs);
        for (size_t i = hi; i-- > lo;) {
            int fd = fds[i - lo];
            errno = errs[i - lo];
            if (fd < 0 || change_dir_mode(fd, request.leading_mode) != 0) {
                // Deeper windows are done; nothing walks this far again.
                walk.work[walk.fixups[i]] = '\0';
                diagnose(0, errno, _("cannot change permissions of %s"),
                         quote_name(walk.work));
                ok = false;
            }
            if (fd >= 0)
                close(fd);
        }
        hi = lo;
    }
    return ok;
}

// Makes the final directory LAST below the walk and stores its descriptor
// in *FD when it had to be opened: to be fixed, or when WANT_FD. When the
// name was too long to be looked up at the start, something already there
// is judged as that lookup would have judged it.
static bool make_final_dir(DirWalk &walk, const DirRequest &request,
                           const char *last, const char *name, bool looked_up,
                           bool want_fd, int *fd)
{
    if (mkdirat(walk.fd, last, request.final_mode) == 0) {
        announce(request, walk.work);
        if (!want_fd && !final_fix_due(request) && request.made == nullptr)
            return true;
        *fd = open_dir_at(walk.fd, last, nullptr);
        if (*fd < 0) {
            report_not_entered(walk.work);
            return false;
        }
        if (!still_made_here(request, walk.fd, *fd, walk.work) ||
            !fix_final_dir(request, *fd, walk.work))
            return false;
        note_made(request, walk.work, *fd);
        return true;
    }
    int mkdir_errno = errno;
    bool follow = !walk.below_new;
    *fd = open_dir_at(walk.fd, last, follow ? &walk.refused : nullptr);
    if (*fd < 0 && walk.refused.name != nullptr) {
        report_refused_link(walk.operand, &walk.refused);
        return false;
    }
    if (*fd < 0) {
        int open_errno = errno;
        struct stat st;
        int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
        if (!looked_up && fstatat(walk.fd, last, &st, flags) == 0 &&
            !S_ISDIR(st.st_mode))
            diagnose(0, 0, _("%s exists but is not a directory"),
                     quote_name(name));
        else
            diagnose(0, entry_error(mkdir_errno, open_errno),
                     _("cannot create directory %s"), quote_name(walk.work));
        return false;
    }
    // Found where it was to be made: judged as one found at the start.
    if (refuse_adopted(request, *fd, name))
        return false;
    if (!looked_up)
        return request.existing_ok || fix_final_dir(request, *fd, name);
    announce(request, walk.work);
    if (!fix_final_dir(request, *fd, walk.work))
        return false;
    note_made(request, walk.work, *fd);
    return true;
}

static bool make_missing_dirs(const DirRequest &request, const char *name,
                              bool looked_up, int *dir_fd)
{
    DirWalk walk = {};
    walk.fix_base = -1;
    walk.operand = name;
    mode_t old_umask = umask(0);
    walk.work = strdup_or_die(name);
    trim_trailing_slashes(walk.work);
    choose_leading_mode(walk, request);

    char *last = nullptr;
    int final_fd = -1;
    bool ok = make_leading_dirs(walk, request, &last);
    umask(old_umask);
    if (ok)
        ok = make_final_dir(walk, request, last, name, looked_up,
                            dir_fd != nullptr, &final_fd);
    if (!fix_leading_modes(walk, request))
        ok = false;
    if (walk.fd >= 0 && walk.fd != walk.fix_base)
        close(walk.fd);
    if (walk.fix_base >= 0)
        close(walk.fix_base);
    free(walk.fixups);
    free(walk.work);
    return hand_over(final_fd, ok, dir_fd);
}

// A lookup that failed with one of these leaves the walk to find out more:
// it names the very component that is missing, is no directory, or is too
// long, and it can create names longer than one lookup accepts.
static bool lookup_may_walk(int errnum)
{
    return errnum == ENOENT || errnum == ENOTDIR || errnum == ENAMETOOLONG;
}

bool take_existing_dir(int fd, const char *name, const DirRequest &request,
                       int *dir_fd)
{
    if (dir_fd != nullptr)
        *dir_fd = -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        diagnose(0, 0, _("%s exists but is not a directory"), quote_name(name));
        close(fd);
        return false;
    }
    // -d names it, or -D would have made it: either way it is taken as
    // what was asked for.
    if (refuse_adopted(request, fd, st, name)) {
        close(fd);
        return false;
    }
    return hand_over(
        fd, request.existing_ok || fix_final_dir(request, fd, name), dir_fd);
}

bool make_dir_path(const char *name, const DirRequest &request,
                   [[maybe_unused]] int *return_error, int *dir_fd)
{
    if (dir_fd != nullptr)
        *dir_fd = -1;
    // One lookup for the whole name, links followed only when trusted;
    // search-only, which is all a directory's owner, mode and entries need.
    RefusedLink refused;
    int fd = open_trusted(AT_FDCWD, name, O_PATH, TRUST_OWNED, &refused);
    if (fd >= 0)
        return take_existing_dir(fd, name, request, dir_fd);
    if (refused.name != nullptr) {
        report_refused_link(name, &refused);
        return false;
    }
    if (name[0] == '\0' || !lookup_may_walk(errno)) {
        diagnose(0, errno, "%s", quote_name(name));
        return false;
    }
    return make_missing_dirs(request, name, errno != ENAMETOOLONG, dir_fd);
}

void free_made_dirs(MadeDirs *made)
{
    for (size_t i = 0; i < made->count; i++)
        free(made->dirs[i].name);
    free(made->dirs);
    *made = {};
}
