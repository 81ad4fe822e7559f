// The record of what a run installed, as mtree lines that an archiver reads
// to give the entries owners and modes the files on disk lack.
#include "install/metalog.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include "paths/names.h"
#include "paths/resolve.h"
#include "support/alloc.h"
#include "support/diagnostics.h"
#include "support/fd.h"
#include "support/gettext.h"
#include "support/quote.h"
#include "support/settings.h"

static constexpr mode_t metalog_mode = 0644;

// The longest wait for the lock on the metalog. A run of ours holds it
// for one write of buffered records, well under a second even on a busy
// disk; a holder that keeps it longer is not one of ours.
static constexpr int lock_wait_seconds = 5;

// The longest pause between two tries at taking the lock.
static constexpr long max_pause_us = 100000;

// Records wait until this much is pending: a write and two locks per file
// would cost a tenth of the run, while a crash loses only records of a run
// that fails anyway.
static constexpr size_t flush_threshold = size_t{64} * 1024;

const char *unprivileged_hint(const Metalog *log)
{
    return log == nullptr ? nullptr
                          : N_("with --metalog, add --unprivileged to record "
                               "owners and groups without changing them");
}

static void reserve(MetalogLines *lines, size_t more)
{
    if (lines->capacity - lines->length > more)
        return;
    size_t wanted = lines->length + more + 1;
    size_t capacity = lines->capacity < 256 ? 256 : lines->capacity;
    while (capacity < wanted)
        capacity *= 2;
    lines->text = static_cast<char *>(realloc_or_die(lines->text, capacity));
    lines->capacity = capacity;
}

static void add_text(MetalogLines *lines, const char *text, size_t length)
{
    reserve(lines, length);
    memcpy(lines->text + lines->length, text, length);
    lines->length += length;
    lines->text[lines->length] = '\0';
}

static void add_string(MetalogLines *lines, const char *text)
{
    add_text(lines, text, strlen(text));
}

// Some readers take a name with a wildcard as a pattern, which can match
// other names or, with a bracket, not even its own.
static constexpr bool is_wildcard(unsigned char c)
{
    return c == '*' || c == '?' || c == '[' || c == ']';
}

// The bytes that would end a word or a line, start a comment or an
// escape, split a keyword from its value or make a pattern: add_escaped
// writes them as \ooo, which the readers of the format turn back into the
// byte, so that any name round-trips.
static constexpr bool must_escape(unsigned char c)
{
    return c <= ' ' || c >= 0x7f || c == '\\' || c == '#' || c == '=' ||
           is_wildcard(c);
}

// must_escape for every byte value, worked out when compiling: one look
// per byte of every name recorded.
struct EscapedBytes {
    bool escaped[256];
};

static constexpr EscapedBytes find_escaped_bytes()
{
    EscapedBytes bytes = {};
    for (unsigned c = 0; c < 256; c++)
        bytes.escaped[c] = must_escape(static_cast<unsigned char>(c));
    return bytes;
}

static constexpr EscapedBytes escaped_bytes = find_escaped_bytes();

// TEXT with the bytes must_escape names as \ooo.
static void add_escaped(MetalogLines *lines, const char *text, size_t length)
{
    reserve(lines, 4 * length);
    // Through a local pointer: a byte stored through LINES's text could,
    // for all the compiler knows, change LINES, to be read again per byte.
    char *end = lines->text + lines->length;
    for (size_t i = 0; i < length; i++) {
        auto c = static_cast<unsigned char>(text[i]);
        if (escaped_bytes.escaped[c]) {
            snprintf(end, 5, "\\%03o", c);
            end += 4;
        } else {
            *end++ = static_cast<char>(c);
        }
    }
    *end = '\0';
    lines->length = static_cast<size_t>(end - lines->text);
}

// N in BASE (8 or 10), at least WIDTH digits.
static void add_number(MetalogLines *lines, uintmax_t n, unsigned base,
                       int width = 1)
{
    char digits[32];
    int length = 0;
    while (n != 0 || length < width) {
        digits[sizeof digits - 1 - length++] =
            static_cast<char>('0' + n % base);
        n /= base;
    }
    add_text(lines, digits + sizeof digits - length,
             static_cast<size_t>(length));
}

static void add_time(MetalogLines *lines, uintmax_t seconds,
                     uintmax_t nanoseconds)
{
    add_string(lines, " time=");
    add_number(lines, seconds, 10);
    add_string(lines, ".");
    add_number(lines, nanoseconds, 10, 9);
}

// " KEY=NAME" when NAME is given, then " ID_KEY=ID" unless the id is unknown;
// an allocated string.
static char *id_words(const char *key, const char *name, const char *id_key,
                      uint32_t id)
{
    MetalogLines words = {};
    add_string(&words, "");
    if (name != nullptr) {
        add_string(&words, key);
        add_escaped(&words, name, strlen(name));
    }
    if (id != no_change) {
        add_string(&words, id_key);
        add_number(&words, id, 10);
    }
    return words.text;
}

static char *user_words(const char *text, bool named, uint32_t id)
{
    if (text != nullptr && (named || id != no_change))
        return id_words(" uname=", named ? text : nullptr, " uid=", id);
    uid_t euid = geteuid();
    const passwd *user = getpwuid(euid);
    char *words = id_words(" uname=", user != nullptr ? user->pw_name : nullptr,
                           " uid=", euid);
    endpwent();
    return words;
}

static char *group_id_words(uint32_t gid)
{
    const group *found = getgrgid(gid);
    char *words = id_words(
        " gname=", found != nullptr ? found->gr_name : nullptr, " gid=", gid);
    endgrent();
    return words;
}

// The current directory, allocated, or the end of the process.
static char *working_dir()
{
    char *cwd = getcwd(nullptr, 0);
    if (cwd == nullptr)
        diagnose(1, errno, _("cannot get the working directory"));
    return cwd;
}

// Appends the components of REST to the absolute name in LINES, taking
// ".", ".." and repeated slashes by their spelling: what they stand for
// does not exist yet.
static void add_spelled(MetalogLines *lines, const char *rest)
{
    while (*rest != '\0') {
        const char *end = strchrnul(rest, '/');
        size_t length = static_cast<size_t>(end - rest);
        if (length == 2 && rest[0] == '.' && rest[1] == '.') {
            char *slash = strrchr(lines->text, '/');
            lines->length = slash == lines->text
                                ? 1
                                : static_cast<size_t>(slash - lines->text);
            lines->text[lines->length] = '\0';
        } else if (length > 0 && !(length == 1 && rest[0] == '.')) {
            if (lines->text[lines->length - 1] != '/')
                add_text(lines, "/", 1);
            add_text(lines, rest, length);
        }
        rest = *end == '/' ? end + 1 : end;
    }
}

// NAME as an absolute name: the links of its longest leading part that
// can be resolved are, the rest is taken as spelled. Allocated.
static char *resolved_name(const char *name)
{
    MetalogLines whole = {};
    if (name[0] != '/') {
        char *cwd = working_dir();
        add_string(&whole, cwd);
        free(cwd);
        add_string(&whole, "/");
    }
    add_string(&whole, name);
    // Cut components off the end until what is left resolves; "/" does.
    size_t cut = whole.length;
    char *real = nullptr;
    for (;;) {
        char saved = whole.text[cut];
        whole.text[cut] = '\0';
        real = realpath(cut == 0 ? "/" : whole.text, nullptr);
        whole.text[cut] = saved;
        if (real != nullptr || cut == 0)
            break;
        while (cut > 0 && whole.text[cut - 1] == '/')
            cut--;
        while (cut > 0 && whole.text[cut - 1] != '/')
            cut--;
    }
    if (real == nullptr)
        real = strdup_or_die("/");
    MetalogLines result = {};
    add_string(&result, real);
    free(real);
    add_spelled(&result, whole.text + cut);
    free(whole.text);
    return result.text;
}

// Takes the exclusive lock on FD, waiting lock_wait_seconds at most:
// anyone who may read the metalog may lock it, and never let go. Returns
// 0, or -1 with errno set; EWOULDBLOCK when the wait ran out.
static int lock_for_a_while(int fd)
{
    // Short pauses first: a run of ours lets go after one write.
    long pause_us = 1000, waited_us = 0;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK || waited_us >= lock_wait_seconds * 1000000L)
            return -1;
        const timespec pause = {.tv_sec = 0, .tv_nsec = pause_us * 1000};
        nanosleep(&pause, nullptr);
        waited_us += pause_us;
        pause_us = pause_us * 2 > max_pause_us ? max_pause_us : pause_us * 2;
    }
}

// What write_pending returns when the file was replaced.
static constexpr int replaced_meanwhile = -2;

// Reports why the pending records of LOG could not be written: RESULT from
// write_pending and ERRNUM as it left errno; ends the process with STATUS
// unless it is 0.
static void report_unwritten(const Metalog *log, int result, int errnum,
                             int status)
{
    // The descriptor is a regular file's, whose writes never say
    // EWOULDBLOCK: only the lock does.
    if (result == replaced_meanwhile)
        diagnose(status, 0,
                 _("metalog %s was finished while this run wrote to it"),
                 quote_name(log->name));
    else if (errnum == EWOULDBLOCK)
        diagnose(status, 0,
                 _("cannot write to metalog %s: another process has held its "
                   "lock for %d seconds"),
                 quote_name(log->name), lock_wait_seconds);
    else
        diagnose(status, errnum, _("cannot write to metalog %s"),
                 quote_name(log->name));
}

// Every process that changes the file holds this lock meanwhile, taken
// within lock_wait_seconds.
int lock_metalog(Metalog *log)
{
    return lock_for_a_while(log->fd);
}

void unlock_metalog(Metalog *log)
{
    // Closing the file at exit lets the lock go even if this fails.
    flock(log->fd, LOCK_UN);
}

// Writes the pending records under the lock: 0; -1 with errno set after
// cutting off what a failing write left; or replaced_meanwhile when the
// file is no longer the metalog's.
static int write_pending(Metalog *log)
{
    if (lock_metalog(log) != 0)
        return -1;
    // A finishing run renames a new file over this one under the lock;
    // what was waiting for it would go to a file no one reads.
    struct stat st;
    if (fstat(log->fd, &st) == 0 && st.st_nlink == 0) {
        unlock_metalog(log);
        return replaced_meanwhile;
    }
    int result;
    off_t end = lseek(log->fd, 0, SEEK_END);
    result = end < 0 || write_all(log->fd, log->pending.text,
                                  log->pending.length) != log->pending.length
                 ? -1
                 : 0;
    int saved = errno;
    // Half a line would run into the next writer's first; the write's
    // error is the one told, whatever cutting it off gives.
    [[maybe_unused]] bool cut =
        result != 0 && end >= 0 && ftruncate(log->fd, end) == 0;
    unlock_metalog(log);
    errno = saved;
    return result;
}

void write_pending_metalog(Metalog *log)
{
    if (log->fd < 0 || log->pending.length == 0)
        return;
    int result = write_pending(log);
    if (result != 0)
        report_unwritten(log, result, errno, 0);
    log->pending.length = 0;
}

// The directory that holds FILE's last component, reached through
// trusted links only; AT_FDCWD for a bare name. Ends the process after
// reporting a failure.
static int open_metalog_dir(const char *file)
{
    if (last_component(file) == file)
        return AT_FDCWD;
    char *dir = dir_name_of(file);
    RefusedLink refused;
    int fd = open_trusted(AT_FDCWD, dir, O_PATH | O_DIRECTORY, TRUST_OWNED,
                          &refused);
    free(dir);
    if (fd < 0 && refused.name != nullptr)
        diagnose(1, 0,
                 _("not using metalog %s: not following symbolic link %s owned "
                   "by another user"),
                 quote_name_n(0, file), quote_name_n(1, refused.name));
    if (fd < 0)
        diagnose(1, errno, _("cannot open metalog %s"), quote_name(file));
    return fd;
}

// Why the open metalog with status ST is not to be written to, as a
// message naming it, or null when it is the user's own plain file: a
// file of another user's would carry the records it forged to the
// archiver, and one with a second name may be changed through it by
// whoever could link it.
static const char *refusal_of(const struct stat &st)
{
    if (!S_ISREG(st.st_mode))
        return _("not using metalog %s: it is not a regular file");
    if (st.st_uid != geteuid())
        return _("not using metalog %s: it belongs to another user");
    if (st.st_nlink != 1)
        return _("not using metalog %s: it has other hard links");
    return nullptr;
}

// Opens FILE for appending: made anew with MODE, or the one already
// there, neither through a link of its name nor waiting for a FIFO's
// reader. Ends the process after reporting a failure or a refusal.
static int open_metalog_file(const char *file, mode_t mode)
{
    int dir_fd = open_metalog_dir(file);
    const char *last = last_component(file);
    constexpr int flags =
        O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = -1;
    // The file may vanish between the two opens; a few tries settle it.
    for (int attempt = 0; fd < 0 && attempt < 3; attempt++) {
        fd = openat_retrying(dir_fd, last, flags | O_CREAT | O_EXCL, mode);
        if (fd < 0 && errno == EEXIST)
            fd = openat_retrying(dir_fd, last, flags, 0);
        if (fd < 0 && errno != ENOENT)
            break;
    }
    int saved = errno;
    if (dir_fd >= 0)
        close(dir_fd);
    if (fd < 0 && saved == ELOOP)
        diagnose(1, 0, _("not using metalog %s: it is a symbolic link"),
                 quote_name(file));
    // What no writer can open without a reader (a FIFO, a socket).
    if (fd < 0 && saved == ENXIO)
        diagnose(1, 0, _("not using metalog %s: it is not a regular file"),
                 quote_name(file));
    if (fd >= 0 && (fd = fd_above_stdio(fd)) < 0)
        saved = errno;
    struct stat st;
    if (fd < 0)
        diagnose(1, saved, _("cannot open metalog %s"), quote_name(file));
    if (fstat(fd, &st) != 0)
        diagnose(1, errno, _("cannot open metalog %s"), quote_name(file));
    if (const char *refusal = refusal_of(st))
        diagnose(1, 0, refusal, quote_name(file));
    return fd;
}

// Takes SOURCE_DATE_EPOCH, which reproducible builds set to the time every
// packaged entry is to carry: seconds since the epoch, digits alone. Ends
// the process when it is anything else, as a build should not go on with
// a time it misread.
static void read_source_date(Metalog *log)
{
    const char *text = getenv("SOURCE_DATE_EPOCH");
    if (text == nullptr || *text == '\0')
        return;
    uint64_t seconds = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; p++) {
        auto digit = static_cast<uint64_t>(*p - '0');
        if (seconds > (INT64_MAX - digit) / 10)
            break;
        seconds = seconds * 10 + digit;
    }
    if (*p != '\0')
        diagnose(1, 0, _("invalid SOURCE_DATE_EPOCH %s"), quote_name(text));
    log->source_date = seconds;
    log->source_date_set = true;
}

void open_metalog(Metalog *log, const char *file, const char *root,
                  mode_t user_umask, const char *owner_text,
                  const char *group_text, const OwnerAndGroup &ids)
{
    *log = {};
    read_source_date(log);
    log->name = file;
    log->fd = open_metalog_file(file, metalog_mode & ~user_umask);
    log->root_name = root != nullptr ? root : "/";
    log->root = resolved_name(log->root_name);
    log->root_length = strlen(log->root);
    log->owner_words = user_words(owner_text, ids.owner_named, ids.owner_uid);
    if (group_text != nullptr &&
        (ids.group_named || ids.group_gid != no_change))
        log->group_words =
            id_words(" gname=", ids.group_named ? group_text : nullptr,
                     " gid=", ids.group_gid);
    log->cached_gid = no_change;
}

// The part of the absolute NAME below the root: what follows the root and
// a slash, "" for the root itself, or null when NAME lies elsewhere.
static const char *below_root(const Metalog *log, const char *name)
{
    if (log->root_length == 1)
        return name + 1;
    if (strncmp(name, log->root, log->root_length) != 0)
        return nullptr;
    const char *next = name + log->root_length;
    return *next == '\0' ? next : *next == '/' ? next + 1 : nullptr;
}

// The directory part of NAME, whose last component starts at LAST, as
// recorded ("./usr/bin/", "./" for the root itself), or null when it is
// not at or below the root; remembered for the next name in the same
// directory, as every name of one target directory is.
static const char *dir_prefix(Metalog *log, const char *name, const char *last)
{
    auto length = static_cast<size_t>(last - name);
    if (log->cached_dir != nullptr &&
        strncmp(name, log->cached_dir, length) == 0 &&
        log->cached_dir[length] == '\0')
        return log->cached_prefix;
    free(log->cached_dir);
    free(log->cached_prefix);
    log->cached_prefix_length = 0;
    log->cached_dir = static_cast<char *>(alloc_or_die(length + 1));
    memcpy(log->cached_dir, name, length);
    log->cached_dir[length] = '\0';
    char *dir = dir_name_of(name);
    char *resolved = resolved_name(dir);
    free(dir);
    const char *rest = below_root(log, resolved);
    MetalogLines prefix = {};
    if (rest != nullptr) {
        add_string(&prefix, "./");
        add_escaped(&prefix, rest, strlen(rest));
        if (*rest != '\0')
            add_string(&prefix, "/");
    }
    free(resolved);
    log->cached_prefix = prefix.text;
    log->cached_prefix_length = prefix.length;
    return log->cached_prefix;
}

// Whether the component NAME stands for itself: no "." or "..", no slash.
static bool plain_component(const char *name)
{
    bool dots = name[0] == '.' &&
                (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
    return *name != '\0' && !dots && strchr(name, '/') == nullptr;
}

// NAME relative to the root, as metalog_path gives it, without a message,
// into PATH (emptied first; left empty where metalog_path gives null).
static void relative_path(Metalog *log, const char *name, const char *last,
                          MetalogLines *path, bool *outside)
{
    path->length = 0;
    if (plain_component(last)) {
        const char *prefix = dir_prefix(log, name, last);
        *outside = prefix == nullptr;
        if (prefix != nullptr) {
            add_text(path, prefix, log->cached_prefix_length);
            add_escaped(path, last, strlen(last));
        }
        return;
    }
    // A last component that moves or names its directory: rare enough to
    // be resolved afresh.
    char *dir = dir_name_of(name);
    MetalogLines whole = {};
    char *resolved = resolved_name(dir);
    add_string(&whole, resolved);
    free(resolved);
    free(dir);
    add_spelled(&whole, last);
    const char *rest = below_root(log, whole.text);
    *outside = rest == nullptr;
    if (rest != nullptr && *rest != '\0') {
        add_string(path, "./");
        add_escaped(path, rest, strlen(rest));
    }
    free(whole.text);
}

// Tells why NAME is not recorded, relative_path having found it outside.
static void report_outside(const Metalog *log, const char *name)
{
    struct stat st;
    // A root that is missing makes every name an outsider.
    if (stat(log->root, &st) != 0 && errno == ENOENT)
        diagnose(0, 0, _("the metalog root %s does not exist"),
                 quote_name(log->root_name));
    else
        diagnose(0, 0, _("%s is outside the metalog root %s"), quote_name(name),
                 quote_name_n(1, log->root_name));
}

char *metalog_path(Metalog *log, const char *name, const char *last,
                   bool *outside)
{
    MetalogLines path = {};
    relative_path(log, name, last, &path, outside);
    if (*outside)
        report_outside(log, name);
    return path.text;
}

const char *file_metalog_path(Metalog *log, const char *name, const char *last,
                              bool *outside)
{
    MetalogLines *path = &log->file_path;
    relative_path(log, name, last, path, outside);
    if (*outside)
        report_outside(log, name);
    return path->length != 0 ? path->text : nullptr;
}

static void add_owner(const Metalog *log, MetalogLines *lines)
{
    add_string(lines, log->owner_words);
}

static void add_group(Metalog *log, MetalogLines *lines, gid_t gid)
{
    if (log->group_words != nullptr) {
        add_string(lines, log->group_words);
        return;
    }
    if (log->cached_gid_words == nullptr || log->cached_gid != gid) {
        free(log->cached_gid_words);
        log->cached_gid_words = group_id_words(gid);
        log->cached_gid = gid;
    }
    add_string(lines, log->cached_gid_words);
}

void add_metalog_record(Metalog *log, const char *path, const char *type,
                        uint32_t mode, const struct stat &st, bool with_size,
                        bool with_time)
{
    MetalogLines *lines = &log->pending;
    add_string(lines, path);
    MetalogLines *middle = &log->cached_middle;
    bool group_matters = log->group_words == nullptr;
    // The type is a literal, nearly always the one of the record before:
    // its address settles the comparison without reading it.
    if (middle->text == nullptr ||
        (type != log->middle_type && strcmp(type, log->middle_type) != 0) ||
        mode != log->middle_mode ||
        (group_matters && st.st_gid != log->middle_gid)) {
        middle->length = 0;
        add_string(middle, " type=");
        add_string(middle, type);
        add_owner(log, middle);
        add_group(log, middle, st.st_gid);
        add_string(middle, " mode=");
        add_number(middle, mode & 07777, 8);
        log->middle_type = type;
        log->middle_mode = mode;
        log->middle_gid = st.st_gid;
    }
    add_text(lines, middle->text, middle->length);
    if (with_size) {
        add_string(lines, " size=");
        add_number(lines, static_cast<uintmax_t>(st.st_size), 10);
    }
    if (log->source_date_set)
        add_time(lines, log->source_date, 0);
    else if (with_time)
        add_time(lines, static_cast<uintmax_t>(st.st_mtim.tv_sec),
                 static_cast<uintmax_t>(st.st_mtim.tv_nsec));
    add_text(lines, "\n", 1);
    if (lines->length >= flush_threshold)
        flush_metalog(log);
}

void flush_metalog(Metalog *log)
{
    if (log->pending.length == 0)
        return;
    int result = write_pending(log);
    // Emptied first, so that the exit handler does not try again.
    log->pending.length = 0;
    if (result != 0)
        report_unwritten(log, result, errno, 1);
}

void record_dirs(Metalog *log, const MadeDirs &made, uint32_t mode,
                 const char *named_path, int named_fd)
{
    bool named_done = named_path == nullptr;
    for (size_t i = 0; i < made.count; i++) {
        bool outside = false;
        const char *name = made.dirs[i].name;
        MetalogLines found = {};
        relative_path(log, name, last_component(name), &found, &outside);
        char *path = found.text;
        if (path != nullptr) {
            struct stat st = {};
            st.st_gid = made.dirs[i].group;
            add_metalog_record(log, path, "dir", mode, st, false, false);
            named_done = named_done || strcmp(path, named_path) == 0;
        }
        free(path);
    }
    struct stat st;
    if (!named_done && fstat(named_fd, &st) == 0)
        add_metalog_record(log, named_path, "dir", mode, st, false, false);
}

// The pieces of records for those who write their own; in a function of
// their own each, so that the records of a run are built inline.

void add_metalog_text(MetalogLines *lines, const char *text, size_t length)
{
    add_text(lines, text, length);
}

void add_metalog_string(MetalogLines *lines, const char *text)
{
    add_string(lines, text);
}

void add_metalog_escaped(MetalogLines *lines, const char *text, size_t length)
{
    add_escaped(lines, text, length);
}

void add_metalog_number(MetalogLines *lines, uintmax_t n, unsigned base)
{
    add_number(lines, n, base);
}

void add_metalog_time(MetalogLines *lines, uintmax_t seconds,
                      uintmax_t nanoseconds)
{
    add_time(lines, seconds, nanoseconds);
}

void add_metalog_owner(const Metalog *log, MetalogLines *lines)
{
    add_owner(log, lines);
}

void add_metalog_group(Metalog *log, MetalogLines *lines, gid_t gid)
{
    add_group(log, lines, gid);
}
