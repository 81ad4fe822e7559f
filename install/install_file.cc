// Installing one file: copy, strip, owner and group, mode, time stamps.
#include "install/install_file.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "copy/copy.h"
#include "copy/created_set.h"
#include "copy/durable.h"
#include "copy/file_data.h"
#include "copy/staging.h"
#include "install/compare.h"
#include "install/metalog.h"
#include "paths/names.h"
#include "paths/resolve.h"
#include "support/diagnostics.h"
#include "support/gettext.h"
#include "support/quote.h"

// Undoes the copy and ends the process with "strip failed" or, when
// MESSAGE is given, with it and ERRNUM.
[[noreturn]] static void end_after_strip(StagedCopy *staged,
                                         const CopyOptions *options, int errnum,
                                         const char *message)
{
    abandon_copy(staged, options);
    diagnose(1, errnum, "%s", message != nullptr ? message : _("strip failed"));
    abort(); // diagnose() with a status does not return
}

// Runs "strip" on the staged file and takes the file it leaves there. Any
// failure of the stripper ends the process, so no later file is installed
// after a broken strip; false after reporting a failure to close the copy.
static bool strip_file(StagedCopy *staged, const CopyOptions *options)
{
    // The stripper reads the file by name, so all that was written must be
    // in it.
    if (close_staged_file(staged) != 0) {
        diagnose(0, errno, _("closing %s"), quote_name(staged->destination));
        return false;
    }
    // The child's diagnose() and exit would write out whatever report lines
    // are still buffered here, so that they would appear twice.
    fflush(stdout);
    pid_t child = fork();
    if (child < 0)
        end_after_strip(staged, options, errno, _("fork system call failed"));
    if (child == 0) {
        // The file's plain name inside the private directory is all the
        // stripper gets: no other process can swap an entry there.
        signal(SIGXFSZ, SIG_DFL);
        if (fchdir(staged->file_dir_fd) == 0)
            execlp("strip", "strip", staged->file_name,
                   static_cast<char *>(nullptr));
        diagnose(0, errno, _("cannot run strip"));
        // The exit handlers would judge the parent's standard output, and
        // report its write error a second time.
        _exit(1);
    }
    set_staged_child(child);
    // A signal held for the waiting copies: their publication is not to
    // wait for the stripper (the signal handler stops one that runs).
    if (fatal_signal_held())
        kill(child, SIGKILL);
    int status;
    for (;;) {
        pid_t ended = wait(&status);
        if (ended == child)
            break;
        // With no child left to wait for, waiting again would never end.
        if (ended < 0 && errno != EINTR) {
            set_staged_child(0);
            end_after_strip(staged, options, errno, nullptr);
        }
    }
    set_staged_child(0);
    // The waiting copies are named, and the signal then undoes this one.
    if (fatal_signal_held())
        run_message_barrier();
    if (status != 0)
        end_after_strip(staged, options, 0, nullptr);
    // The stripper may have put a new file in place of the copy: only a
    // regular file of ours gets the attributes.
    // Gone, a link or not ours: the stripper's doing, which it did not
    // explain. Any other error is the system's, and is told.
    if (reopen_staged_file(staged) != 0)
        end_after_strip(
            staged, options,
            errno == ENOENT || errno == ELOOP || errno == EPERM ? 0 : errno,
            nullptr);
    return true;
}

// Owner and group, then mode (so that a change of owner cannot clear
// set-user-ID bits), then the times the stripper's rewrite lost, all
// through the descriptor. False after reporting.
static bool set_attributes(const StagedCopy *staged,
                           const struct stat *source_status,
                           const InstallSettings &settings,
                           const CopyOptions *options)
{
    const char *destination = staged->destination;
    if ((settings.owner_uid != no_change || settings.group_gid != no_change) &&
        fchown(staged->fd, settings.owner_uid, settings.group_gid) != 0) {
        int saved = errno;
        diagnose(0, saved, _("cannot change ownership of %s"),
                 quote_name(destination));
        const char *hint = unprivileged_hint(settings.metalog);
        if (saved == EPERM && hint != nullptr)
            diagnose(0, 0, "%s", _(hint));
        return false;
    }
    // Created with its final mode only where no owner or group is given,
    // which could clear bits of it.
    if (!staged->mode_final && fchmod(staged->fd, settings.install_mode) != 0) {
        diagnose(0, errno, _("cannot change permissions of %s"),
                 quote_name(destination));
        return false;
    }
    // Without a stripper the copy engine has given the copy its times.
    if (!options->keep_times || !settings.strip_after_copy)
        return true;
    if (copy_times(staged->fd, source_status) != 0) {
        diagnose(0, errno, _("cannot set time stamps for %s"),
                 quote_name(destination));
        return false;
    }
    return true;
}

// The status of SOURCE as the copy will find it, its links judged as the
// copy judges them. Returns 0, or -1 (the copy then says why).
static int trusted_source_status(const char *source, struct stat *st)
{
    int fd = open_source_quietly(source, O_PATH);
    if (fd < 0)
        return -1;
    int result = fstat(fd, st);
    close(fd);
    return result;
}

// With -s, whether the stripped copy of JOB's source equals its
// destination as this run would leave it, so that the destination is to
// stay: stripped first in a private copy that neither backs up nor reports
// anything; only the destination's status is looked at before that, so a
// changed destination costs no strip here. The copy is removed either
// way; 1 when equal (the destination then counts as written), 0 when
// not, -1 after a reported failure; *DEST_STATUS receives the
// destination's status when equal.
static int stripped_copy_matches(const CopyRun *run, const InstallJob &job,
                                 const InstallSettings &settings,
                                 struct stat *dest_status)
{
    const CopyJob &c = job.copy;
    struct stat source_status, named;
    WantedAttributes wanted;
    const char *last = c.last;
    const CopyOptions *options = run->options;
    if (trusted_source_status(c.source, &source_status) != 0 ||
        fstatat(c.dir_fd, last, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(named.st_mode) ||
        !wanted_attributes(c.destination, c.dir_fd, settings,
                           options->keep_times, source_status, job.ids,
                           &wanted) ||
        !attributes_match(named, wanted))
        return 0;
    CopyOptions quiet = *options;
    quiet.backup_type = BACKUP_NONE;
    quiet.report_copies = false;
    // Its own run: the private copy is never published.
    CopyRun quiet_run;
    start_copy_run(&quiet_run, &quiet);
    CopyJob private_copy = c;
    private_copy.known = nullptr;
    private_copy.private_dir = true;
    private_copy.defer_lookup = false;
    private_copy.written = nullptr;
    StagedCopy staged;
    OpenedSource opened;
    bool staged_ok = stage_copy(&quiet_run, private_copy, &staged, &opened);
    bool same = false;
    if (staged_ok && strip_file(&staged, &quiet))
        same = descriptor_matches_destination(
            staged.fd, staged.status, c.dir_fd, last, wanted, dest_status);
    if (staged_ok && staged.state != STAGE_DISCARDED)
        abandon_copy(&staged, &quiet);
    end_copy_run(&quiet_run);
    if (!staged_ok)
        return -1;
    if (!same)
        return 0;
    note_created_file(c.written, c.destination, dest_status);
    return 1;
}

// The copy in STAGED, its attributes given, put in place; with a metalog,
// recorded as PATH once it is. False after reporting.
static bool finish_and_record(CopyRun *run, StagedCopy *staged,
                              const char *path, const InstallSettings &settings)
{
    const CopyOptions *options = run->options;
    // Read before the copy is published, while its descriptor is sure to
    // be open, so that the record shows the file as installed; a worker
    // read it already where nothing changed the file since.
    struct stat st;
    bool final = staged->status_final && staged->mode_final;
    if (final)
        st = staged->status;
    if (path != nullptr && !final && fstat(staged->fd, &st) != 0) {
        diagnose(0, errno, _("cannot stat %s"),
                 quote_name(staged->destination));
        abandon_copy(staged, options);
        return false;
    }
    if (!publish_durably(run, staged))
        return false;
    if (path == nullptr)
        return true;
    // A copy may wait to share a flush with later ones; recorded, it is
    // published at once, so that its record follows its success.
    if (!publish_waiting_copies(run))
        return false;
    add_metalog_record(settings.metalog, path, "file", settings.install_mode,
                       st, true, options->keep_times);
    return true;
}

// A descriptor of DESTINATION's directory, opened as the copy would open
// it, so that the comparison looks at what the copy would replace;
// AT_FDCWD for a name without a directory part, -1 when it cannot be
// opened (the copy then reports why).
static int hold_directory_of(const char *destination)
{
    RefusedLink refused;
    int fd = open_parent_trusted(destination, &refused);
    free(refused.name);
    return fd;
}

// With -C, whether JOB's destination already is what installing its
// source would make it: 1 when it is (and counts as written; its status
// then in *DEST_STATUS), 0 when not, -1 after a reported failure.
static int compare_existing(const CopyRun *run, const InstallJob &job,
                            const InstallSettings &settings,
                            struct stat *dest_status)
{
    const CopyJob &c = job.copy;
    if (c.dir_fd == -1)
        return 0;
    // A stripped copy can only be compared once it exists.
    if (settings.strip_after_copy)
        return stripped_copy_matches(run, job, settings, dest_status);
    return destination_already_right(
               c.source, c.destination, c.dir_fd, settings, job.ids,
               run->options->keep_times, c.written, dest_status)
               ? 1
               : 0;
}

// Publishes the waiting copies before SOURCE is compared where the copy
// would publish them once it opened the source: the comparison reads the
// source by its name too, as the copy found it.
static void publish_before_comparing(CopyRun *run, const char *source)
{
    if (run->batch.count == 0)
        return;
    struct stat st;
    int fd = open_source_quietly(source, O_PATH);
    if (fd < 0 || fstat(fd, &st) != 0)
        publish_batch(run);
    else
        publish_waiting_before_source(run, &st);
    if (fd >= 0)
        close(fd);
}

// Installs JOB, recorded as PATH when it is not null.
static bool install_recorded(CopyRun *run, const InstallJob &job,
                             const char *path, const InstallSettings &settings)
{
    const CopyOptions *options = run->options;
    const CopyJob &c = job.copy;
    if (settings.compare_existing) {
        // What waits could be what is compared.
        publish_waiting_before(run, c);
        publish_before_comparing(run, c.source);
        struct stat dest_status;
        int same = compare_existing(run, job, settings, &dest_status);
        // What is left alone is as much a part of the package.
        if (same > 0 && path != nullptr)
            add_metalog_record(settings.metalog, path, "file",
                               settings.install_mode, dest_status, true,
                               options->keep_times);
        if (same != 0)
            return same > 0;
    }
    CopyJob copy = c;
    copy.private_dir = settings.strip_after_copy;
    // Where every copy is flushed before it is named, the name is not to
    // be taken before the flush.
    copy.defer_lookup = c.dir_fd >= 0 && options->sync_mode != SYNC_ALL;
    StagedCopy staged;
    OpenedSource opened;
    if (!stage_copy(run, copy, &staged, &opened))
        return false;
    // Writing a copy no flush waits for would only slow the run down.
    if (flush_due(options->sync_mode, replaces_file(&staged)))
        start_writeback(staged.fd);
    if ((settings.strip_after_copy && !strip_file(&staged, options)) ||
        !set_attributes(&staged, &opened.status, settings, options)) {
        abandon_copy(&staged, options);
        return false;
    }
    return finish_and_record(run, &staged, path, settings);
}

// install_recorded through a directory that the comparison and the copy
// share: the job's when the caller holds one, else one opened here.
static bool install_held(CopyRun *run, const InstallJob &job, const char *path,
                         const InstallSettings &settings)
{
    if (!settings.compare_existing || job.copy.dir_fd >= 0)
        return install_recorded(run, job, path, settings);
    InstallJob held = job;
    held.copy.dir_fd = hold_directory_of(job.copy.destination);
    bool ok = install_recorded(run, held, path, settings);
    if (held.copy.dir_fd >= 0) {
        // A copy waiting for its flush is named through this descriptor.
        ok = publish_waiting_copies(run) && ok;
        close(held.copy.dir_fd);
    }
    return ok;
}

bool metalog_admits(const InstallSettings &settings, const char *name,
                    const char *last, char **path)
{
    char *recorded = nullptr;
    bool outside = false;
    if (settings.metalog != nullptr)
        recorded = metalog_path(settings.metalog, name, last, &outside);
    if (path != nullptr)
        *path = recorded;
    else
        free(recorded);
    return !outside;
}

bool install_one_file(CopyRun *run, const InstallJob &job,
                      const InstallSettings &settings)
{
    // Checked before anything is made, so a destination that the package
    // could not hold is not installed at all; without a metalog every one
    // is admitted, and nothing recorded.
    const char *path = nullptr;
    if (settings.metalog != nullptr) {
        bool outside = false;
        path = file_metalog_path(settings.metalog, job.copy.destination,
                                 job.copy.last, &outside);
        if (outside)
            return false;
    }
    bool ok = install_held(run, job, path, settings);
    // The copy this operand made is over: nothing of it is owed now.
    run->batch.current = nullptr;
    return ok;
}
