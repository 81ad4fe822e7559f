// Turning the owner and group options into numeric ids.
#include "install/owner.h"

#include <error.h>
#include <grp.h>
#include <pwd.h>

#include "install/xstrtol.h"
#include "support/gettext.h"
#include "support/quote.h"

// TEXT read as a number that fits an id; otherwise reports MESSAGE with
// the quoted text and exits 1.
static uint32_t number_or_die(const char *text, const char *message)
{
    uint64_t value = 0;
    if (xstrtoul(text, 0, &value) != number_ok || value > UINT32_MAX)
        error(1, 0, message, quote_name(text));
    return static_cast<uint32_t>(value);
}

// A name wins over a number, even when it is made of digits.
static uint32_t resolve_owner(const char *text)
{
    if (text == nullptr)
        return no_change;
    const passwd *user = getpwnam(text);
    uint32_t id = user != nullptr ? user->pw_uid
                                  : number_or_die(text, _("invalid user %s"));
    endpwent();
    return id;
}

static uint32_t resolve_group(const char *text)
{
    if (text == nullptr)
        return no_change;
    const group *found = getgrnam(text);
    uint32_t id = found != nullptr ? found->gr_gid
                                   : number_or_die(text, _("invalid group %s"));
    endgrent();
    return id;
}

OwnerAndGroup resolve_owner_and_group(const char *owner_text,
                                      const char *group_text)
{
    uint32_t owner_uid = resolve_owner(owner_text);
    uint32_t group_gid = resolve_group(group_text);
    return {.owner_uid = owner_uid, .group_gid = group_gid};
}
