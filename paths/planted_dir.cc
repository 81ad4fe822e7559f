// Whether an existing directory that another user owns could have been
// planted where it is by someone other than that user.
#include "paths/planted_dir.h"

#include <error.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/posix_acl.h>
#include <pwd.h>
#include <stdio.h>
#include <unistd.h>

#include "paths/user_access.h"
#include "support/diagnostics.h"
#include "support/fd.h"
#include "support/gettext.h"
#include "support/quote.h"
#include "support/settings.h"

// Why someone other than a directory's owner could have made it where it
// is, judged from the directory that holds it.
enum SharedPlace {
    PLACE_OWN,     // only that owner, root or the effective user could
    PLACE_OWNER,   // the holder belongs to yet another user
    PLACE_OTHERS,  // others may write in the holder
    PLACE_GROUP,   // a group other than the owner's private one may
    PLACE_LIST,    // an access list lets another user or group write
    PLACE_STICKY,  // the holder is sticky: a place for several users
    PLACE_UNKNOWN, // the holder or its access list cannot be read
};

struct Place {
    SharedPlace why;
    uint32_t id; // the holder's owner (PLACE_OWNER) or group (PLACE_GROUP)
};

// Who besides OWNER, root and the effective user may write in the
// directory PARENT_FD of status PARENT through its group or access list.
// With an access list the group's permission bits are the list's mask,
// so the list's own entries decide.
static Place group_writers(int parent_fd, const struct stat &parent,
                           uid_t owner)
{
    AccessEntry entries[max_access_entries];
    int count = read_access_list(parent_fd, entries);
    if (count < 0)
        return {PLACE_UNKNOWN, 0};
    if (count == 0)
        return (parent.st_mode & S_IWGRP) != 0 &&
                       !is_private_group(owner, parent.st_gid)
                   ? Place{PLACE_GROUP, parent.st_gid}
                   : Place{PLACE_OWN, 0};
    unsigned mask = ACCESS_READ | ACCESS_WRITE | ACCESS_SEARCH;
    for (int i = 0; i < count; i++)
        if (entries[i].tag == ACL_MASK)
            mask = entries[i].perm;
    for (int i = 0; i < count; i++) {
        const AccessEntry &e = entries[i];
        if ((e.perm & mask & ACCESS_WRITE) == 0)
            continue;
        if (e.tag == ACL_GROUP_OBJ && !is_private_group(owner, parent.st_gid))
            return {PLACE_GROUP, parent.st_gid};
        if ((e.tag == ACL_USER && e.id != owner && e.id != geteuid()) ||
            (e.tag == ACL_GROUP && !is_private_group(owner, e.id)))
            return {PLACE_LIST, 0};
    }
    return {PLACE_OWN, 0};
}

// Whether a user other than the owner of the existing directory FD (status
// ST) could have made it where it is. Where only its owner (besides root
// and the effective user) may make entries, it is that owner's to make,
// and taking it as it is gives no one anything.
static Place place_of(int fd, const struct stat &st)
{
    struct stat parent;
    // ".." of the descriptor: the directory that really holds it.
    int parent_fd =
        openat_retrying(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (parent_fd < 0 || fstat(parent_fd, &parent) != 0) {
        if (parent_fd >= 0)
            close(parent_fd);
        return {PLACE_UNKNOWN, 0};
    }
    Place place = {PLACE_OWN, 0};
    if (parent.st_uid != st.st_uid && parent.st_uid != 0 &&
        parent.st_uid != geteuid())
        place = {PLACE_OWNER, parent.st_uid};
    else if ((parent.st_mode & S_IWOTH) != 0)
        place = {PLACE_OTHERS, 0};
    else
        place = group_writers(parent_fd, parent, st.st_uid);
    if (place.why == PLACE_OWN && (parent.st_mode & S_ISVTX) != 0)
        place = {PLACE_STICKY, 0};
    close(parent_fd);
    return place;
}

// The name of the user or group ID for a message, or its number, in
// BUFFER.
static const char *id_name(uint32_t id, bool is_group, char (&buffer)[256])
{
    const char *name = nullptr;
    if (is_group) {
        const group *gr = getgrgid(id);
        name = gr != nullptr ? gr->gr_name : nullptr;
        endgrent();
    } else {
        const passwd *pw = getpwuid(id);
        name = pw != nullptr ? pw->pw_name : nullptr;
        endpwent();
    }
    if (name != nullptr)
        snprintf(buffer, sizeof buffer, "%s", name);
    else
        snprintf(buffer, sizeof buffer, "%lu", static_cast<unsigned long>(id));
    return buffer;
}

bool refuse_planted_dir(int fd, const struct stat &st, uint32_t wanted_owner,
                        const char *shown)
{
    if (st.st_uid == 0 || st.st_uid == geteuid() ||
        (wanted_owner != no_change && st.st_uid == wanted_owner))
        return false;
    Place place = place_of(fd, st);
    if (place.why == PLACE_OWN)
        return false;
    char owner[256], other[256];
    const char *who = quote_name_n(1, id_name(st.st_uid, false, owner));
    const char *dir = quote_name(shown);
    switch (place.why) {
    case PLACE_OWNER:
        diagnose(0, 0,
                 _("not taking over %s: it belongs to %s, and %s owns the "
                   "directory that holds it"),
                 dir, who, quote_name_n(2, id_name(place.id, false, other)));
        break;
    case PLACE_OTHERS:
        diagnose(0, 0,
                 _("not taking over %s: it belongs to %s, and others may write "
                   "in the directory that holds it"),
                 dir, who);
        break;
    case PLACE_GROUP:
        diagnose(0, 0,
                 _("not taking over %s: it belongs to %s, and the group %s may "
                   "write in the directory that holds it"),
                 dir, who, quote_name_n(2, id_name(place.id, true, other)));
        break;
    case PLACE_LIST:
        diagnose(0, 0,
                 _("not taking over %s: it belongs to %s, and an access list "
                   "lets others write in the directory that holds it"),
                 dir, who);
        break;
    case PLACE_STICKY:
        diagnose(0, 0,
                 _("not taking over %s: it belongs to %s, and the directory "
                   "that holds it is sticky"),
                 dir, who);
        break;
    case PLACE_OWN:
    case PLACE_UNKNOWN:
        diagnose(0, 0,
                 _("not taking over %s: it belongs to %s, and the directory "
                   "that holds it cannot be examined"),
                 dir, who);
        break;
    }
    return true;
}
