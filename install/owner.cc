// Turning the owner and group options into numeric ids.
#include "install/owner.h"

#include <error.h>
#include <grp.h>
#include <pwd.h>

#include "install/xstrtol.h"
#include "support/diagnostics.h"
#include "support/gettext.h"
#include "support/quote.h"

// Whether TEXT reads as a number that fits an id; the value goes to *ID.
static bool read_id(const char *text, uint32_t *id)
{
    uint64_t value = 0;
    if (xstrtoul(text, 0, &value) != number_ok || value > UINT32_MAX)
        return false;
    *id = static_cast<uint32_t>(value);
    return true;
}

// TEXT, unknown as a name, as a number; else, when ACCEPT_UNKNOWN, a name
// whose id stays unknown (*NAMED set, no_change returned); else MESSAGE
// with the quoted text, and the end of the process.
static uint32_t number_or_name(const char *text, bool accept_unknown,
                               const char *message, bool *named)
{
    uint32_t id = no_change;
    if (read_id(text, &id))
        return id;
    // An empty text names nobody, on any system.
    if (!accept_unknown || text[0] == '\0')
        diagnose(1, 0, message, quote_name(text));
    *named = true;
    return no_change;
}

// A name wins over a number, even when it is made of digits.
static uint32_t resolve_owner(const char *text, bool accept_unknown,
                              bool *named)
{
    if (text == nullptr)
        return no_change;
    const passwd *user = getpwnam(text);
    *named = user != nullptr;
    uint32_t id = user != nullptr ? user->pw_uid
                                  : number_or_name(text, accept_unknown,
                                                   _("invalid user %s"), named);
    endpwent();
    return id;
}

static uint32_t resolve_group(const char *text, bool accept_unknown,
                              bool *named)
{
    if (text == nullptr)
        return no_change;
    const group *found = getgrnam(text);
    *named = found != nullptr;
    uint32_t id = found != nullptr
                      ? found->gr_gid
                      : number_or_name(text, accept_unknown,
                                       _("invalid group %s"), named);
    endgrent();
    return id;
}

OwnerAndGroup resolve_owner_and_group(const char *owner_text,
                                      const char *group_text,
                                      bool accept_unknown)
{
    OwnerAndGroup ids = {};
    ids.owner_uid = resolve_owner(owner_text, accept_unknown, &ids.owner_named);
    ids.group_gid = resolve_group(group_text, accept_unknown, &ids.group_named);
    return ids;
}
