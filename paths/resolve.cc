// Opening a name without following the symbolic links another user could
// have planted on the way.
#include "paths/resolve.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "paths/names.h"
#include "paths/user_access.h"
#include "support/alloc.h"
#include "support/diagnostics.h"
#include "support/fd.h"
#include "support/gettext.h"
#include "support/quote.h"

// The kernel's own limit on links followed in one lookup.
static constexpr int max_links = 40;
// A search-only handle: enough to look below a directory or read status.
static constexpr int step_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// 0 not yet tried, 1 the kernel resolves without links, -1 it cannot.
static int openat2_state;

struct Walk {
    LinkTrust trust;
    int links; // followed so far
    uid_t euid;
    RefusedLink *refused;
    // Once another user's link has been followed because that user could
    // read what it leads to, the rest of the walk is judged as that user,
    // the reader, would meet it: every directory searched, and what is
    // reached at the end read, with the reader's rights. Meanwhile nothing
    // is opened for more than its path.
    bool judging;
    uid_t reader;
    bool unreachable;  // something on the way the reader could not pass
    char *reader_link; // that link as spelled, up to it; or null
    bool reader_last;  // it is the given name's last component
};

static int walk_name(Walk &walk, int at, const char *text, int flags, bool top);

// Closes FD, keeping errno as it was.
static void close_quietly(int fd)
{
    int saved = errno;
    close(fd);
    errno = saved;
}

// The flags to open a component with that the caller asked FLAGS for:
// while the walk is judged for a reader, the path alone, as the reader's
// right to open it is known only once it is reached.
static int open_flags(const Walk &walk, int flags)
{
    return walk.judging ? O_PATH | (flags & O_DIRECTORY) : flags;
}

// Notes whether the reader could search the directory AT, in which the
// walk is about to look a name up.
static void judge_search(Walk &walk, int at)
{
    struct stat st;
    if (!walk.judging || walk.unreachable)
        return;
    if (fstatat(at, "", &st, AT_EMPTY_PATH) != 0 ||
        !user_may(groups_of(walk.reader), at, st, ACCESS_SEARCH))
        walk.unreachable = true;
}

// Whether the reader could take the object FD of status ST for reading
// from where the walk stands: a regular file it may read, or a directory
// it may search to go on below. Anything else (a terminal, a device that
// never ends, a FIFO) would hand over what is not a file's contents.
static bool reader_may_read(const Walk &walk, int fd, const struct stat &st)
{
    if (walk.unreachable)
        return false;
    if (S_ISREG(st.st_mode))
        return user_may(groups_of(walk.reader), fd, st, ACCESS_READ);
    return S_ISDIR(st.st_mode) &&
           user_may(groups_of(walk.reader), fd, st, ACCESS_SEARCH);
}

// Whether only root and the effective user may make entries in the
// directory AT: then a link found there with more than one name still
// had them put by one of those two.
static bool only_trusted_write(int at, uid_t euid)
{
    struct stat st;
    return fstatat(at, "", &st, AT_EMPTY_PATH) == 0 &&
           (st.st_uid == 0 || st.st_uid == euid) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether FD, search-only, is worth no more than that to FLAGS.
static bool path_only(int flags)
{
    return (flags & O_PATH) != 0;
}

// Gives the object held search-only by FD the open FLAGS ask for. Its
// entry under /proc stands for that object, whatever its names are now.
static int reopen(int fd, int flags)
{
    if (path_only(flags))
        return fd;
    int opened = open(proc_fd_name(fd).text, (flags & ~O_NOFOLLOW) | O_CLOEXEC);
    close_quietly(fd);
    return opened;
}

// A new string of the first LENGTH bytes of TEXT.
static char *copy_prefix(const char *text, size_t length)
{
    char *name = static_cast<char *>(alloc_or_die(length + 1));
    memcpy(name, text, length);
    name[length] = '\0';
    return name;
}

// Records the refusal of the link NAME (taken over) for WHY, unless an
// inner one was refused first; sets errno to EPERM.
static void refuse(Walk &walk, char *name, bool last, mode_t target_mode,
                   RefusedWhy why = REFUSED_OWNER)
{
    if (walk.refused->name == nullptr)
        *walk.refused = {
            .name = name, .last = last, .target_mode = target_mode, .why = why};
    else
        free(name);
    errno = EPERM;
}

// Follows the link held by LINK_FD (status LINK), found as COMPONENT in
// the directory AT, toward an object opened with FLAGS. SHOWN_END is where
// the link's name ends in TEXT. LINK_FD is closed here.
static int follow_link(Walk &walk, int at, const char *component, int link_fd,
                       const struct stat &link, int flags, const char *text,
                       const char *shown_end, bool top_last)
{
    size_t shown = static_cast<size_t>(shown_end - text);
    bool trusted_owner = link.st_uid == 0 || link.st_uid == walk.euid;
    // With more than one name, such a link may have been linked where it
    // is by anyone who may write there, wherever it points.
    if (trusted_owner && link.st_nlink > 1 &&
        !only_trusted_write(at, walk.euid)) {
        close(link_fd);
        refuse(walk, copy_prefix(text, shown), top_last, 0, REFUSED_LINKED);
        return -1;
    }
    // The reader's own links lead where the reader would be led.
    bool trusted =
        trusted_owner || (walk.judging && link.st_uid == walk.reader);
    struct statfs fs;
    // Links under /proc stand for objects, not names; they cannot be
    // walked, and only those of this user or of root are taken. Each
    // process finds its own there, so none leads where the reader could
    // have gone.
    if (trusted && fstatfs(link_fd, &fs) == 0 &&
        fs.f_type == PROC_SUPER_MAGIC) {
        close(link_fd);
        if (walk.judging)
            walk.unreachable = true;
        return openat_retrying(at, component,
                               open_flags(walk, flags) | O_CLOEXEC, 0);
    }
    if (!trusted && walk.judging) {
        // A second user's link on the reader's way: no one user's rights
        // tell what may be read through both.
        close(link_fd);
        refuse(walk, copy_prefix(text, shown), top_last, 0);
        return -1;
    }
    if (++walk.links > max_links) {
        close(link_fd);
        errno = ELOOP;
        return -1;
    }
    char *target = static_cast<char *>(alloc_or_die(PATH_MAX));
    ssize_t length = readlinkat(link_fd, "", target, PATH_MAX);
    close_quietly(link_fd);
    if (length < 0 || length >= PATH_MAX) {
        if (length >= 0)
            errno = ENAMETOOLONG;
        free(target);
        return -1;
    }
    target[length] = '\0';
    if (trusted) {
        int fd = walk_name(walk, at, target, flags, false);
        free(target);
        return fd;
    }
    // Until the target is known to be the link owner's, or readable by
    // that owner, it is only looked at, never opened for use.
    bool judge = walk.trust == TRUST_READABLE;
    if (judge) {
        walk.judging = true;
        walk.reader = link.st_uid;
        walk.unreachable = false;
    }
    int fd = walk_name(walk, at, target, O_PATH | (flags & O_DIRECTORY), false);
    free(target);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) != 0) {
        close_quietly(fd);
        fd = -1;
    }
    if (fd < 0) {
        walk.judging = false;
        return -1;
    }
    if (st.st_uid == link.st_uid) {
        walk.judging = false;
        return reopen(fd, flags);
    }
    if (judge && reader_may_read(walk, fd, st)) {
        // Opened for use only at the end, once all below is judged too.
        walk.reader_link = copy_prefix(text, shown);
        walk.reader_last = top_last;
        return fd;
    }
    walk.judging = false;
    close(fd);
    refuse(walk, copy_prefix(text, shown), top_last, st.st_mode);
    return -1;
}

// Opens COMPONENT of the directory AT with FLAGS; a link there is followed
// under the walk's rule.
static int open_component(Walk &walk, int at, const char *component, int flags,
                          const char *text, const char *shown_end,
                          bool top_last)
{
    int fd = openat_retrying(at, component, flags | O_NOFOLLOW | O_CLOEXEC, 0);
    // A search-only open of anything but a directory takes a link itself
    // rather than failing on it: its status tells.
    bool may_be_link = path_only(flags) && (flags & O_DIRECTORY) == 0;
    if (fd >= 0 && !may_be_link)
        return fd;
    if (fd < 0) {
        if (errno != ELOOP && !(errno == ENOTDIR && (flags & O_DIRECTORY) != 0))
            return -1;
        int failed = errno;
        fd = openat_retrying(at, component, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        errno = failed;
    }
    int failed = errno;
    struct stat link;
    if (fstat(fd, &link) != 0) {
        close_quietly(fd);
        return -1;
    }
    if (!S_ISLNK(link.st_mode)) {
        if (may_be_link)
            return fd;
        // Swapped since the first look: what stands there now is judged
        // as that look judged what stood there then.
        close(fd);
        errno = failed;
        return -1;
    }
    return follow_link(walk, at, component, fd, link, flags, text, shown_end,
                       top_last);
}

// Opens TEXT relative to AT (held by the caller) with FLAGS, one component
// at a time. TOP tells that TEXT is the name the caller gave, not a
// link's target.
static int walk_name(Walk &walk, int at, const char *text, int flags, bool top)
{
    const char *p = text;
    int current = at;
    bool own = false;
    if (*p == '/') {
        current = openat_retrying(AT_FDCWD, "/", step_flags, 0);
        if (current < 0)
            return -1;
        own = true;
        while (*p == '/')
            p++;
    }
    if (*p == '\0') {
        if (!own) {
            errno = ENOENT; // an empty name, or a link to ""
            return -1;
        }
        int fd = openat_retrying(current, ".",
                                 open_flags(walk, flags) | O_CLOEXEC, 0);
        close_quietly(current);
        return fd;
    }
    char component[NAME_MAX + 1];
    for (;;) {
        const char *end = strchrnul(p, '/');
        const char *next = end;
        while (*next == '/')
            next++;
        bool last = *next == '\0';
        size_t length = static_cast<size_t>(end - p);
        int fd = -1;
        if (length > NAME_MAX) {
            errno = ENAMETOOLONG;
        } else {
            memcpy(component, p, length);
            component[length] = '\0';
            int want =
                !last
                    ? step_flags
                    : open_flags(walk, flags | (*end == '/' ? O_DIRECTORY : 0));
            judge_search(walk, current);
            fd = open_component(walk, current, component, want, text, end,
                                top && last);
        }
        if (own)
            close_quietly(current);
        if (fd < 0 || last)
            return fd;
        current = fd;
        own = true;
        p = next;
    }
}

int open_without_links(int dir_fd, const char *name, int flags)
{
    open_how how = {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd;
    do
        fd = syscall(SYS_openat2, dir_fd, name, &how, sizeof how);
    while (fd < 0 && errno == EINTR);
    return fd < 0 ? -1 : fd_above_stdio(static_cast<int>(fd));
}

int open_trusted(int dir_fd, const char *name, int flags, LinkTrust trust,
                 RefusedLink *refused)
{
    *refused = {};
    flags |= O_CLOEXEC;
    if (openat2_state >= 0) {
        // One call resolves a name without links, which most names are.
        open_how how = {};
        how.flags = static_cast<uint64_t>(flags);
        how.resolve = RESOLVE_NO_SYMLINKS;
        long fd;
        do
            fd = syscall(SYS_openat2, dir_fd, name, &how, sizeof how);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            openat2_state = 1;
            return fd_above_stdio(static_cast<int>(fd));
        }
        if (errno == ENOSYS)
            openat2_state = -1;
        else if (errno != ELOOP)
            return -1;
    }
    Walk walk = {.trust = trust,
                 .links = 0,
                 .euid = geteuid(),
                 .refused = refused,
                 .judging = false,
                 .reader = 0,
                 .unreachable = false,
                 .reader_link = nullptr,
                 .reader_last = false};
    int fd = walk_name(walk, dir_fd, name, flags, true);
    if (fd >= 0 && walk.judging) {
        // What the reader's link led to, or what lies below it: the
        // reader's own, or what the reader could read from there.
        struct stat st = {};
        if (fstat(fd, &st) != 0 || walk.unreachable ||
            (st.st_uid != walk.reader && !reader_may_read(walk, fd, st))) {
            close(fd);
            refuse(walk, walk.reader_link, walk.reader_last, st.st_mode);
            return -1;
        }
        fd = reopen(fd, flags);
    }
    free(walk.reader_link);
    return fd_above_stdio(fd);
}

void report_refused_link(const char *operand, RefusedLink *refused)
{
    if (refused->why == REFUSED_LINKED)
        diagnose(0, 0,
                 _("%s: not following symbolic link %s: another user could "
                   "have linked it there"),
                 quote_name_n(0, operand), quote_name_n(1, refused->name));
    else
        diagnose(0, 0,
                 _("%s: not following symbolic link %s owned by another user"),
                 quote_name_n(0, operand), quote_name_n(1, refused->name));
    free(refused->name);
    refused->name = nullptr;
}

int open_parent_trusted(const char *name, RefusedLink *refused)
{
    *refused = {};
    if (last_component(name) == name)
        return AT_FDCWD;
    char *directory = dir_name_of(name);
    int fd = open_trusted(AT_FDCWD, directory, O_PATH | O_DIRECTORY,
                          TRUST_OWNED, refused);
    int saved = errno;
    free(directory);
    errno = saved;
    return fd;
}
