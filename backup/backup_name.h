// Backup methods chosen by the user's word, and the names of backup files.
#pragma once

#include <stdint.h>

// How an existing file is kept before it is replaced.
enum BackupMethod : uint32_t {
    BACKUP_NONE = 0,      // no backup
    BACKUP_SIMPLE = 1,    // NAME followed by simple_backup_suffix
    BACKUP_EXISTING = 2,  // numbered if NAME has numbered backups already
    numbered_backups = 3, // NAME.~N~, N one above the highest present
};

// Suffix of simple backups, "~" unless the program sets a new copy; never
// freed.
extern const char *simple_backup_suffix;

// The method WORD names, or when WORD is null or empty the one
// $VERSION_CONTROL names, or when that is unset or empty BACKUP_EXISTING.
// CONTEXT names the setting in messages. A word that names no method, or
// more than one, is reported and calls argmatch_die, which ends the process.
BackupMethod select_backup_method(const char *context, const char *word);

// A new name for the backup of NAME (not ending in "/") by METHOD, which is
// not BACKUP_NONE; numbered names come from a scan of NAME's directory, and
// a name too long for that directory is shortened to fit. Prints nothing;
// the caller frees the result.
char *backup_file_name(const char *name, BackupMethod method);
