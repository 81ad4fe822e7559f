// Installing one file: copy, strip, owner and group, mode, time stamps.
#include "install/install_file.h"

#include <errno.h>
#include <error.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "copy/copy.h"
#include "copy/file_data.h"
#include "install/compare.h"
#include "support/gettext.h"
#include "support/quote.h"

// Runs "strip NAME" from PATH and waits for it; any failure ends the
// process, so no later file is installed after a broken strip.
static void strip_file(const char *name)
{
    // The child's error() and exit would write out whatever report lines
    // are still buffered here, so that they would appear twice.
    fflush(stdout);
    pid_t child = fork();
    if (child < 0)
        error(1, errno, _("fork system call failed"));
    if (child == 0) {
        execlp("strip", "strip", name, static_cast<char *>(nullptr));
        error(0, errno, _("cannot run strip"));
        // The exit handlers would judge the parent's standard output, and
        // report its write error a second time.
        _exit(1);
    }
    int status;
    for (;;) {
        pid_t ended = wait(&status);
        if (ended == child)
            break;
        // With no child left to wait for, waiting again would never end.
        if (ended < 0 && errno != EINTR)
            error(1, errno, _("strip failed"));
    }
    if (status != 0)
        error(1, 0, _("strip failed"));
}

bool install_one_file(const char *source, const char *destination,
                      const InstallSettings &settings, CopyOptions *options)
{
    // A stripped copy can only be compared once it exists.
    if (settings.compare_existing && !settings.strip_after_copy &&
        destination_already_right(source, destination, settings, options))
        return true;
    struct stat source_status;
    if (options->keep_times && stat(source, &source_status) != 0) {
        error(0, errno, _("cannot stat %s"), quote_name(source));
        return false;
    }
    bool copied_into_self;
    if (!copy(source, destination, false, options, &copied_into_self, nullptr))
        return false;
    if (settings.strip_after_copy)
        strip_file(destination);
    if (chown(destination, settings.owner_uid, settings.group_gid) != 0) {
        error(0, errno, _("cannot change ownership of %s"),
              quote_name(destination));
        return false;
    }
    if (chmod(destination, settings.install_mode) != 0) {
        error(0, errno, _("cannot change permissions of %s"),
              quote_name(destination));
        return false;
    }
    if (!options->keep_times)
        return true;
    // The copy engine has given a regular file its times already; only the
    // stripper's rewrite or a special source needs them again.
    if (!settings.strip_after_copy && S_ISREG(source_status.st_mode))
        return true;
    FileTimes times = {.access = source_status.st_atim,
                       .modification = source_status.st_mtim};
    if (set_file_times_by_name(destination, &times) != 0) {
        error(0, errno, _("cannot set time stamps for %s"),
              quote_name(destination));
        return false;
    }
    return true;
}
