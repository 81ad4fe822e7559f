// Backup methods chosen by the user's word, and the names of backup files.
#include "backup/backup_name.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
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

// Length of the number in ENTRY when ENTRY names a numbered backup of some
// file: the file's name, ".~", digits without a leading zero, "~". Else 0.
// The file's name then takes the first *BASE_LEN bytes.
static size_t backup_number_length(const char *entry, size_t *base_len)
{
    size_t len = strlen(entry);
    if (len < 4 || entry[len - 1] != '~')
        return 0;
    size_t start = len - 1;
    while (start > 0 && entry[start - 1] >= '0' && entry[start - 1] <= '9')
        start--;
    size_t n = len - 1 - start;
    if (n == 0 || entry[start] == '0' || start < 2 || entry[start - 1] != '~' ||
        entry[start - 2] != '.')
        return 0;
    *base_len = start - 2;
    return n;
}

static int compare_bases(const char *a, size_t a_len, const char *b,
                         size_t b_len)
{
    int order = memcmp(a, b, a_len < b_len ? a_len : b_len);
    if (order != 0)
        return order;
    return a_len < b_len ? -1 : a_len > b_len;
}

// Whether number A (A_LEN digits, no leading zero) is below number B.
static bool number_below(const char *a, size_t a_len, const char *b,
                         size_t b_len)
{
    return a_len != b_len ? a_len < b_len : memcmp(a, b, a_len) < 0;
}

static const char *digits_of(const HighestBackup &h)
{
    return h.entry + h.base_len + 2;
}

static int compare_highest(const void *a, const void *b) noexcept
{
    const HighestBackup *x = static_cast<const HighestBackup *>(a);
    const HighestBackup *y = static_cast<const HighestBackup *>(b);
    int order = compare_bases(x->entry, x->base_len, y->entry, y->base_len);
    if (order != 0)
        return order;
    // The highest number of a file last, where the merge keeps it.
    if (number_below(digits_of(*x), x->digits_len, digits_of(*y),
                     y->digits_len))
        return -1;
    return number_below(digits_of(*y), y->digits_len, digits_of(*x),
                        x->digits_len);
}

// The index of the file BASE (B bytes) in the listing, or where it would
// go; *FOUND tells which.
static size_t find_base(const BackupListing *listing, const char *base,
                        size_t b, bool *found)
{
    size_t low = 0, high = listing->count;
    while (low < high) {
        size_t mid = low + (high - low) / 2;
        const HighestBackup &h = listing->highest[mid];
        int order = compare_bases(h.entry, h.base_len, base, b);
        if (order == 0) {
            *found = true;
            return mid;
        }
        if (order < 0)
            low = mid + 1;
        else
            high = mid;
    }
    *found = false;
    return low;
}

static void forget_numbers(BackupListing *listing) noexcept
{
    for (size_t i = 0; i < listing->count; i++)
        free(listing->highest[i].entry);
    listing->count = 0;
    listing->read = false;
}

static void append_highest(BackupListing *listing, char *entry, size_t base_len,
                           size_t digits_len)
{
    if (listing->count == listing->capacity) {
        listing->capacity = listing->capacity == 0 ? 16 : 2 * listing->capacity;
        listing->highest = static_cast<HighestBackup *>(array_realloc_or_die(
            listing->highest, listing->capacity, sizeof *listing->highest));
    }
    listing->highest[listing->count++] = {
        .entry = entry, .base_len = base_len, .digits_len = digits_len};
}

// Reads the numbered backups of every file from the listing's directory,
// keeping the highest of each. An unreadable directory shows none.
static void read_numbers(BackupListing *listing)
{
    forget_numbers(listing);
    listing->read = true;
    if (listing->dir == nullptr)
        return;
    rewinddir(listing->dir);
    while (const dirent *entry = readdir(listing->dir)) {
        size_t base_len;
        size_t n = entry->d_ino == 0
                       ? 0
                       : backup_number_length(entry->d_name, &base_len);
        if (n != 0)
            append_highest(listing, strdup_or_die(entry->d_name), base_len, n);
    }
    if (listing->count == 0)
        return;
    qsort(listing->highest, listing->count, sizeof *listing->highest,
          compare_highest);
    size_t kept = 0;
    for (size_t i = 0; i < listing->count; i++) {
        const HighestBackup &h = listing->highest[i];
        bool last_of_base =
            i + 1 == listing->count ||
            compare_bases(h.entry, h.base_len, listing->highest[i + 1].entry,
                          listing->highest[i + 1].base_len) != 0;
        if (last_of_base)
            listing->highest[kept++] = h;
        else
            free(h.entry);
    }
    listing->count = kept;
}

// Makes the listing stand for the directory DIR_FD; -1 when its status
// cannot be read, and nothing is kept then.
static int use_directory(BackupListing *listing, int dir_fd)
{
    struct stat st;
    if (fstatat(dir_fd, "", &st, AT_EMPTY_PATH) != 0) {
        forget_backup_listing(listing);
        return -1;
    }
    if (listing->known && st.st_dev == listing->dev &&
        st.st_ino == listing->ino)
        return 0;
    forget_backup_listing(listing);
    listing->known = true;
    listing->dev = st.st_dev;
    listing->ino = st.st_ino;
    return 0;
}

// The listing's numbers, read through DIR_FD (the listing's directory) on
// first need. A descriptor opened for reading through the held one lists
// the very directory the caller holds, whatever its name leads to now.
static void need_numbers(BackupListing *listing, int dir_fd)
{
    if (listing->read)
        return;
    if (listing->dir == nullptr) {
        int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            listing->dir = fdopendir(fd);
            if (listing->dir == nullptr)
                close(fd);
        }
    }
    read_numbers(listing);
}

// The name limit of the directory DIR_FD, looked up once per directory:
// -1 for none. LOOKED tells whether use_directory has been asked about
// DIR_FD in this call already.
static long name_limit(BackupListing *listing, int dir_fd, bool looked)
{
    if (!looked)
        use_directory(listing, dir_fd);
    if (listing->name_max_known)
        return listing->name_max;
    errno = 0;
    long limit = dir_fd == AT_FDCWD ? pathconf(".", _PC_NAME_MAX)
                                    : fpathconf(dir_fd, _PC_NAME_MAX);
    if (limit < 0 && errno != 0)
        limit = fallback_name_max;
    listing->name_max_known = listing->known;
    listing->name_max = limit;
    return limit;
}

// The name under construction: FILE_LEN bytes of file name, then ".~",
// the next number and "~", in a buffer of SIZE bytes.
struct NumberedName {
    char *text;
    size_t size;
    size_t file_len;
};

// Makes the number DIGITS (N bytes) plus one the next number, growing the
// buffer when it needs another digit. Returns whether it did.
static bool store_successor(NumberedName &name, const char *digits, size_t n)
{
    bool all_nines = strspn(digits, "9") >= n;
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
    return all_nines;
}

// Cuts the last component of NAME to fit the name limit of the directory
// DIR_FD. FILE_BASE_LEN is the length of the last component of the file
// being backed up; LOOKED as for name_limit. Returns whether it cut.
static bool fit_name_limit(BackupListing *listing, char *name, int dir_fd,
                           size_t file_base_len, bool looked)
{
    char *last = name + (last_component(name) - name);
    size_t c = base_length(last);
    if (c <= always_allowed_name)
        return false;
    long limit = name_limit(listing, dir_fd, looked);
    if (limit < 0 || c <= static_cast<size_t>(limit))
        return false;
    // Keeps the cut inside the name even if a file system reports nonsense.
    size_t max = limit > 0 ? limit : 1;
    size_t k = file_base_len < max ? file_base_len : max - 1;
    last[k] = '~';
    last[k + 1] = '\0';
    return true;
}

char *backup_file_name(BackupListing *listing, int dir_fd, const char *file,
                       BackupMethod method, bool *numbered)
{
    size_t file_len = strlen(file);
    size_t suffix_size = strlen(simple_backup_suffix) + 1;
    size_t room = suffix_size > numbered_room ? suffix_size : numbered_room;
    NumberedName name = {
        .text = static_cast<char *>(alloc_or_die(file_len + room + 1)),
        .size = file_len + room + 1,
        .file_len = file_len,
    };
    const char *base = last_component(file);
    size_t b = base_length(base);
    memcpy(name.text, file, file_len);
    *numbered = false;
    // A simple name needs no look at the directory unless it is long.
    bool looked = method != BACKUP_SIMPLE;
    bool listed = looked && use_directory(listing, dir_fd) == 0;
    if (method == BACKUP_SIMPLE) {
        memcpy(name.text + file_len, simple_backup_suffix, suffix_size);
    } else {
        memcpy(name.text + file_len, ".~1~", 5);
        *numbered = method == numbered_backups;
        bool found = false;
        size_t at = 0;
        if (listed) {
            need_numbers(listing, dir_fd);
            at = find_base(listing, base, b, &found);
        }
        if (found) {
            const HighestBackup &h = listing->highest[at];
            *numbered = true;
            // A name as long as an existing backup's fits where that one
            // does.
            if (!store_successor(name, digits_of(h), h.digits_len))
                return name.text;
        } else if (method == BACKUP_EXISTING) {
            memcpy(name.text + file_len, simple_backup_suffix, suffix_size);
        }
    }
    // Cut, a numbered name would be the one simple name that every later
    // backup replaces, each losing the one before.
    if (fit_name_limit(listing, name.text, dir_fd, b, looked) && *numbered) {
        free(name.text);
        errno = ENAMETOOLONG;
        return nullptr;
    }
    return name.text;
}

// Records the number of BACKUP, a numbered name in the listing's
// directory, unless the listing shows a higher one for its file already.
static void record_number(BackupListing *listing, const char *backup)
{
    const char *entry = last_component(backup);
    size_t base_len;
    size_t n = backup_number_length(entry, &base_len);
    if (n == 0 || !listing->read)
        return;
    bool found;
    size_t at = find_base(listing, entry, base_len, &found);
    if (found) {
        HighestBackup &h = listing->highest[at];
        if (!number_below(digits_of(h), h.digits_len, entry + base_len + 2, n))
            return;
        free(h.entry);
        h = {.entry = strdup_or_die(entry),
             .base_len = base_len,
             .digits_len = n};
        return;
    }
    // A file of a new name is rare (it had no numbered backup, and its
    // name comes again in this run): a sorted insert is cheap enough.
    append_highest(listing, strdup_or_die(entry), base_len, n);
    HighestBackup added = listing->highest[listing->count - 1];
    memmove(listing->highest + at + 1, listing->highest + at,
            (listing->count - 1 - at) * sizeof *listing->highest);
    listing->highest[at] = added;
}

void note_backup_made(BackupListing *listing, const char *backup)
{
    record_number(listing, backup);
}

void note_backup_taken(BackupListing *listing, const char *backup)
{
    if (!listing->known)
        return;
    // Someone else makes backups here too: what they made is only known
    // from the directory itself.
    read_numbers(listing);
    record_number(listing, backup);
}

void forget_backup_listing(BackupListing *listing) noexcept
{
    forget_numbers(listing);
    if (listing->dir != nullptr)
        closedir(listing->dir);
    listing->dir = nullptr;
    listing->known = false;
    listing->name_max_known = false;
}
