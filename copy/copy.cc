// The copy engine's entry: copying one source file to one destination name.
#include "copy/copy.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "backup/backup_name.h"
#include "copy/created_set.h"
#include "copy/file_data.h"
#include "copy/same_file.h"
#include "paths/resolve.h"
#include "support/gettext.h"
#include "support/quote.h"

static bool same_identity(const struct stat *a, const struct stat *b)
{
    return a->st_ino == b->st_ino && a->st_dev == b->st_dev;
}

// Whether renaming the destination to BACKUP would replace the source:
// BACKUP is the source's file, or the link the source name is. Compared
// as files, since one file has many spellings.
static bool backup_is_source(const char *source,
                             const struct stat *source_status,
                             const StagedCopy *staged, const char *backup)
{
    struct stat entry, source_entry;
    if (fstatat(staged->dir_fd, name_in_staging_dir(staged, backup), &entry,
                AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (same_identity(&entry, source_status))
        return true;
    return S_ISLNK(entry.st_mode) && lstat(source, &source_entry) == 0 &&
           same_identity(&entry, &source_entry);
}

// Moves the existing destination aside as its backup, kept in STAGED
// (none when it vanished meanwhile). False after reporting a refusal or
// failure.
static bool make_backup(const char *source, const struct stat *source_status,
                        StagedCopy *staged, const CopyOptions *options)
{
    const char *destination = staged->destination;
    char *name = backup_file_name(destination, options->backup_type);
    if (backup_is_source(source, source_status, staged, name)) {
        error(0, 0, _("backing up %s would destroy source;  %s not copied"),
              quote_name_n(0, destination), quote_name_n(1, source));
        free(name);
        return false;
    }
    if (move_to_backup(staged, name) != 0) {
        int saved = errno;
        free(name);
        // Gone meanwhile: nothing left to keep.
        if (saved == ENOENT)
            return true;
        error(0, saved, _("cannot backup %s"), quote_name(destination));
        return false;
    }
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

// Checks the destination, if there is one, and moves it aside when a
// backup is asked for. Without a backup it stays until the new file is
// renamed over it. False after reporting.
static bool prepare_destination(const char *source,
                                const struct stat *source_status,
                                StagedCopy *staged, const CopyOptions *options)
{
    const char *destination = staged->destination;
    struct stat dest;
    if (stat_destination(staged, &dest) != 0) {
        if (errno != ENOENT) {
            error(0, errno, _("cannot stat %s"), quote_name(destination));
            return false;
        }
        // Absent, or a dangling symbolic link, which the new file replaces.
        staged->destination_free = true;
        return true;
    }
    if (!may_replace(source, source_status, destination, &dest, options))
        return false;
    return options->backup_type == BACKUP_NONE ||
           make_backup(source, source_status, staged, options);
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

static bool copy_one(const char *source, const char *destination,
                     bool destination_absent, int dir_fd, bool private_dir,
                     CopyOptions *options, StagedCopy *staged,
                     struct stat *source_status)
{
    OpenedSource opened;
    if (!open_source(source, &opened))
        return false;
    *source_status = opened.status;
    if (S_ISDIR(source_status->st_mode)) {
        error(0, 0, _("omitting directory %s"), quote_name(source));
        close_source(&opened);
        return false;
    }
    start_staging(staged, destination, dir_fd, private_dir);
    staged->destination_free = destination_absent;
    bool refused = staged->refused.name != nullptr;
    if (refused)
        report_refused_link(destination, &staged->refused);
    if (refused ||
        (!destination_absent &&
         !prepare_destination(source, source_status, staged, options))) {
        close_source(&opened);
        discard_staged(staged, false);
        return false;
    }
    if (options->report_copies)
        report_copy(source, destination, staged->backup);
    if (!copy_file_data(source, &opened, options, options->fixed_mode,
                        staged)) {
        discard_staged(staged, options->report_copies);
        return false;
    }
    return true;
}

bool copy(const char *source, const char *destination, bool destination_absent,
          CopyOptions *options, bool *copied_into_self, bool *rename_succeeded)
{
    // Moves are never made, so there is nothing to tell through it.
    static_cast<void>(rename_succeeded);
    valid_options(options);
    *copied_into_self = false;
    StagedCopy staged;
    struct stat source_status;
    return copy_one(source, destination, destination_absent, -1, false, options,
                    &staged, &source_status) &&
           finish_copy(&staged, options);
}

bool stage_copy(const char *source, const char *destination, int dir_fd,
                bool private_dir, CopyOptions *options, StagedCopy *staged,
                struct stat *source_status)
{
    valid_options(options);
    return copy_one(source, destination, false, dir_fd, private_dir, options,
                    staged, source_status);
}

bool finish_copy(StagedCopy *staged, CopyOptions *options)
{
    if (!publish_staged(staged, options->report_copies))
        return false;
    note_created_file(options->created_files, staged->destination,
                      &staged->status);
    return true;
}

void abandon_copy(StagedCopy *staged, const CopyOptions *options)
{
    discard_staged(staged, options->report_copies);
}
