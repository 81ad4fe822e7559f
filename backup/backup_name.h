// Backup methods chosen by the user's word, and the names of backup files.
#pragma once

#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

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

// The highest numbered backup of one file: the entry's own name, in which
// the file's name takes BASE_LEN bytes and the number DIGITS_LEN.
struct HighestBackup {
    char *entry;
    size_t base_len;
    size_t digits_len;
};

// What one directory told about its backups, kept for a run: a file of a
// directory is backed up many times over (a whole tree into one
// directory), and listing it for each would cost a pass over every entry
// per file. Only the last directory asked about is kept. Zero-initialised
// it knows nothing; forget_backup_listing releases it.
struct BackupListing {
    bool known; // dev and ino name the directory
    dev_t dev;
    ino_t ino;
    DIR *dir;  // open once numbers were needed; read again when stale
    bool read; // highest holds what dir showed, and this run's backups
    bool name_max_known;
    long name_max;          // -1: no limit
    HighestBackup *highest; // sorted by the file's name
    size_t count;
    size_t capacity;
};

// A new name for the backup of NAME (not ending in "/") by METHOD, which is
// not BACKUP_NONE. NAME's last component lies in the directory DIR_FD
// (AT_FDCWD for the working directory), which the caller holds; the result
// keeps NAME's directory part as spelled. Numbered names come from one
// listing of that directory, read through DIR_FD on first need and kept
// in LISTING for later calls about the same directory (only the last
// directory is kept); its name limit is looked up once too, and a simple name
// too long for it is shortened to fit. *NUMBERED tells whether the result is a
// numbered name, which is to be taken only while free. A numbered name
// that does not fit gives null with errno ENAMETOOLONG: shortened, it
// would be a simple name, which each later backup would replace. Prints
// nothing; the caller frees the result.
char *backup_file_name(BackupListing *listing, int dir_fd, const char *name,
                       BackupMethod method, bool *numbered);

// Tells LISTING that BACKUP, a numbered name that backup_file_name
// gave for the listing's directory, now exists, so that the next name for
// its file is higher.
void note_backup_made(BackupListing *listing, const char *backup);

// Tells LISTING that BACKUP, a numbered name as above, was found
// taken: the directory is listed afresh, and BACKUP counts as present.
void note_backup_taken(BackupListing *listing, const char *backup);

// Drops what LISTING keeps, its name limit too, closing the listing's
// directory; the next name is worked out afresh. For the end of a run, and for
// callers that change the directory themselves between names.
void forget_backup_listing(BackupListing *listing) noexcept;
