// Deciding whether a source and a destination that lead to one file may
// still be copied.
#include "copy/same_file.h"

#include <stdlib.h>
#include <string.h>

#include "paths/names.h"
#include "support/fd.h"

bool same_file_allowed(const char *source, const struct stat *source_status,
                       const char *destination,
                       const struct stat *destination_status,
                       const CopyOptions *options)
{
    if (!same_file_identity(source_status, destination_status))
        return true;
    struct stat dest_entry, source_entry;
    if (lstat(destination, &dest_entry) != 0 ||
        lstat(source, &source_entry) != 0)
        return true;
    bool source_is_link = S_ISLNK(source_entry.st_mode);
    bool dest_is_link = S_ISLNK(dest_entry.st_mode);
    if (source_is_link && dest_is_link)
        return true;
    bool same_entry = same_file_identity(&source_entry, &dest_entry);
    // The destination entry is moved aside or unlinked before the copy is
    // created; only when that takes the source's data with it is it unsafe.
    if (options->backup_type != BACKUP_NONE) {
        if (same_entry)
            return !same_file_name(source, destination);
        return !(source_is_link && !dest_is_link);
    }
    if (dest_is_link)
        return true;
    if (same_entry && dest_entry.st_nlink > 1 &&
        !same_file_name(source, destination))
        return true;
    return !source_is_link && !same_entry;
}

bool same_file_name(const char *a, const char *b)
{
    const char *base_a = last_component(a);
    const char *base_b = last_component(b);
    size_t length = base_length(base_a);
    if (length != base_length(base_b) || memcmp(base_a, base_b, length) != 0)
        return false;
    char *dir_a = dir_name_of(a);
    char *dir_b = dir_name_of(b);
    struct stat status_a, status_b;
    // A directory that cannot be read is none the other name can be in:
    // the answer must come back, since an equality function asks.
    bool same = stat(dir_a, &status_a) == 0 && stat(dir_b, &status_b) == 0 &&
                same_file_identity(&status_a, &status_b);
    free(dir_a);
    free(dir_b);
    return same;
}
