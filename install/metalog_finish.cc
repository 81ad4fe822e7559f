// Finishing a metalog: rewriting it as the complete description of the
// staged tree, in the order and form that every reader of it accepts.
#include "install/metalog_finish.h"

#include <dirent.h>
#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hash/digest.h"
#include "install/metalog.h"
#include "install/metalog_file.h"
#include "install/metalog_records.h"
#include "install/owner.h"
#include "install/usage.h"
#include "paths/names.h"
#include "support/alloc.h"
#include "support/fd.h"
#include "support/gettext.h"
#include "support/quote.h"

// One finishing run.
struct Finish {
    Metalog *log;
    const char *root_name;  // as the user gave it, for messages
    KeptRecords records;    // what the metalog held
    MetalogLines text;      // the new metalog, record by record
    MetalogLines path;      // the entry being described, below the root
    DigestLibrary digests;  // loaded at the first file
    bool digests_tried;     // the first file has come
    bool digests_loaded;    // and the library with it
    struct stat metalog_st; // the metalog itself, never described
    bool ok;                // nothing has failed
};

// The entry being described as the user would name it, for messages; the
// caller frees it.
static char *shown_name(const Finish &finish)
{
    return concat_file_name(finish.root_name, finish.path.text);
}

// Reports ERRNUM with FORMAT about the entry being described.
static void report_entry(Finish *finish, int errnum, const char *format)
{
    char *shown = shown_name(*finish);
    error(0, errnum, format, quote_name(shown));
    free(shown);
    finish->ok = false;
}

// The type= word of a file of mode MODE, or null for what no record
// describes.
static const char *type_word(mode_t mode)
{
    return S_ISREG(mode)    ? "file"
           : S_ISDIR(mode)  ? "dir"
           : S_ISLNK(mode)  ? "link"
           : S_ISFIFO(mode) ? "fifo"
                            : nullptr;
}

// Loads the digest library at the first file; says once that there will
// be no digests when it cannot be.
static bool digests_ready(Finish *finish)
{
    if (finish->digests_tried)
        return finish->digests_loaded;
    finish->digests_tried = true;
    const char *why = "";
    DigestLoad loaded = load_digest_library(&finish->digests, &why);
    finish->digests_loaded = loaded == DIGESTS_LOADED;
    if (loaded == DIGESTS_NOT_BUILT)
        error(0, 0,
              _("warning: built without libmd, so the metalog gets no "
                "sha256 digests"));
    else if (loaded == DIGESTS_NOT_LOADED)
        error(0, 0,
              _("warning: cannot load %s (%s), so the metalog gets no "
                "sha256 digests"),
              digest_library_name(), why);
    return finish->digests_loaded;
}

// Appends to WORDS " size=... sha256=..." of the file NAME in DIR_FD,
// whose status *ST is replaced by that of the file as opened for its
// digest (without digests, the file is not opened). False after
// reporting.
static bool add_file_words(Finish *finish, int dir_fd, const char *name,
                           struct stat *st, MetalogLines *words)
{
    if (!digests_ready(finish)) {
        add_metalog_string(words, " size=");
        add_metalog_number(words, static_cast<uintmax_t>(st->st_size), 10);
        return true;
    }
    // Not blocking, should a FIFO have taken the name since its status.
    int fd = openat_retrying(dir_fd, name,
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    struct stat opened;
    if (fd < 0 || fstat(fd, &opened) != 0) {
        report_entry(finish, errno, _("cannot read %s"));
        if (fd >= 0)
            close(fd);
        return false;
    }
    if (!S_ISREG(opened.st_mode) || opened.st_ino != st->st_ino) {
        report_entry(finish, 0, _("%s changed while it was read"));
        close(fd);
        return false;
    }
    *st = opened;
    add_metalog_string(words, " size=");
    add_metalog_number(words, static_cast<uintmax_t>(st->st_size), 10);
    Sha256Text digest;
    bool ok = sha256_of_file(finish->digests, fd, &digest) == 0;
    if (!ok)
        report_entry(finish, errno, _("cannot read %s"));
    close(fd);
    if (ok) {
        add_metalog_string(words, " sha256=");
        add_metalog_string(words, digest.text);
    }
    return ok;
}

// Appends to WORDS " link=TARGET" of the link NAME in DIR_FD, of status
// ST. False after reporting.
static bool add_link_words(Finish *finish, int dir_fd, const char *name,
                           const struct stat &st, MetalogLines *words)
{
    size_t size = static_cast<size_t>(st.st_size) + 1;
    char *target = static_cast<char *>(alloc_or_die(size));
    ssize_t n = readlinkat(dir_fd, name, target, size);
    // A target longer than the status said has changed meanwhile.
    bool ok = n >= 0 && static_cast<size_t>(n) < size;
    if (n < 0)
        report_entry(finish, errno, _("cannot read symbolic link %s"));
    else if (!ok)
        report_entry(finish, 0, _("%s changed while it was read"));
    if (ok) {
        add_metalog_string(words, " link=");
        add_metalog_escaped(words, target, static_cast<size_t>(n));
    }
    free(target);
    return ok;
}

// Appends the record of the entry finish->path, NAME in DIR_FD, of status
// *ST and type TYPE, whose record KEPT (or null) keeps its owner, group
// and time. False after reporting; then nothing is appended.
static bool add_entry(Finish *finish, int dir_fd, const char *name,
                      struct stat *st, const char *type, const KeptRecord *kept)
{
    // Read first: the mode and size are those of the file as read.
    MetalogLines words = {};
    add_metalog_string(&words, "");
    bool ok = S_ISREG(st->st_mode)
                  ? add_file_words(finish, dir_fd, name, st, &words)
              : S_ISLNK(st->st_mode)
                  ? add_link_words(finish, dir_fd, name, *st, &words)
                  : true;
    if (!ok) {
        free(words.text);
        return false;
    }
    MetalogLines *text = &finish->text;
    if (*finish->path.text == '\0') {
        add_metalog_string(text, ".");
    } else {
        add_metalog_string(text, "./");
        add_metalog_escaped(text, finish->path.text, finish->path.length);
    }
    add_metalog_string(text, " type=");
    add_metalog_string(text, type);
    if (kept != nullptr && kept->owner != nullptr)
        add_metalog_string(text, kept->owner);
    else
        add_metalog_owner(finish->log, text);
    if (kept != nullptr && kept->group != nullptr)
        add_metalog_string(text, kept->group);
    else
        add_metalog_group(finish->log, text, st->st_gid);
    add_metalog_string(text, " mode=");
    add_metalog_number(text, st->st_mode & 07777, 8);
    add_metalog_text(text, words.text, words.length);
    free(words.text);
    if (finish->log->source_date_set)
        add_metalog_time(text, finish->log->source_date, 0);
    else if (kept != nullptr && kept->time != nullptr)
        add_metalog_string(text, kept->time);
    if (kept != nullptr && kept->extra != nullptr)
        add_metalog_string(text, kept->extra);
    add_metalog_text(text, "\n", 1);
    return true;
}

static bool has_wildcard(const char *name)
{
    return strchr(name, '*') != nullptr || strchr(name, '?') != nullptr ||
           strchr(name, '[') != nullptr;
}

// Byte order, but names with a wildcard after the others: NetBSD's mtree
// takes such a record as a pattern even when it is escaped, and gives a
// file the first record of its directory that matches it, so a plain name
// has to meet its own record first.
static int compare_names(const void *a, const void *b) noexcept
{
    const char *x = *static_cast<char *const *>(a);
    const char *y = *static_cast<char *const *>(b);
    bool x_wild = has_wildcard(x);
    if (x_wild != has_wildcard(y))
        return x_wild ? 1 : -1;
    return strcmp(x, y);
}

// The names in DIR, but "." and "..", sorted, into *NAMES and *COUNT, for
// the caller to free. False after reporting.
static bool sorted_names(Finish *finish, DIR *dir, char ***names, size_t *count)
{
    size_t capacity = 16;
    *names = static_cast<char **>(array_alloc_or_die(capacity, sizeof **names));
    *count = 0;
    errno = 0;
    for (const dirent *entry; (entry = readdir(dir)) != nullptr; errno = 0) {
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        if (*count == capacity) {
            capacity *= 2;
            *names = static_cast<char **>(
                array_realloc_or_die(*names, capacity, sizeof **names));
        }
        (*names)[(*count)++] = strdup_or_die(name);
    }
    if (errno != 0) {
        report_entry(finish, errno, _("cannot read directory %s"));
        return false;
    }
    qsort(*names, *count, sizeof **names, compare_names);
    return true;
}

static void describe_dir(Finish *finish, int fd);

// Describes NAME in the directory DIR_FD, finish->path, and what it holds.
static void describe_entry(Finish *finish, int dir_fd, const char *name)
{
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        report_entry(finish, errno, _("cannot stat %s"));
        return;
    }
    KeptRecord *kept = find_record(finish->records, finish->path.text);
    if (kept != nullptr)
        kept->seen = true;
    if (st.st_dev == finish->metalog_st.st_dev &&
        st.st_ino == finish->metalog_st.st_ino)
        return;
    const char *type = type_word(st.st_mode);
    if (type == nullptr) {
        report_entry(finish, 0,
                     _("%s is not a file, directory, symbolic link or FIFO, "
                       "which a metalog cannot describe"));
        return;
    }
    if (kept != nullptr && kept->type != nullptr &&
        strcmp(kept->type, type) != 0) {
        char *shown = shown_name(*finish);
        error(0, 0, _("%s was recorded as type=%s but is type=%s now"),
              quote_name(shown), kept->type, type);
        free(shown);
        finish->ok = false;
        return;
    }
    if (!add_entry(finish, dir_fd, name, &st, type, kept) ||
        !S_ISDIR(st.st_mode))
        return;
    int fd = openat_retrying(
        dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
        report_entry(finish, errno, _("cannot open directory %s"));
        return;
    }
    describe_dir(finish, fd);
}

// Describes what the directory FD, finish->path, holds, in the order of
// its names; closes FD. The stream read from it keeps it as its own.
static void describe_dir(Finish *finish, int fd)
{
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        report_entry(finish, errno, _("cannot read directory %s"));
        close(fd);
        return;
    }
    char **names = nullptr;
    size_t count = 0;
    if (sorted_names(finish, dir, &names, &count)) {
        size_t length = finish->path.length;
        for (size_t i = 0; i < count; i++) {
            if (length > 0)
                add_metalog_text(&finish->path, "/", 1);
            add_metalog_string(&finish->path, names[i]);
            describe_entry(finish, fd, names[i]);
            finish->path.length = length;
            finish->path.text[length] = '\0';
        }
    }
    for (size_t i = 0; i < count; i++)
        free(names[i]);
    free(names);
    closedir(dir);
}

// Reports every record whose entry the tree no longer holds.
static void report_gone(Finish *finish)
{
    for (size_t i = 0; i < finish->records.count; i++) {
        const KeptRecord &kept = finish->records.items[i];
        if (kept.seen)
            continue;
        char *shown = concat_file_name(finish->root_name, kept.name);
        error(0, 0, _("%s is recorded in the metalog but does not exist"),
              quote_name(shown));
        free(shown);
        finish->ok = false;
    }
}

// Ends the process after a command line that cannot finish a metalog.
[[noreturn]] static void reject(const FinishRequest &request)
{
    if (request.operand_count > 0)
        error(0, 0, _("extra operand %s"), quote_name(request.operands[0]));
    else
        error(0, 0, _("--finish-metalog needs --metalog and --metalog-root"));
    usage_and_exit(1);
}

// Describes the tree under the root ROOT_FD, which is closed, into
// finish->text and checks it against the records. False after reporting.
static bool describe_tree(Finish *finish, int root_fd)
{
    add_metalog_string(&finish->path, "");
    struct stat st;
    if (fstat(root_fd, &st) != 0) {
        error(0, errno, _("cannot stat %s"), quote_name(finish->root_name));
        close(root_fd);
        return false;
    }
    KeptRecord *kept = find_record(finish->records, "");
    if (kept != nullptr)
        kept->seen = true;
    add_entry(finish, root_fd, ".", &st, "dir", kept);
    describe_dir(finish, root_fd);
    report_gone(finish);
    return finish->ok;
}

int finish_metalog(const FinishRequest &request)
{
    if (request.operand_count > 0 || request.metalog_file == nullptr ||
        request.metalog_root == nullptr)
        reject(request);
    OwnerAndGroup ids = resolve_owner_and_group(
        request.owner_text, request.group_text, request.unprivileged);
    // Looked at before the metalog is made, which a root that is not
    // there would leave behind for nothing.
    int root_fd = open_above_stdio(request.metalog_root,
                                   O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (root_fd < 0 && errno == ENOENT)
        error(1, 0, _("the metalog root %s does not exist"),
              quote_name(request.metalog_root));
    if (root_fd < 0)
        error(1, errno, _("cannot open the metalog root %s"),
              quote_name(request.metalog_root));
    // Static: the exit handler of the metalog reaches it after this
    // function has returned.
    static Metalog log;
    open_metalog(&log, request.metalog_file, request.metalog_root,
                 request.user_umask, request.owner_text, request.group_text,
                 ids);
    Finish finish = {};
    finish.log = &log;
    finish.root_name = request.metalog_root;
    finish.ok = true;
    if (lock_metalog(&log) != 0)
        error(1, errno, _("cannot lock metalog %s"), quote_name(log.name));
    MetalogLines old = {};
    bool ok = fstat(log.fd, &finish.metalog_st) == 0;
    if (!ok)
        error(0, errno, _("cannot stat %s"), quote_name(log.name));
    ok = ok && read_metalog(&log, &old) &&
         read_metalog_records(old.text, old.length, log.name, &finish.records);
    free(old.text);
    if (ok)
        ok = describe_tree(&finish, root_fd);
    else
        close(root_fd);
    ok = ok &&
         replace_metalog(&log, finish.text, finish.metalog_st.st_mode & 0777);
    unlock_metalog(&log);
    free_metalog_records(&finish.records);
    free(finish.text.text);
    free(finish.path.text);
    return ok ? 0 : 1;
}
