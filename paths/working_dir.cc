// Recording the working directory so that it can be returned to later.
#include "paths/working_dir.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "paths/chdir-long.h"
#include "support/alloc.h"
#include "support/diagnostics.h"
#include "support/fd.h"
#include "support/gettext.h"

int save_working_dir(SavedDir *saved)
{
    saved->path = nullptr;
    // Only a descriptor works whatever the name's length. A directory
    // refuses write-only opens (EISDIR) here, so one we cannot read ends up
    // recorded by name.
    saved->descriptor = open_above_stdio(".", O_RDONLY, 0);
    if (saved->descriptor < 0)
        saved->descriptor = open_above_stdio(".", O_WRONLY, 0);
    if (saved->descriptor >= 0)
        return 0;
    saved->path = get_working_dir_name();
    return saved->path != nullptr ? 0 : -1;
}

int restore_working_dir(const SavedDir *saved)
{
    if (saved->descriptor >= 0)
        return fchdir(saved->descriptor);
    return chdir_long(saved->path);
}

void free_saved_dir(SavedDir *saved)
{
    if (saved->descriptor >= 0)
        close(saved->descriptor);
    free(saved->path);
}

char *get_working_dir_name()
{
    // With no buffer the library allocates one of the size needed.
    char *name = getcwd(nullptr, 0);
    if (name == nullptr && errno == ENOMEM)
        memory_exhausted();
    return name;
}

void report_cwd_save_failure(int errnum)
{
    diagnose(0, errnum, "%s", _("unable to record current working directory"));
    exit(exit_failure);
}

void report_cwd_restore_failure(int errnum)
{
    diagnose(0, errnum, "%s",
             _("failed to return to initial working directory"));
    exit(exit_failure);
}
