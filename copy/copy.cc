// The copy engine's entry: copying one source file to one destination name.
#include "copy/copy.h"

#include <errno.h>
#include <error.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backup/backup_name.h"
#include "copy/created_set.h"
#include "copy/file_data.h"
#include "copy/same_file.h"
#include "support/gettext.h"
#include "support/quote.h"

// Moves the existing DESTINATION out of the way: unlinked, or renamed to
// its backup name, stored in *BACKUP (null when none was made; the caller
// frees it). False after reporting a refusal or failure.
static bool clear_destination(const char *source, const char *destination,
                              const CopyOptions *options, char **backup)
{
    *backup = nullptr;
    if (options->backup_type == BACKUP_NONE) {
        // A symbolic link goes itself; the file it leads to is not touched.
        if (unlink(destination) != 0 && errno != ENOENT) {
            error(0, errno, _("cannot remove %s"), quote_name(destination));
            return false;
        }
        return true;
    }
    char *name = backup_file_name(destination, options->backup_type);
    if (strcmp(name, source) == 0) {
        error(0, 0, _("backing up %s would destroy source;  %s not copied"),
              quote_name_n(0, destination), quote_name_n(1, source));
        free(name);
        return false;
    }
    if (rename(destination, name) != 0) {
        int saved = errno;
        free(name);
        // Gone meanwhile: nothing left to keep.
        if (saved == ENOENT)
            return true;
        error(0, saved, _("cannot backup %s"), quote_name(destination));
        return false;
    }
    *backup = name;
    return true;
}

// Examines the existing DESTINATION (status DEST) against the source and
// refuses what must not be replaced.
static bool may_replace(const char *source, const struct stat *source_status,
                        const char *destination, const struct stat *dest,
                        const CopyOptions *options)
{
    if (!same_file_allowed(source, source_status, destination, dest, options)) {
        error(0, 0, _("%s and %s are the same file"), quote_name_n(0, source),
              quote_name_n(1, destination));
        return false;
    }
    if (S_ISDIR(dest->st_mode)) {
        error(0, 0, _("cannot overwrite directory %s with non-directory"),
              quote_name(destination));
        return false;
    }
    // Numbered backups keep the first copy under its own backup name.
    if (options->backup_type != numbered_backups &&
        created_earlier(options->created_files, destination, dest)) {
        error(0, 0, _("will not overwrite just-created %s with %s"),
              quote_name_n(0, destination), quote_name_n(1, source));
        return false;
    }
    return true;
}

// Printed before the data is copied, so it appears for failed copies too.
static void report_copy(const char *source, const char *destination,
                        const char *backup)
{
    printf("%s -> %s", quote_name_n(0, source), quote_name_n(1, destination));
    if (backup != nullptr)
        printf(_(" (backup: %s)"), quote_name(backup));
    putchar('\n');
}

// Puts BACKUP back in the place of DESTINATION after a failed copy.
static void restore_backup(const char *backup, const char *destination,
                           const CopyOptions *options)
{
    if (rename(backup, destination) != 0) {
        error(0, errno, _("cannot un-backup %s"), quote_name(destination));
        return;
    }
    if (options->report_copies)
        printf(_("%s -> %s (unbackup)\n"), quote_name_n(0, backup),
               quote_name_n(1, destination));
}

static bool copy_one(const char *source, const char *destination,
                     bool destination_absent, CopyOptions *options,
                     bool *copied_into_self)
{
    *copied_into_self = false;
    struct stat source_status, dest;
    char *backup = nullptr;
    if (stat(source, &source_status) != 0) {
        error(0, errno, _("cannot stat %s"), quote_name(source));
        return false;
    }
    if (S_ISDIR(source_status.st_mode)) {
        error(0, 0, _("omitting directory %s"), quote_name(source));
        return false;
    }
    if (!destination_absent) {
        if (stat(destination, &dest) != 0) {
            if (errno != ENOENT) {
                error(0, errno, _("cannot stat %s"), quote_name(destination));
                return false;
            }
            // Absent, or a dangling symbolic link, which stays: creating
            // the copy refuses to write through it.
        } else if (!may_replace(source, &source_status, destination, &dest,
                                options) ||
                   !clear_destination(source, destination, options, &backup))
            return false;
    }
    if (options->report_copies)
        report_copy(source, destination, backup);
    bool ok = copy_file_data(source, destination, options, options->fixed_mode,
                             &source_status);
    if (ok)
        note_created_file(options->created_files, destination);
    else if (backup != nullptr)
        restore_backup(backup, destination, options);
    free(backup);
    return ok;
}

bool copy(const char *source, const char *destination, bool destination_absent,
          CopyOptions *options, bool *copied_into_self, bool *rename_succeeded)
{
    // Moves are never made, so there is nothing to tell through it.
    static_cast<void>(rename_succeeded);
    valid_options(options);
    return copy_one(source, destination, destination_absent, options,
                    copied_into_self);
}
