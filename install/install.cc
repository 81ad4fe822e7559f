// The install program: command line, checks and operating forms.
#include "install/install.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "backup/argmatch.h"
#include "backup/backup_name.h"
#include "config.h"
#include "copy/created_set.h"
#include "copy/durable.h"
#include "copy/options.h"
#include "copy/staging.h"
#include "install/install_file.h"
#include "install/metalog.h"
#include "install/metalog_finish.h"
#include "install/mode.h"
#include "install/owner.h"
#include "install/usage.h"
#include "install/version.h"
#include "paths/make_dir_path.h"
#include "paths/names.h"
#include "paths/resolve.h"
#include "support/alloc.h"
#include "support/diagnostics.h"
#include "support/fd.h"
#include "support/gettext.h"
#include "support/inherited_acl.h"
#include "support/quote.h"

// What the one lookup of a target operand found.
struct TargetLookup {
    int dir_fd;         // its directory part, held; AT_FDCWD for none; or -1
    int fd;             // the operand itself when it is a directory, or -1
    int error;          // why its status could not be read, or 0
    struct stat status; // its status, through a final link
};

// What the options say, until the checks have turned it into settings.
struct ParseState {
    const char *mode_text;
    const char *owner_text;
    const char *group_text;
    bool backups_requested;
    const char *backup_method_word;
    const char *suffix_text;
    const char *target_dir;
    int target_fd;            // the target directory, held from its one lookup
    TargetLookup destination; // the last operand, when no directory
    bool no_target_dir;
    bool create_leading_dirs;
    const char *metalog_file;
    const char *metalog_root;
    bool finish_metalog;
    bool unprivileged;
};

// Long options without a short letter of their own.
enum LongOnlyOption {
    OPTION_BACKUP = CHAR_MAX + 1,
    OPTION_FINISH_METALOG,
    OPTION_HELP,
    OPTION_METALOG,
    OPTION_METALOG_ROOT,
    OPTION_SYNC,
    OPTION_UNPRIVILEGED,
    OPTION_VERSION,
};

static constexpr char short_options[] = "bcCsDdg:m:o:pt:TvS:";

static constexpr option long_options[] = {
    {"backup", optional_argument, nullptr, OPTION_BACKUP},
    {"compare", no_argument, nullptr, 'C'},
    {"directory", no_argument, nullptr, 'd'},
    {"finish-metalog", no_argument, nullptr, OPTION_FINISH_METALOG},
    {"group", required_argument, nullptr, 'g'},
    {"metalog", required_argument, nullptr, OPTION_METALOG},
    {"metalog-root", required_argument, nullptr, OPTION_METALOG_ROOT},
    {"mode", required_argument, nullptr, 'm'},
    {"no-target-directory", no_argument, nullptr, 'T'},
    {"owner", required_argument, nullptr, 'o'},
    {"preserve-timestamps", no_argument, nullptr, 'p'},
    {"strip", no_argument, nullptr, 's'},
    {"suffix", required_argument, nullptr, 'S'},
    {"sync", required_argument, nullptr, OPTION_SYNC},
    {"target-directory", required_argument, nullptr, 't'},
    {"unprivileged", no_argument, nullptr, OPTION_UNPRIVILEGED},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, OPTION_HELP},
    {"version", no_argument, nullptr, OPTION_VERSION},
    {nullptr, 0, nullptr, 0},
};

static constexpr uint32_t default_mode = 0755;

// Closes what LOOKUP holds.
static void end_lookup(TargetLookup *lookup)
{
    if (lookup->dir_fd >= 0)
        close(lookup->dir_fd);
    if (lookup->fd >= 0)
        close(lookup->fd);
    lookup->dir_fd = -1;
    lookup->fd = -1;
}

// Everything one run of install owns, from what the command line asked
// for to the copies that wait for their flush. install_main's; the exit
// handler and the message barrier reach it through current_run.
struct InstallRun {
    CopyOptions options; // as parsed; never changed afterwards
    InstallSettings settings;
    CopyRun copy;      // the batch and the file systems to flush
    Metalog metalog;   // open when settings.metalog points to it
    TargetLookup held; // the destination's lookup in the form with one
    // The workers that may copy ahead, as DASTREL_THREADS asks; SIZE_MAX:
    // as many as make the run fastest.
    size_t copy_workers;
};

// The number of worker threads TEXT, DASTREL_THREADS's value, asks for:
// SIZE_MAX, chosen by the run, when it is unset or not a number.
static size_t copy_workers_from(const char *text)
{
    if (text == nullptr || *text < '0' || *text > '9')
        return SIZE_MAX;
    char *end;
    errno = 0;
    unsigned long value = strtoul(text, &end, 10);
    if (*end != '\0' || errno != 0)
        return SIZE_MAX;
    return value;
}

static InstallRun *current_run;

// Before any message: the copies that wait have theirs printed first.
static void publish_before_message()
{
    if (current_run != nullptr)
        publish_batch(&current_run->copy);
}

// The one exit handler, whatever ends the run, in this order: the copies
// that wait are complete and are named, as one at a time they would have
// been; the metalog's pending records follow them; what a copy cut short
// made is undone; then what the run holds is let go (the destination's
// lookup, the private directory, the backup listing); standard output is
// closed last, so that its failure is told after everything else.
static void end_run_at_exit() noexcept
{
    InstallRun *run = current_run;
    if (run != nullptr) {
        publish_batch(&run->copy);
        // Nothing the workers made ahead is named: it goes with them.
        stop_copy_pool(&run->copy);
        // After the copies they record, as at the end of a whole run.
        if (run->settings.metalog != nullptr)
            write_pending_metalog(run->settings.metalog);
        end_lookup(&run->held);
    }
    undo_staged_copies();
    end_staging_run();
    if (run != nullptr)
        forget_backup_listing(&run->copy.backups);
    close_stdout();
}

// Looks NAME up once, into *FOUND, following only trusted links to its
// directory. A final link is looked through whoever made it, as that only
// reads a status: one leading to anything but a directory is the
// destination's own name, which is replaced and never followed, and one
// to a directory is opened only when trusted. A refused link ends the
// process.
static void look_up_target(const char *name, TargetLookup *found)
{
    *found = {.dir_fd = AT_FDCWD, .fd = -1, .error = 0, .status = {}};
    const char *last = last_component(name);
    RefusedLink refused;
    found->dir_fd = open_parent_trusted(name, &refused);
    if (found->dir_fd != -1) {
        // NAME is an operand or the argument getopt gives -t: never null.
        // NOLINTNEXTLINE(clang-analyzer-core.NonNullParamChecker)
        if (fstatat(found->dir_fd, last, &found->status, 0) != 0)
            found->error = errno;
        else if (S_ISDIR(found->status.st_mode))
            found->fd = open_trusted(found->dir_fd, last, O_PATH | O_DIRECTORY,
                                     TRUST_OWNED, &refused);
        if (S_ISDIR(found->status.st_mode) && found->fd < 0)
            found->error = errno;
    } else {
        found->error = errno;
    }
    if (refused.name != nullptr) {
        end_lookup(found);
        report_refused_link(name, &refused);
        exit(1);
    }
}

static constexpr const char *sync_words[] = {"none", "replaced", "all",
                                             nullptr};
static constexpr SyncMode sync_values[] = {SYNC_NONE, SYNC_REPLACED, SYNC_ALL};

// The --sync word as a mode, or ends the process.
static SyncMode sync_mode_of(const char *word)
{
    ptrdiff_t i = match_argument_or_die("--sync", word, sync_words, sync_values,
                                        sizeof sync_values[0], argmatch_die);
    // argmatch_die does not return; should it, nothing was chosen.
    return i < 0 ? SYNC_REPLACED : sync_values[i];
}

// Takes DIRECTORY as the target of -t, or ends the process.
static void set_target_dir(ParseState *state, const char *directory)
{
    if (state->target_dir != nullptr)
        diagnose(1, 0, _("multiple target directories specified"));
    TargetLookup found;
    // getopt gives an option that takes an argument a non-null optarg.
    // NOLINTNEXTLINE(clang-analyzer-core.NonNullParamChecker)
    look_up_target(directory, &found);
    if (found.error != 0 || found.fd < 0)
        end_lookup(&found);
    if (found.error != 0)
        diagnose(1, found.error, _("accessing %s"), quote_name(directory));
    if (found.fd < 0)
        diagnose(1, 0, _("target %s is not a directory"),
                 quote_name(directory));
    state->target_fd = found.fd;
    found.fd = -1;
    end_lookup(&found);
    state->target_dir = directory;
}

// Ends the process after a bad option with the C library's message about
// it, in the user's language: the first reading of the options is silent,
// so that a good command line sets up no locale, and this one reads them
// again, with messages, up to the same fault.
[[noreturn]] static void report_bad_option(int argc, char **argv)
{
    ensure_locale();
    opterr = 1;
    optind = 0;
    int c;
    do
        c = getopt_long(argc, argv, short_options, long_options, nullptr);
    while (c != '?' && c != -1);
    usage_and_exit(1);
}

// Reads every option; returns the index of the first operand.
static int read_options(int argc, char **argv, ParseState *state,
                        InstallSettings *settings, CopyOptions *options)
{
    int c;
    opterr = 0;
    while ((c = getopt_long(argc, argv, short_options, long_options,
                            nullptr)) != -1) {
        switch (c) {
        case OPTION_BACKUP:
            state->backups_requested = true;
            if (optarg != nullptr)
                state->backup_method_word = optarg;
            break;
        case 'b':
            state->backups_requested = true;
            break;
        case 'c':
            break;
        case 'C':
            settings->compare_existing = true;
            break;
        case 'd':
            settings->create_directories = true;
            break;
        case 'D':
            state->create_leading_dirs = true;
            break;
        case 'g':
            state->group_text = optarg;
            break;
        case 'm':
            state->mode_text = optarg;
            break;
        case 'o':
            state->owner_text = optarg;
            break;
        case 'p':
            options->keep_times = true;
            break;
        case 's':
            settings->strip_after_copy = true;
            // An inherited "ignore" would let the stripper's end go
            // unnoticed by wait.
            signal(SIGCHLD, SIG_DFL);
            break;
        case 'S':
            state->suffix_text = optarg;
            state->backups_requested = true;
            break;
        case OPTION_SYNC:
            options->sync_mode = sync_mode_of(optarg);
            break;
        case 't':
            set_target_dir(state, optarg);
            break;
        case 'T':
            state->no_target_dir = true;
            break;
        case 'v':
            options->report_copies = true;
            break;
        case OPTION_METALOG:
            state->metalog_file = optarg;
            break;
        case OPTION_METALOG_ROOT:
            state->metalog_root = optarg;
            break;
        case OPTION_FINISH_METALOG:
            state->finish_metalog = true;
            break;
        case OPTION_UNPRIVILEGED:
            state->unprivileged = true;
            break;
        case OPTION_HELP:
            usage_and_exit(0);
        case OPTION_VERSION:
            print_version_text(stdout, "install", PACKAGE_NAME, PACKAGE_VERSION,
                               "the Ombrel dastrel developers", nullptr);
            exit(0);
        default:
            report_bad_option(argc, argv);
        }
    }
    return optind;
}

// Whether the last operand NAME is the target directory, as *FOUND tells
// (the directory then held in found->fd); ends the process when it cannot
// be examined or only looks like a directory.
static bool check_target_operand(const char *name, TargetLookup *found)
{
    const char *last = last_component(name);
    size_t length = strlen(last);
    bool looks_like_dir = length == 0 || last[length - 1] == '/';
    look_up_target(name, found);
    int stat_error = found->error;
    bool is_dir = found->fd >= 0;
    // Nothing stays open behind a fatal error.
    if ((stat_error != 0 && stat_error != ENOENT) ||
        (looks_like_dir && !is_dir))
        end_lookup(found);
    if (stat_error != 0 && stat_error != ENOENT)
        diagnose(1, stat_error, _("accessing %s"), quote_name(name));
    if (looks_like_dir && !is_dir)
        diagnose(1, stat_error, _("target %s is not a directory"),
                 quote_name(name));
    return is_dir;
}

// Checks the operand count and the -t/-T combinations; may take the last
// operand as the target directory, dropping it from *COUNT.
static void check_operands(ParseState *state, const InstallSettings &settings,
                           char **operands, int *count)
{
    int needed =
        state->target_dir == nullptr && !settings.create_directories ? 2 : 1;
    if (*count < needed) {
        if (*count == 0)
            diagnose(0, 0, _("missing file operand"));
        else
            diagnose(0, 0, _("missing destination file operand after %s"),
                     quote_name(operands[0]));
        usage_and_exit(1);
    }
    if (state->no_target_dir) {
        if (state->target_dir != nullptr)
            diagnose(1, 0,
                     _("Cannot combine --target-directory (-t) and "
                       "--no-target-directory (-T)"));
        if (*count > 2) {
            diagnose(0, 0, _("extra operand %s"), quote_name(operands[2]));
            usage_and_exit(1);
        }
    } else if (state->target_dir == nullptr && !settings.create_directories) {
        const char *last = operands[*count - 1];
        if (check_target_operand(last, &state->destination)) {
            state->target_dir = last;
            state->target_fd = state->destination.fd;
            state->destination.fd = -1;
            end_lookup(&state->destination);
            (*count)--;
        } else if (*count > 2) {
            end_lookup(&state->destination);
            diagnose(1, 0, _("target %s is not a directory"), quote_name(last));
        }
    }
}

// The -m text as permission bits, or ends the process.
static uint32_t compile_install_mode(const char *text)
{
    ModeChange *changes = compile_mode_change(text);
    if (changes == nullptr)
        diagnose(1, 0, _("invalid mode %s"), quote_name(text));
    uint32_t mode = apply_mode_change(0, changes, 0);
    free(changes);
    return mode;
}

static const char *announce_format(const CopyOptions &options)
{
    return options.report_copies ? _("creating directory %s") : nullptr;
}

// Keeps the file system of DIR_FD for the final flush. False after
// reporting.
static bool note_made_directory(CopyRun *run, int dir_fd, const char *name)
{
    bool ok = note_changed_directory(run, dir_fd, name) == 0;
    if (!ok)
        diagnose(0, errno, _("writing %s"), quote_name(name));
    return ok;
}

// -d for the operand NAME; with a metalog, the directories made and NAME
// itself are recorded once they all are there.
static bool make_one_directory(InstallRun *run, const char *name,
                               int *return_error)
{
    const InstallSettings &settings = run->settings;
    const CopyOptions &options = run->options;
    Metalog *log = settings.metalog;
    char *path;
    if (!metalog_admits(settings, name, last_component(name), &path))
        return false;
    MadeDirs made = {};
    DirRequest request = {
        .final_mode = settings.install_mode,
        .leading_mode = settings.install_mode,
        .owner = settings.owner_uid,
        .group = settings.group_gid,
        .existing_ok = false,
        .announce_format = announce_format(options),
        .made = log != nullptr ? &made : nullptr,
        .ids_hint = unprivileged_hint(log),
    };
    int dir_fd = -1;
    bool want_fd = log != nullptr || options.sync_mode == SYNC_ALL;
    bool ok =
        make_dir_path(name, request, return_error, want_fd ? &dir_fd : nullptr);
    if (ok && log != nullptr)
        record_dirs(log, made, settings.install_mode, path, dir_fd);
    free_made_dirs(&made);
    free(path);
    if (ok && dir_fd >= 0)
        ok = note_made_directory(&run->copy, dir_fd, name);
    if (dir_fd >= 0)
        close(dir_fd);
    return ok;
}

static int make_directories(InstallRun *run, char **operands, int count)
{
    int return_error = 0;
    bool ok = true;
    for (int i = 0; i < count; i++) {
        const char *name = operands[i];
        // After a failed return the process may stand anywhere, so a
        // relative name could land in the wrong place.
        if (return_error != 0 && name[0] != '/') {
            diagnose(0, return_error, _("cannot return to working directory"));
            ok = false;
            continue;
        }
        if (!make_one_directory(run, name, &return_error))
            ok = false;
    }
    return ok ? 0 : 1;
}

// One operand's destination name in the target directory, split off the
// operand once for both the search for shared names and the form loop.
struct NamedOperand {
    const char *base; // its last component, as last_component finds it
    size_t length;    // BASE without trailing slashes, as base_length finds
    // What goes after the target's part: BASE without leading slashes
    // (nothing, for a name of only slashes), and its length.
    const char *tail;
    size_t tail_length;
    bool shared; // another operand has the same destination name
};

static bool same_name(const NamedOperand &x, const NamedOperand &y)
{
    return x.length == y.length && memcmp(x.base, y.base, x.length) == 0;
}

// FNV-1a over the LENGTH bytes at P.
static size_t name_hash(const char *p, size_t length)
{
    uint64_t h = 14695981039346656037u;
    for (size_t i = 0; i < length; i++)
        h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211u;
    return static_cast<size_t>(h);
}

// The destination names of the COUNT OPERANDS, each marked when it shares
// its name with another one. Only those can meet a file this run wrote,
// so only they go into the set of written destinations, whose entries
// cost a status read and an allocation per file. One pass over a table
// of at least twice as many slots as names; the caller frees the result.
// *LONGEST gets the greatest tail_length.
static NamedOperand *name_operands(char **operands, int count, size_t *longest)
{
    size_t n = static_cast<size_t>(count);
    NamedOperand *named =
        static_cast<NamedOperand *>(array_alloc_or_die(n, sizeof *named));
    size_t slots = 16;
    while (slots < 2 * n)
        slots *= 2;
    // Each slot holds the index of the first operand of its name plus 1,
    // or 0 while free. A large zeroed block comes from the system already
    // cleared, where clearing it here would cost an instruction a slot.
    size_t *table = static_cast<size_t *>(calloc(slots, sizeof *table));
    if (table == nullptr)
        memory_exhausted();
    *longest = 0;
    for (size_t i = 0; i < n; i++) {
        size_t whole = strlen(operands[i]);
        const char *base = last_component_sized(operands[i], whole);
        size_t full = whole - static_cast<size_t>(base - operands[i]);
        size_t length = full;
        while (length > 1 && base[length - 1] == '/')
            length--;
        // Only a name of nothing but slashes has its last component start
        // with one: nothing of it goes after the target's part.
        bool slashes = base[0] == '/';
        named[i] = {.base = base,
                    .length = length,
                    .tail = slashes ? base + full : base,
                    .tail_length = slashes ? 0 : full,
                    .shared = false};
        if (named[i].tail_length > *longest)
            *longest = named[i].tail_length;
        size_t slot = name_hash(base, length) & (slots - 1);
        while (table[slot] != 0 && !same_name(named[table[slot] - 1], named[i]))
            slot = (slot + 1) & (slots - 1);
        if (table[slot] == 0)
            table[slot] = i + 1;
        else
            named[table[slot] - 1].shared = named[i].shared = true;
    }
    free(table);
    return named;
}

// Whether a file made in the directory DIR_FD gets exactly the mode it is
// created with (the file-creation mask is cleared): the directory has no
// default access list to narrow it. Read through /proc, as a descriptor
// held for its path alone cannot read attributes.
static bool creation_mode_is_exact(int dir_fd)
{
    return getxattr(proc_fd_name(dir_fd).text, "system.posix_acl_default",
                    nullptr, 0) < 0 &&
           errno == ENODATA;
}

// Whether copies into the directory DIR_FD can be created with their
// final mode, sparing a change of mode per file: nothing changes the mode
// later (no owner or group to give, which clears set-ID bits, and no
// stripper to rewrite the file) and nothing narrows it on creation. Set-ID
// and sticky modes, rare in bulk, keep the change of mode.
static bool copies_take_final_mode(int dir_fd, const InstallSettings &settings)
{
    return dir_fd >= 0 && settings.owner_uid == no_change &&
           settings.group_gid == no_change && !settings.strip_after_copy &&
           (settings.install_mode & ~0777u) == 0 &&
           creation_mode_is_exact(dir_fd);
}

// The copy job of SOURCE into DESTINATION, whose last component starts at
// LAST, through DIR_FD (-1: its directory part is opened for it), checked
// against WRITTEN.
static InstallJob job_for(const char *source, const char *destination,
                          const char *last, int dir_fd,
                          const struct stat *known, HashTable *written,
                          NewFileIds *ids)
{
    return {
        .copy = {.source = source,
                 .destination = destination,
                 .last = last,
                 .dir_fd = dir_fd,
                 .known = known,
                 .private_dir = false,
                 .defer_lookup = false,
                 .written = written,
                 .unnamed_final = false,
                 .final_mode = 0,
                 .inherited_acl = ACL_UNDECIDED,
                 .prefetched = nullptr},
        .ids = ids,
    };
}

// Whether the copies of a form may be made ahead on worker threads: not
// where each depends on what the one before left (backups move names a
// later source may be reached by; -C reads the destinations, and copies
// made ahead would mostly be thrown away), nor for a stripper, which
// gets a named file.
static bool may_copy_ahead(const InstallRun *run)
{
    const InstallSettings &settings = run->settings;
    return run->options.backup_type == BACKUP_NONE &&
           !settings.compare_existing && !settings.strip_after_copy;
}

// Installs each operand into TARGET_DIR, held as DIR_FD, which is closed.
static int install_into_directory(InstallRun *run, const char *target_dir,
                                  int dir_fd, char **operands, int count)
{
    const InstallSettings &settings = run->settings;
    size_t longest;
    NamedOperand *named = name_operands(operands, count, &longest);
    bool final = copies_take_final_mode(dir_fd, settings);
    // Whose default access list the copies meet is one question for all.
    InheritedAcl acl = dir_fd >= 0 ? inherited_acl_in(dir_fd) : ACL_UNDECIDED;
    // Every file here gets the same owner and group: -C looks them up once.
    NewFileIds ids = {};
    // The target's part of every destination, split off it once, and
    // room behind it for the longest name: each destination is built in
    // place of the one before, as whatever keeps a name past its operand
    // (a waiting copy, the set of written destinations, the undoing)
    // keeps a copy of its own.
    char *destination = concat_file_name(target_dir, "");
    size_t prefix_length = strlen(destination);
    destination = static_cast<char *>(
        realloc_or_die(destination, prefix_length + longest + 1));
    if (may_copy_ahead(run))
        start_copy_pool(&run->copy, {.sources = operands,
                                     .count = static_cast<size_t>(count),
                                     .dir_fd = dir_fd,
                                     .unnamed_final = final,
                                     .final_mode = settings.install_mode,
                                     .inherited_acl = acl,
                                     .want_status = settings.metalog != nullptr,
                                     .workers = run->copy_workers});
    bool ok = true;
    for (int i = 0; i < count; i++) {
        const NamedOperand &name = named[i];
        memcpy(destination + prefix_length, name.tail, name.tail_length + 1);
        // The target's part is empty or ends in a slash, so the tail starts
        // the last component unless it is empty.
        const char *last = name.tail_length != 0 ? destination + prefix_length
                                                 : last_component(destination);
        InstallJob job =
            job_for(operands[i], destination, last, dir_fd, nullptr,
                    name.shared ? run->options.created_files : nullptr,
                    dir_fd >= 0 ? &ids : nullptr);
        job.copy.unnamed_final = final;
        job.copy.final_mode = settings.install_mode;
        job.copy.inherited_acl = acl;
        // Without workers, nothing is made ahead nor to be accounted for:
        // the calls that would find that out are spared.
        job.copy.prefetched =
            run->copy.pool != nullptr
                ? take_prefetched(&run->copy, static_cast<size_t>(i))
                : nullptr;
        if (!install_one_file(&run->copy, job, settings))
            ok = false;
        if (run->copy.pool != nullptr)
            release_prefetched(&run->copy, job.copy.prefetched);
    }
    free(destination);
    free(named);
    // The copies that wait for their flush name their files through it,
    // and tell the pool what they replace.
    ok = publish_waiting_copies(&run->copy) && ok;
    stop_copy_pool(&run->copy);
    if (dir_fd >= 0)
        close(dir_fd);
    return ok ? 0 : 1;
}

// Makes DIRECTORY, the directory part of DESTINATION, with what is missing
// above it for -D, held in *DIR_FD; with a metalog, the directories made
// are recorded. FOUND_FD, when not -1, is DIRECTORY as the operand check
// found it whole, which is taken (and closed on failure) in place of a
// second lookup. False after reporting.
static bool make_leading_dirs(const InstallRun *run, const char *directory,
                              const char *destination, int found_fd,
                              int *return_error, int *dir_fd)
{
    const InstallSettings &settings = run->settings;
    Metalog *log = settings.metalog;
    // Nothing is made for a destination the package could not hold.
    if (!metalog_admits(settings, destination, last_component(destination),
                        nullptr)) {
        if (found_fd >= 0)
            close(found_fd);
        return false;
    }
    MadeDirs made = {};
    DirRequest request = {
        .final_mode = default_mode,
        .leading_mode = default_mode,
        .owner = settings.owner_uid,
        .group = settings.group_gid,
        .existing_ok = true,
        .announce_format = announce_format(run->options),
        .made = log != nullptr ? &made : nullptr,
        .ids_hint = unprivileged_hint(log),
    };
    bool ok = found_fd >= 0
                  ? take_existing_dir(found_fd, directory, request, dir_fd)
                  : make_dir_path(directory, request, return_error, dir_fd);
    if (ok && log != nullptr)
        record_dirs(log, made, default_mode, nullptr, -1);
    free_made_dirs(&made);
    return ok;
}

// -D: makes the leading directories of DESTINATION, then installs SOURCE.
// FOUND_FD is as for make_leading_dirs, and this call's.
static int install_with_leading_dirs(InstallRun *run, const char *source,
                                     const char *destination, int found_fd)
{
    char *directory = dir_name_of(destination);
    // The directory as made or found, held so that the file can go into it
    // even if its name is meanwhile swapped for a link; -1 for ".".
    int dir_fd = -1;
    if (strcmp(directory, ".") == 0 && found_fd >= 0)
        close(found_fd);
    if (strcmp(directory, ".") != 0) {
        int return_error = 0;
        if (!make_leading_dirs(run, directory, destination, found_fd,
                               &return_error, &dir_fd)) {
            free(directory);
            return 1;
        }
        if (return_error != 0 && (source[0] != '/' || destination[0] != '/')) {
            diagnose(0, return_error, _("cannot return to current directory"));
            free(directory);
            close(dir_fd);
            return 1;
        }
    }
    free(directory);
    // What was made is flushed even when the copy fails.
    bool ok =
        dir_fd < 0 || note_made_directory(&run->copy, dir_fd, destination);
    ok = ok && install_one_file(&run->copy,
                                job_for(source, destination,
                                        last_component(destination), dir_fd,
                                        nullptr, nullptr, nullptr),
                                run->settings);
    ok = publish_waiting_copies(&run->copy) && ok;
    if (dir_fd >= 0)
        close(dir_fd);
    return ok ? 0 : 1;
}

static int install_files(InstallRun *run, char **operands, int count,
                         ParseState &state)
{
    if (run->settings.create_directories)
        return make_directories(run, operands, count);
    if (state.target_dir != nullptr) {
        return install_into_directory(run, state.target_dir, state.target_fd,
                                      operands, count);
    }
    if (state.create_leading_dirs) {
        // Where the directory part exists whole, the operand check holds
        // it, found as -D would look for it: kept, not looked up again.
        int found_fd = state.destination.dir_fd;
        if (found_fd >= 0)
            state.destination.dir_fd = -1;
        end_lookup(&state.destination);
        return install_with_leading_dirs(run, operands[0], operands[1],
                                         found_fd);
    }
    // The destination as the operand check found it, looked up no more.
    run->held = state.destination;
    const TargetLookup &found = run->held;
    bool known =
        found.dir_fd != -1 && (found.error == 0 || found.error == ENOENT);
    struct stat absent = {};
    InstallJob job =
        job_for(operands[0], operands[1], last_component(operands[1]),
                found.dir_fd == AT_FDCWD ? -1 : found.dir_fd,
                !known             ? nullptr
                : found.error == 0 ? &found.status
                                   : &absent,
                nullptr, nullptr);
    bool ok = install_one_file(&run->copy, job, run->settings);
    ok = publish_waiting_copies(&run->copy) && ok;
    return ok ? 0 : 1;
}

int install_main(int argc, char **argv)
{
    // Outlives this function: the exit handler ends the run after it.
    static InstallRun run;
    // Most runs print nothing: loading the locale would be most of their
    // start-up.
    start_program_without_locale(argv[0]);
    run.held = {.dir_fd = -1, .fd = -1, .error = 0, .status = {}};
    run.copy_workers = copy_workers_from(getenv("DASTREL_THREADS"));
    current_run = &run;
    atexit(end_run_at_exit);
    set_message_barrier(publish_before_message);
    catch_fatal_signals();
    CopyOptions &options = run.options;
    fill_install_options(&options);
    InstallSettings &settings = run.settings;
    settings = {
        .install_mode = default_mode,
        .owner_uid = no_change,
        .group_gid = no_change,
        .strip_after_copy = false,
        .create_directories = false,
        .compare_existing = false,
        .metalog = nullptr,
    };
    // The metalog is the user's file, made as the user's umask says; what
    // is installed gets exactly the modes asked for.
    mode_t user_umask = umask(0);
    ParseState state = {};
    state.target_fd = -1;
    state.destination = {.dir_fd = -1, .fd = -1, .error = 0, .status = {}};
    state.suffix_text = getenv("SIMPLE_BACKUP_SUFFIX");

    int first = read_options(argc, argv, &state, &settings, &options);
    if (state.finish_metalog)
        return finish_metalog({.metalog_file = state.metalog_file,
                               .metalog_root = state.metalog_root,
                               .owner_text = state.owner_text,
                               .group_text = state.group_text,
                               .unprivileged = state.unprivileged,
                               .user_umask = user_umask,
                               .operands = argv + first,
                               .operand_count = argc - first});
    if (settings.create_directories && settings.strip_after_copy)
        diagnose(1, 0,
                 _("the strip option may not be used when installing a "
                   "directory"));
    if (state.target_dir != nullptr && settings.create_directories)
        diagnose(1, 0,
                 _("target directory not allowed when installing a "
                   "directory"));
    if (state.suffix_text != nullptr)
        simple_backup_suffix = strdup_or_die(state.suffix_text);
    options.backup_type =
        state.backups_requested
            ? select_backup_method(N_("backup type"), state.backup_method_word)
            : BACKUP_NONE;

    char **operands = argv + first;
    int count = argc - first;
    check_operands(&state, settings, operands, &count);
    if (state.mode_text != nullptr)
        settings.install_mode = compile_install_mode(state.mode_text);
    OwnerAndGroup ids = resolve_owner_and_group(
        state.owner_text, state.group_text, state.unprivileged);
    // Unprivileged, the ids go into the metalog only.
    settings.owner_uid = state.unprivileged ? no_change : ids.owner_uid;
    settings.group_gid = state.unprivileged ? no_change : ids.group_gid;
    // Only into a directory can two operands share a destination.
    if (state.target_dir != nullptr && !settings.create_directories)
        start_created_set(&options);
    if (state.metalog_file != nullptr) {
        open_metalog(&run.metalog, state.metalog_file, state.metalog_root,
                     user_umask, state.owner_text, state.group_text, ids);
        settings.metalog = &run.metalog;
    }
    // From here on the options stay as they are.
    start_copy_run(&run.copy, &options);

    int status = install_files(&run, operands, count, state);
    if (!publish_waiting_copies(&run.copy))
        status = 1;
    // Once every copy it records is in place; under --sync=all on disk
    // with the rest.
    if (settings.metalog != nullptr) {
        flush_metalog(settings.metalog);
        if (options.sync_mode == SYNC_ALL &&
            (flush_file(run.metalog.fd) != 0 ||
             note_changed_directory(&run.copy, run.metalog.fd,
                                    state.metalog_file) != 0)) {
            diagnose(0, errno, _("writing %s"), quote_name(state.metalog_file));
            status = 1;
        }
    }
    // After the last change of the run, whatever failed before.
    if (!end_copy_run(&run.copy))
        status = 1;
    return status;
}
