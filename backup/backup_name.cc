// Backup methods chosen by the user's word, and the names of backup files.
#include "backup/backup_name.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "backup/argmatch.h"
#include "paths/names.h"
#include "support/alloc.h"

const char *simple_backup_suffix = "~";

// Synonyms stand next to each other with equal values, so that an
// abbreviation they share is not ambiguous and the list of valid words
// shows them on one line.
static constexpr const char *method_words[] = {
    "none", "off",      "simple", "never", "existing",
    "nil",  "numbered", "t",      nullptr,
};
static constexpr BackupMethod method_values[] = {
    BACKUP_NONE,     BACKUP_NONE,     BACKUP_SIMPLE,    BACKUP_SIMPLE,
    BACKUP_EXISTING, BACKUP_EXISTING, numbered_backups, numbered_backups,
};
static_assert(sizeof method_values[0] == 4);
static_assert(sizeof method_words / sizeof method_words[0] ==
              sizeof method_values / sizeof method_values[0] + 1);

// Every POSIX file system takes names of this many bytes.
static constexpr size_t always_allowed_name = 14;

// Assumed when the file system cannot be asked for its name limit.
static constexpr long fallback_name_max = 255;

// Room beyond the name for ".~N~" and a terminator while N stays short.
static constexpr size_t numbered_room = 9;

static BackupMethod match_method(const char *context, const char *word)
{
    ptrdiff_t index =
        match_argument_or_die(context, word, method_words, method_values,
                              sizeof method_values[0], argmatch_die);
    // Only a replaced argmatch_die can return, and then no value exists.
    if (index < 0)
        abort();
    return method_values[index];
}

BackupMethod select_backup_method(const char *context, const char *word)
{
    if (word != nullptr && *word != '\0')
        return match_method(context, word);
    const char *env = getenv("VERSION_CONTROL");
    if (env != nullptr && *env != '\0')
        return match_method("$VERSION_CONTROL", env);
    return BACKUP_EXISTING;
}

// NAME's directory part (DIR_PART bytes) followed by ".", so that a name
// without one gives ".". The caller frees it.
static char *directory_dot(const char *name, size_t dir_part)
{
    char *dot = static_cast<char *>(alloc_or_die(dir_part + 2));
    memcpy(dot, name, dir_part);
    dot[dir_part] = '.';
    dot[dir_part + 1] = '\0';
    return dot;
}

// Length of the number in ENTRY when ENTRY is a numbered backup of BASE
// (B bytes): BASE, ".~", digits without a leading zero, "~". Else 0.
static size_t backup_number_length(const char *entry, const char *base,
                                   size_t b)
{
    if (strlen(entry) < b + 4 || memcmp(entry, base, b) != 0 ||
        entry[b] != '.' || entry[b + 1] != '~')
        return 0;
    const char *digits = entry + b + 2;
    if (digits[0] < '1' || digits[0] > '9')
        return 0;
    size_t n = 1;
    while (digits[n] >= '0' && digits[n] <= '9')
        n++;
    if (digits[n] != '~' || digits[n + 1] != '\0')
        return 0;
    return n;
}

enum NumberScan {
    SCAN_NONE_FOUND,     // no numbered backup, or no readable directory
    SCAN_SAME_LENGTH,    // the next number is as long as the highest
    SCAN_ONE_DIGIT_MORE, // the highest number was all nines
};

// The name under construction: FILE_LEN bytes of file name, then ".~",
// the next number and "~", in a buffer of SIZE bytes.
struct NumberedName {
    char *text;
    size_t size;
    size_t file_len;
    size_t next_len; // digits of the next number
};

// Makes the next number DIGITS (N bytes, all nines when ALL_NINES) plus
// one, growing the buffer when the number needs it.
static void store_successor(NumberedName &name, const char *digits, size_t n,
                            bool all_nines)
{
    size_t next_len = n + all_nines;
    size_t needed = name.file_len + 2 + next_len + 2;
    if (name.size < needed) {
        name.text =
            static_cast<char *>(array_realloc_or_die(name.text, 2, needed));
        name.size = 2 * needed;
    }
    char *q = name.text + name.file_len + 2;
    if (all_nines) {
        q[0] = '1';
        memset(q + 1, '0', n);
    } else {
        memcpy(q, digits, n);
        char *d = q + n;
        while (*--d == '9')
            *d = '0';
        ++*d;
    }
    q[next_len] = '~';
    q[next_len + 1] = '\0';
    name.next_len = next_len;
}

// Leaves in NAME the file name, ".~", one more than the highest number of
// the file's numbered backups in DIR (1 when none) and "~".
static NumberScan scan_numbered_backups(NumberedName &name, DIR *dir,
                                        const char *base, size_t b)
{
    NumberScan outcome = SCAN_NONE_FOUND;
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_ino == 0)
            continue;
        size_t n = backup_number_length(entry->d_name, base, b);
        if (n == 0)
            continue;
        // Greater than the highest so far means at least its successor.
        const char *next = name.text + name.file_len + 2;
        if (n < name.next_len ||
            (n == name.next_len && memcmp(entry->d_name + b + 2, next, n) < 0))
            continue;
        const char *digits = entry->d_name + b + 2;
        bool all_nines = strspn(digits, "9") == n;
        store_successor(name, digits, n, all_nines);
        outcome = all_nines ? SCAN_ONE_DIGIT_MORE : SCAN_SAME_LENGTH;
    }
    return outcome;
}

// Cuts the last component of NAME to fit the name limit of the directory
// whose name DIR_DOT gives. FILE_BASE_LEN is the length of the last
// component of the file being backed up.
static void fit_name_limit(char *name, const char *dir_dot,
                           size_t file_base_len)
{
    char *last = name + (last_component(name) - name);
    size_t c = base_length(last);
    if (c <= always_allowed_name)
        return;
    errno = 0;
    long limit = pathconf(dir_dot, _PC_NAME_MAX);
    if (limit < 0) {
        if (errno == 0)
            return; // no limit at all
        limit = fallback_name_max;
    }
    if (c <= static_cast<size_t>(limit))
        return;
    // Keeps the cut inside the name even if a file system reports nonsense.
    size_t max = limit > 0 ? limit : 1;
    size_t k = file_base_len < max ? file_base_len : max - 1;
    last[k] = '~';
    last[k + 1] = '\0';
}

char *backup_file_name(const char *file, BackupMethod method)
{
    size_t file_len = strlen(file);
    size_t suffix_size = strlen(simple_backup_suffix) + 1;
    size_t room = suffix_size > numbered_room ? suffix_size : numbered_room;
    NumberedName name = {
        .text = static_cast<char *>(alloc_or_die(file_len + room + 1)),
        .size = file_len + room + 1,
        .file_len = file_len,
        .next_len = 1,
    };
    const char *base = last_component(file);
    size_t b = base_length(base);
    char *dir_dot = directory_dot(file, base - file);
    memcpy(name.text, file, file_len);
    if (method == BACKUP_SIMPLE) {
        memcpy(name.text + file_len, simple_backup_suffix, suffix_size);
    } else {
        memcpy(name.text + file_len, ".~1~", 5);
        NumberScan outcome = SCAN_NONE_FOUND;
        if (DIR *dir = opendir(dir_dot)) {
            outcome = scan_numbered_backups(name, dir, base, b);
            closedir(dir);
        }
        if (outcome == SCAN_NONE_FOUND && method == BACKUP_EXISTING)
            memcpy(name.text + file_len, simple_backup_suffix, suffix_size);
        // A name as long as an existing backup's fits where that one does.
        if (outcome == SCAN_SAME_LENGTH)
            goto out;
    }
    fit_name_limit(name.text, dir_dot, b);
out:
    free(dir_dot);
    return name.text;
}
