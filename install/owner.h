// Turning the owner and group options into numeric ids.
#pragma once

#include <stdint.h>

#include "paths/make_dir_path.h"

// The ids to give installed files; no_change leaves one as it is.
struct OwnerAndGroup {
    uint32_t owner_uid;
    uint32_t group_gid;
};

// Resolves OWNER_TEXT and GROUP_TEXT (either may be null, giving no_change) as
// a user or group name, or failing that as a number of at most 4294967295.
// Reports "invalid user %s" or "invalid group %s" and exits 1 otherwise.
OwnerAndGroup resolve_owner_and_group(const char *owner_text,
                                      const char *group_text);
