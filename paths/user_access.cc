// What another user than the one running could do to a file: judged from
// its owner, permission bits and access list against that user's groups.
#include "paths/user_access.h"

#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/xattr.h>

#include "support/alloc.h"
#include "support/fd.h"

static constexpr char access_list_name[] = "system.posix_acl_access";

// The last user groups_of was asked for; its array lives for the run.
static UserGroups cached_user;
static bool cached;

const UserGroups &groups_of(uid_t uid)
{
    if (cached && cached_user.uid == uid)
        return cached_user;
    int saved = errno;
    cached_user.uid = uid;
    cached_user.count = 0;
    const passwd *pw = getpwuid(uid);
    if (pw != nullptr) {
        int count = 16;
        for (;;) {
            cached_user.groups = static_cast<gid_t *>(array_realloc_or_die(
                cached_user.groups, static_cast<size_t>(count),
                sizeof *cached_user.groups));
            int room = count;
            if (getgrouplist(pw->pw_name, pw->pw_gid, cached_user.groups,
                             &count) >= 0)
                break;
            // COUNT now says how many there are, or stays when the lookup
            // failed otherwise: ask again with more room either way.
            if (count <= room)
                count = room * 2;
        }
        cached_user.count = static_cast<size_t>(count);
    }
    endpwent();
    endgrent();
    cached = true;
    errno = saved;
    return cached_user;
}

static bool in_group(const UserGroups &user, gid_t gid)
{
    for (size_t i = 0; i < user.count; i++)
        if (user.groups[i] == gid)
            return true;
    return false;
}

int read_access_list(int fd, AccessEntry *entries)
{
    // A descriptor held for its path alone cannot read attributes; its
    // entry under /proc stands for the same object.
    ProcFdName proc = {};
    if (fd != AT_FDCWD)
        proc = proc_fd_name(fd);
    const char *name = fd == AT_FDCWD ? "." : proc.text;
    unsigned char list[sizeof(posix_acl_xattr_header) +
                       max_access_entries * sizeof(posix_acl_xattr_entry)];
    ssize_t size = getxattr(name, access_list_name, list, sizeof list);
    if (size < 0)
        return errno == ENODATA || errno == EOPNOTSUPP ? 0 : -1;
    size_t bytes = static_cast<size_t>(size);
    posix_acl_xattr_header header;
    if (bytes < sizeof header ||
        (bytes - sizeof header) % sizeof(posix_acl_xattr_entry) != 0) {
        errno = EINVAL;
        return -1;
    }
    memcpy(&header, list, sizeof header);
    if (le32toh(header.a_version) != POSIX_ACL_XATTR_VERSION) {
        errno = EINVAL;
        return -1;
    }
    int count = 0;
    for (size_t at = sizeof header; at < bytes;
         at += sizeof(posix_acl_xattr_entry)) {
        posix_acl_xattr_entry e;
        memcpy(&e, list + at, sizeof e);
        entries[count++] = {.tag = le16toh(e.e_tag),
                            .perm = le16toh(e.e_perm),
                            .id = le32toh(e.e_id)};
    }
    return count;
}

// The permission bits of the class USER falls in.
static unsigned class_bits(const UserGroups &user, const struct stat &st)
{
    if (user.uid == st.st_uid)
        return (st.st_mode >> 6) & 7;
    if (in_group(user, st.st_gid))
        return (st.st_mode >> 3) & 7;
    return st.st_mode & 7;
}

// The system's reading of an access list: the owner's entry for the
// owner, a named user's entry within the mask, else any matching group
// entry within the mask (one that matches but falls short refuses, since
// the others' entry is then not looked at), else the others' entry.
static bool list_grants(const UserGroups &user, const struct stat &st,
                        const AccessEntry *entries, int count, unsigned want)
{
    unsigned mask = 7, others = 0;
    for (int i = 0; i < count; i++) {
        if (entries[i].tag == ACL_MASK)
            mask = entries[i].perm;
        else if (entries[i].tag == ACL_OTHER)
            others = entries[i].perm;
    }
    if (user.uid == st.st_uid)
        return ((st.st_mode >> 6) & want) == want;
    for (int i = 0; i < count; i++)
        if (entries[i].tag == ACL_USER && entries[i].id == user.uid)
            return (entries[i].perm & mask & want) == want;
    bool matched = false;
    for (int i = 0; i < count; i++) {
        const AccessEntry &e = entries[i];
        bool member = (e.tag == ACL_GROUP_OBJ && in_group(user, st.st_gid)) ||
                      (e.tag == ACL_GROUP && in_group(user, e.id));
        if (!member)
            continue;
        if ((e.perm & mask & want) == want)
            return true;
        matched = true;
    }
    return !matched && (others & want) == want;
}

bool user_may(const UserGroups &user, int fd, const struct stat &st,
              unsigned want)
{
    AccessEntry entries[max_access_entries];
    int count = read_access_list(fd, entries);
    if (count < 0)
        return false;
    if (count == 0)
        return (class_bits(user, st) & want) == want;
    return list_grants(user, st, entries, count, want);
}

// Whether some user other than NAME has GID as primary group.
static bool primary_group_of_another(const char *name, gid_t gid)
{
    bool found = false;
    setpwent();
    while (const passwd *pw = getpwent())
        if (pw->pw_gid == gid && strcmp(pw->pw_name, name) != 0) {
            found = true;
            break;
        }
    endpwent();
    return found;
}

bool is_private_group(uid_t uid, gid_t gid)
{
    int saved = errno;
    bool result = false;
    char *name = nullptr;
    const passwd *pw = getpwuid(uid);
    const group *gr = nullptr;
    if (pw == nullptr || pw->pw_gid != gid)
        goto out;
    name = strdup_or_die(pw->pw_name);
    gr = getgrgid(gid);
    if (gr == nullptr || strcmp(gr->gr_name, name) != 0)
        goto out;
    for (char **member = gr->gr_mem; *member != nullptr; member++)
        if (strcmp(*member, name) != 0)
            goto out;
    result = !primary_group_of_another(name, gid);
out:
    endpwent();
    endgrent();
    free(name);
    errno = saved;
    return result;
}
