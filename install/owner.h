// Turning the owner and group options into numeric ids.
#pragma once

#include "support/settings.h"

// Resolves OWNER_TEXT and GROUP_TEXT (either may be null, giving no_change) as
// a user or group name, or failing that as a number of at most 4294967295.
// Reports "invalid user %s" or "invalid group %s" and exits 1 otherwise.
OwnerAndGroup resolve_owner_and_group(const char *owner_text,
                                      const char *group_text);
