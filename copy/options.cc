// The copy engine's options record and its consistency check.
#include "copy/options.h"

#include <unistd.h>

// The checks stay in release builds, so the platform's assertion failure
// must stay declared whatever NDEBUG says.
#undef NDEBUG
#include <assert.h>

static_assert(sizeof(mode_t) == 4, "modes are unsigned 32-bit values");

// Like assert, but kept in release builds and naming the engine and the
// check's own text, so that a failure is recognisable in any build.
#define CHECK_OPTION(condition)                                                \
    ((condition)                                                               \
         ? static_cast<void>(0)                                                \
         : __assert_fail(#condition, "copy", __LINE__, "valid_options"))

bool valid_options(const CopyOptions *co)
{
    CHECK_OPTION(co != ((void *)0));
    // The check's text is part of the failure message: keep its spacing.
    // clang-format off
    CHECK_OPTION(((unsigned int) (co->backup_type) <= numbered_backups));
    // clang-format on
    // The stringified text keeps single spaces however the lines break.
    CHECK_OPTION(((co->sparse_mode) == SPARSE_NEVER ||
                  (co->sparse_mode) == SPARSE_AUTO ||
                  (co->sparse_mode) == SPARSE_ALWAYS));
    CHECK_OPTION(!(co->hard_link && co->symbolic_link));
    CHECK_OPTION(((co->sync_mode) == SYNC_NONE ||
                  (co->sync_mode) == SYNC_REPLACED ||
                  (co->sync_mode) == SYNC_ALL));
    return true;
}

void fill_install_options(CopyOptions *co)
{
    *co = {
        .backup_type = BACKUP_NONE,
        .specials_as_regular = true,
        .link_following = FOLLOW_ALWAYS,
        .remove_existing_first = true,
        .remove_after_open_fails = false,
        .hard_link = false,
        .prompt_mode = PROMPT_DEFAULT,
        .rename_first = false,
        .may_chown = geteuid() == 0,
        .stay_on_device = false,
        .keep_owner = false,
        .keep_mode = false,
        .keep_times = false,
        .keep_links = false,
        .keep_required = false,
        .recurse = false,
        .use_fixed_mode = true,
        .fixed_mode = 0600,
        .unnamed_final = false,
        .final_mode = 0600,
        .inherited_acl = ACL_UNDECIDED,
        .sparse_mode = SPARSE_AUTO,
        .symbolic_link = false,
        .mode_mask = 0,
        .only_if_newer = false,
        .report_copies = false,
        .input_is_terminal = false,
        .created_files = nullptr,
        .seen_sources = nullptr,
        .sync_mode = SYNC_REPLACED,
    };
}
