// Whether a new file keeps the access list its directory's default list
// gives it.
#include "support/inherited_acl.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "support/fd.h"

static constexpr const char access_list[] = "system.posix_acl_access";
static constexpr const char default_list[] = "system.posix_acl_default";

// Beyond this many directories up the walk gives up, and drops the list.
static constexpr int max_walk = 4096;

static bool trusted_owner(const struct stat &st)
{
    return st.st_uid == geteuid() || st.st_uid == 0;
}

// Whether the directory DIR_FD has a default access list. Read through
// /proc, as a descriptor held for its path alone cannot read attributes;
// a list that cannot be read counts as one.
static bool has_default_list(int dir_fd)
{
    ProcFdName name = proc_fd_name(dir_fd);
    if (getxattr(dir_fd == AT_FDCWD ? "." : name.text, default_list, nullptr,
                 0) >= 0)
        return true;
    return errno != ENODATA && errno != EOPNOTSUPP;
}

// The parent of the directory FD, whose status is *ST, as ACL_KEPT or
// ACL_DROPPED once it settles where FD's default list came from, else
// ACL_UNDECIDED with the parent's descriptor in *PARENT and its status in
// *ST, to go on from.
static InheritedAcl look_above(int fd, struct stat *st, int *parent)
{
    *parent = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat up;
    if (*parent < 0 || fstat(*parent, &up) != 0)
        return ACL_DROPPED;
    // The top of the file system is its own parent.
    if (up.st_dev == st->st_dev && up.st_ino == st->st_ino)
        return ACL_KEPT;
    if (!trusted_owner(up))
        return ACL_DROPPED;
    // A list of the user's or root's own making starts here.
    if (!has_default_list(*parent))
        return ACL_KEPT;
    *st = up;
    return ACL_UNDECIDED;
}

InheritedAcl inherited_acl_in(int dir_fd)
{
    struct stat st;
    if (fstatat(dir_fd, "", &st, AT_EMPTY_PATH) != 0 || !trusted_owner(st))
        return ACL_DROPPED;
    if (!has_default_list(dir_fd))
        return ACL_KEPT;
    InheritedAcl result = ACL_DROPPED;
    int fd = dir_fd;
    for (int i = 0; i < max_walk; i++) {
        int parent;
        result = look_above(fd, &st, &parent);
        if (fd != dir_fd)
            close(fd);
        fd = parent;
        if (result != ACL_UNDECIDED)
            break;
        result = ACL_DROPPED;
    }
    if (fd >= 0 && fd != dir_fd)
        close(fd);
    return result;
}

int settle_inherited_acl(int fd, int dir_fd, InheritedAcl policy, mode_t mode)
{
    if (policy == ACL_KEPT)
        return 0;
    // Without a list of its own the file has its mode, or less where a
    // default list with no other entries narrowed it: never more. Asked
    // first, since removing a list the file lacks succeeds all the same.
    if (fgetxattr(fd, access_list, nullptr, 0) < 0)
        return errno == ENODATA || errno == EOPNOTSUPP ? 0 : -1;
    if (policy == ACL_UNDECIDED && inherited_acl_in(dir_fd) == ACL_KEPT)
        return 0;
    if (fremovexattr(fd, access_list) != 0)
        return -1;
    return fchmod(fd, mode);
}
