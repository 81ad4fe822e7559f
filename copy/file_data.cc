// Copying one file's bytes into a new file, with holes, and the write
// helpers the copy uses.
#include "copy/file_data.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "copy/staging.h"
#include "paths/resolve.h"
#include "support/alloc.h"
#include "support/diagnostics.h"
#include "support/fd.h"
#include "support/gettext.h"
#include "support/quote.h"

// Larger preferred sizes are not trusted: some file systems report absurd
// values, and the buffer is allocated per call.
constexpr blksize_t largest_block = blksize_t{4} * 1024 * 1024;
constexpr blksize_t fallback_block = 512;
// Reads and writes this large keep the system calls per byte low; smaller
// ones cost several times the in-kernel copy.
constexpr size_t least_buffer = size_t{128} * 1024;
// One in-kernel copy request: large enough to share a big file's extents
// in one call, far below any count limit.
constexpr size_t kernel_request = size_t{1024} * 1024 * 1024;
constexpr off_t no_limit = INT64_MAX;

// One data copy in progress. Both file offsets stand at TOTAL throughout:
// holes are skipped on both sides alike. Set up for every file: the
// descriptors and flags are paired so that no padding lies between the
// members, which then take a few stores rather than a cleared block.
struct DataCopy {
    int source_fd;
    int dest_fd;
    const char *source;
    const char *destination;
    struct stat *dest; // the new file's status, once read
    bool *dest_read;   // whether it has been
    bool holes;        // the read/write loop seeks over all-zero blocks
    bool kernel;       // copy_file_range is still worth trying
    bool last_was_hole;
    // On a worker thread: nothing is reported, no signal is looked at and
    // a buffer that cannot be had fails the copy, which the publishing
    // thread then makes again and reports.
    bool quiet;
    off_t total;        // bytes read from the source or skipped as holes
    size_t block;       // destination's block: the unit of the zero test,
                        // 0 until the read/write loop needs it
    size_t buffer_size; // a multiple of block
    char *buffer;       // allocated on first use
    void *memory;       // what to free for buffer
};

// Reports FORMAT, an untranslated text, naming NAME with errno, unless C
// is quiet.
static void complain(const DataCopy *c, const char *format, const char *name)
{
    if (!c->quiet)
        diagnose(0, errno, _(format), quote_name(name));
}

// Makes way for a fatal signal held while copies wait: they are named,
// then the process ends, without waiting for the rest of C.
static void yield_to_held_signal(const DataCopy *c)
{
    if (!c->quiet && fatal_signal_held())
        run_message_barrier();
}

// A buffer of SIZE bytes starting on a page boundary; *BLOCK receives what
// to free. Without memory the process ends, unless QUIET: null then.
static char *alloc_copy_buffer(size_t size, void **block, bool quiet)
{
    size_t page = static_cast<size_t>(getpagesize());
    *block = quiet ? malloc(size + page - 1) : alloc_or_die(size + page - 1);
    if (*block == nullptr)
        return nullptr;
    uintptr_t start = reinterpret_cast<uintptr_t>(*block);
    return static_cast<char *>(*block) + (page - start % page) % page;
}

// True when the COUNT bytes at P are all zero: the first one is, and each
// equals the one before it (memcmp scans far faster than a byte loop).
static bool is_all_zero(const char *p, size_t count)
{
    return count == 0 || (p[0] == 0 && memcmp(p, p + 1, count - 1) == 0);
}

static ssize_t read_retrying(int fd, void *buffer, size_t count)
{
    ssize_t n;
    do
        n = read(fd, buffer, count);
    while (n < 0 && errno == EINTR);
    return n;
}

// Fewer allocated blocks than the size needs: the file has holes.
static bool is_sparse(const struct stat *status)
{
    return S_ISREG(status->st_mode) &&
           status->st_size / 512 > status->st_blocks;
}

// Whether the copy of a source that is SPARSE (as is_sparse finds) makes
// holes; the new file is always a regular file.
static bool want_holes(const CopyOptions *options, bool sparse)
{
    if (options->sparse_mode == SPARSE_NEVER)
        return false;
    return options->sparse_mode == SPARSE_ALWAYS || sparse;
}

// Sets the block size of C from the new file's status, read now unless it
// was already: only the read/write loop needs it.
static bool know_block(DataCopy *c)
{
    if (!*c->dest_read) {
        if (fstat(c->dest_fd, c->dest) != 0) {
            complain(c, N_("cannot fstat %s"), c->destination);
            return false;
        }
        *c->dest_read = true;
    }
    blksize_t size = c->dest->st_blksize;
    c->block = size >= 1 && size <= largest_block
                   ? static_cast<size_t>(size)
                   : static_cast<size_t>(fallback_block);
    c->buffer_size = (least_buffer + c->block - 1) / c->block * c->block;
    return true;
}

// Moves the destination's offset LENGTH bytes on, leaving a hole.
static bool skip_hole(DataCopy *c, off_t length)
{
    if (length == 0)
        return true;
    if (lseek(c->dest_fd, length, SEEK_CUR) < 0) {
        complain(c, N_("cannot lseek %s"), c->destination);
        return false;
    }
    c->total += length;
    c->last_was_hole = true;
    return true;
}

// The length of the run of blocks at P, of C's block size (the last one
// may be short), that are all zero like the first, or all hold data like
// it; *ZERO tells which.
static size_t block_run(const DataCopy *c, const char *p, size_t count,
                        bool *zero)
{
    size_t run = 0;
    while (run < count) {
        size_t n = count - run < c->block ? count - run : c->block;
        bool z = is_all_zero(p + run, n);
        if (run == 0)
            *zero = z;
        else if (z != *zero)
            break;
        run += n;
    }
    return run;
}

// Puts the COUNT bytes just read into the buffer to the destination,
// seeking over all-zero blocks when C makes holes.
static bool put_blocks(DataCopy *c, size_t count)
{
    const char *p = c->buffer;
    while (count > 0) {
        bool zero = false;
        size_t run = c->holes ? block_run(c, p, count, &zero) : count;
        if (zero) {
            if (!skip_hole(c, static_cast<off_t>(run)))
                return false;
        } else {
            if (write_all(c->dest_fd, p, run) != run) {
                complain(c, N_("writing %s"), c->destination);
                return false;
            }
            c->total += static_cast<off_t>(run);
            c->last_was_hole = false;
        }
        p += run;
        count -= run;
    }
    return true;
}

// The read/write loop: copies from the current offsets until the end of
// the source or LIMIT bytes.
static bool copy_blocks(DataCopy *c, off_t limit)
{
    while (limit > 0) {
        yield_to_held_signal(c);
        if (c->buffer == nullptr) {
            if (!know_block(c))
                return false;
            c->buffer = alloc_copy_buffer(c->buffer_size, &c->memory, c->quiet);
            if (c->buffer == nullptr)
                return false;
        }
        size_t want = limit < static_cast<off_t>(c->buffer_size)
                          ? static_cast<size_t>(limit)
                          : c->buffer_size;
        ssize_t n = read_retrying(c->source_fd, c->buffer, want);
        if (n < 0) {
            complain(c, N_("reading %s"), c->source);
            return false;
        }
        if (n == 0)
            break;
        limit -= n;
        if (!put_blocks(c, static_cast<size_t>(n)))
            return false;
    }
    return true;
}

// Copies from the current offsets until the source's offset reaches LIMIT
// or the source ends, in the kernel while it copies. A source that ends
// before EXPECTED is read to make sure: the kernel returns 0 for files
// whose data only reading shows.
static bool copy_range(DataCopy *c, off_t expected, off_t limit)
{
    while (c->kernel && c->total < limit) {
        yield_to_held_signal(c);
        off_t left = limit - c->total;
        size_t want = left < static_cast<off_t>(kernel_request)
                          ? static_cast<size_t>(left)
                          : kernel_request;
        ssize_t n = copy_file_range(c->source_fd, nullptr, c->dest_fd, nullptr,
                                    want, 0);
        if (n > 0) {
            c->total += n;
            c->last_was_hole = false;
            // One call that stopped short of the request right at the size
            // the file had when opened met its end: a file grown since
            // would have given more. Only a copy in pieces needs the call
            // that finds nothing left.
            if (c->total == n && c->total == expected &&
                static_cast<size_t>(n) < want)
                return true;
        } else if (n == 0 && c->total >= expected)
            return true;
        else if (n == 0 || errno != EINTR)
            // Refused, or failed on the way: reading and writing go on
            // from where it stopped and report a real failure themselves.
            c->kernel = false;
    }
    return copy_blocks(c, limit - c->total);
}

// Seeking alone leaves the file short of a trailing hole: the length is
// set on its own, which allocates nothing.
static bool end_hole(DataCopy *c)
{
    if (c->last_was_hole && ftruncate(c->dest_fd, c->total) != 0) {
        complain(c, N_("writing %s"), c->destination);
        return false;
    }
    return true;
}

// The block scan from the current offsets, for a source whose holes the
// system will not show.
static bool scan_for_holes(DataCopy *c)
{
    if (lseek(c->source_fd, c->total, SEEK_SET) < 0) {
        complain(c, N_("cannot lseek %s"), c->source);
        return false;
    }
    c->holes = true;
    c->kernel = false;
    return copy_blocks(c, no_limit) && end_hole(c);
}

// Copies only the data ranges of the sparse regular source of status
// SOURCE, so each of its holes stays one, then gives the copy the length
// the source has once no data is left.
static bool copy_data_ranges(DataCopy *c, const struct stat *source)
{
    for (;;) {
        off_t data = lseek(c->source_fd, c->total, SEEK_DATA);
        if (data < 0 && errno == ENXIO)
            break;
        off_t hole = data < 0 ? -1 : lseek(c->source_fd, data, SEEK_HOLE);
        // A file system that does not track holes shows the whole file as
        // data, though the status shows it has holes.
        if (hole < 0 || (c->total == 0 && data == 0 && hole >= source->st_size))
            return scan_for_holes(c);
        if (!skip_hole(c, data - c->total))
            return false;
        if (lseek(c->source_fd, data, SEEK_SET) < 0) {
            complain(c, N_("cannot lseek %s"), c->source);
            return false;
        }
        if (!copy_range(c, hole, hole))
            return false;
        // The source ended early, as files that show more than they hold
        // do: the copy ends there too, where reading ended.
        if (c->total < hole)
            return true;
    }
    struct stat now;
    if (fstat(c->source_fd, &now) != 0) {
        complain(c, N_("cannot fstat %s"), c->source);
        return false;
    }
    if (now.st_size > c->total && !skip_hole(c, now.st_size - c->total))
        return false;
    return end_hole(c);
}

// Pairs of devices (source, destination) between which the kernel would
// not share extents. The refusal is the file systems' own, so it is kept
// for the process: file systems without reflinks then pay no call per
// copy. Copies on several threads read and add to it at once, so a slot
// is claimed (SLOT_FREE to SLOT_FILLING), filled, then published
// (SLOT_READY) with release order: a reader that sees it ready sees the
// pair. A refusal that finds no free slot is not kept.
enum CloneSlot : uint32_t { SLOT_FREE, SLOT_FILLING, SLOT_READY };
struct RefusedPair {
    uint32_t state; // a CloneSlot, changed only atomically
    dev_t source;
    dev_t destination;
};
constexpr size_t refused_slots = 8;
static RefusedPair refused_pairs[refused_slots];

// Whether copies from SOURCE to DESTINATION were refused; with no
// DESTINATION (its status unread, and reading it would cost the call
// saved), whether any from SOURCE were. A run's copies go to one
// directory nearly always, and a copy judged refused wrongly is still
// shared where the in-kernel copy does it.
static bool clone_refused(dev_t source, const dev_t *destination)
{
    for (const RefusedPair &p : refused_pairs)
        if (__atomic_load_n(&p.state, __ATOMIC_ACQUIRE) == SLOT_READY &&
            p.source == source &&
            (destination == nullptr || p.destination == *destination))
            return true;
    return false;
}

static void remember_clone_refused(dev_t source, dev_t destination)
{
    for (RefusedPair &p : refused_pairs) {
        uint32_t expected = SLOT_FREE;
        if (__atomic_compare_exchange_n(&p.state, &expected, SLOT_FILLING,
                                        false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED)) {
            p.source = source;
            p.destination = destination;
            __atomic_store_n(&p.state, SLOT_READY, __ATOMIC_RELEASE);
            return;
        }
    }
}

// A clone shares every block of the source and keeps every hole: not what
// is asked where holes are to be filled in, or zero blocks made holes.
static bool clone_fits(const CopyOptions *options, const struct stat *source)
{
    if (!S_ISREG(source->st_mode) || source->st_size == 0)
        return false;
    return options->sparse_mode == SPARSE_AUTO ||
           (options->sparse_mode == SPARSE_NEVER && !is_sparse(source));
}

// Makes the new file of C share the extents of the whole source of status
// SOURCE, where the file systems allow. Returns 1 when it does, 0 when the
// copy is still to be made (from offset 0, into an empty file), -1 after
// reporting a failure.
static int clone_source(const DataCopy *c, const struct stat *source,
                        const CopyOptions *options)
{
    const dev_t *known = *c->dest_read ? &c->dest->st_dev : nullptr;
    if (!clone_fits(options, source) || clone_refused(source->st_dev, known))
        return 0;
    if (ioctl(c->dest_fd, FICLONE, c->source_fd) == 0)
        return 1;
    switch (errno) {
    // No reflinks on this file system, different file systems, or a
    // kernel or policy that forbids the request: so for every file.
    case EOPNOTSUPP:
    case EXDEV:
    case ENOTTY:
    case ENOSYS:
    case EPERM: {
        struct stat dest;
        if (known == nullptr && fstat(c->dest_fd, &dest) == 0)
            known = &dest.st_dev;
        if (known != nullptr)
            remember_clone_refused(source->st_dev, *known);
        return 0;
    }
    // Refused for these two files only (one has attributes the other
    // lacks, or is a swap file in use): nothing was shared.
    case EINVAL:
    case ETXTBSY:
        return 0;
    default:
        // Failed on the way, maybe after sharing part of the file: the
        // copy starts again from an empty file, and reports a failure
        // that is real itself.
        if (ftruncate(c->dest_fd, 0) != 0) {
            complain(c, N_("writing %s"), c->destination);
            return -1;
        }
        return 0;
    }
}

// Copies the data of the source OPENED, named SOURCE, into STAGED's new
// file (its status in staged->status when status_read, else read when
// needed): sharing the source's extents where the file systems allow,
// else in the kernel for a dense regular file, by data ranges for a
// sparse one, else by the read/write loop. Reports its own failures.
static bool copy_contents(const char *source, const OpenedSource *opened,
                          StagedCopy *staged, const CopyOptions *options,
                          bool quiet)
{
    const struct stat *source_now = &opened->status;
    bool sparse = is_sparse(source_now);
    bool holes = want_holes(options, sparse);
    // Where the source shows its holes, the data ranges alone are copied.
    bool ranges = holes && options->sparse_mode == SPARSE_AUTO;
    DataCopy c = {
        .source_fd = opened->fd,
        .dest_fd = staged->fd,
        .source = source,
        .destination = staged->destination,
        .dest = &staged->status,
        .dest_read = &staged->status_read,
        .holes = holes && !ranges,
        // A size of 0 may hide data that only reading shows (/proc).
        .kernel =
            ranges || (!holes && !sparse && S_ISREG(source_now->st_mode) &&
                       source_now->st_size > 0),
        .last_was_hole = false,
        .quiet = quiet,
        .total = 0,
        .block = 0,
        .buffer_size = 0,
        .buffer = nullptr,
        .memory = nullptr,
    };
    int cloned = clone_source(&c, source_now, options);
    if (cloned != 0)
        return cloned > 0;
    bool ok =
        ranges ? copy_data_ranges(&c, source_now)
               : copy_range(&c, source_now->st_size, no_limit) && end_hole(&c);
    free(c.memory);
    return ok;
}

// Copies the source OPENED into STAGED's newly created file and sets the
// times; the caller closes both. The new file's status goes to
// staged->status, with status_read set, when NEED_STATUS or when the copy
// needs it anyway.
static bool fill_destination(const char *source, const OpenedSource *opened,
                             StagedCopy *staged, const CopyOptions *options,
                             bool need_status)
{
    if (need_status) {
        if (fstat(staged->fd, &staged->status) != 0) {
            diagnose(0, errno, _("cannot fstat %s"),
                     quote_name(staged->destination));
            return false;
        }
        staged->status_read = true;
    }
    if (!copy_contents(source, opened, staged, options, false))
        return false;
    // Missing times do not fail the copy: keeping them is not required.
    if (options->keep_times && copy_times(staged->fd, &opened->status) != 0)
        diagnose(0, errno, _("preserving times for %s"),
                 quote_name(staged->destination));
    return true;
}

int open_source_if_there(const char *source, OpenedSource *opened)
{
    // The status is cleared only where no fstat fills it: for every file
    // that would cost a store per word of it.
    opened->fd = -1;
    opened->open_error = 0;
    RefusedLink refused;
    int fd = open_trusted(AT_FDCWD, source, O_RDONLY | O_NONBLOCK | O_NOCTTY,
                          TRUST_READABLE, &refused);
    // Unreadable, or a socket: its status still decides what to report,
    // and when, as for any other source.
    if (fd < 0 && refused.name == nullptr) {
        opened->open_error = errno;
        fd = open_trusted(AT_FDCWD, source, O_PATH, TRUST_READABLE, &refused);
    }
    if (fd < 0) {
        opened->status = {};
        if (refused.name != nullptr)
            report_refused_link(source, &refused);
        else if (errno == ENOENT)
            return 0;
        else
            diagnose(0, errno, _("cannot stat %s"), quote_name(source));
        return -1;
    }
    if (fstat(fd, &opened->status) != 0) {
        opened->status = {};
        diagnose(0, errno, _("cannot stat %s"), quote_name(source));
        close(fd);
        return -1;
    }
    if (opened->open_error != 0)
        close(fd);
    else
        opened->fd = fd;
    return 1;
}

bool open_source(const char *source, OpenedSource *opened)
{
    int found = open_source_if_there(source, opened);
    if (found == 0)
        diagnose(0, errno, _("cannot stat %s"), quote_name(source));
    return found > 0;
}

int open_source_quietly(const char *source, int flags)
{
    RefusedLink refused;
    int fd = open_trusted(AT_FDCWD, source, flags, TRUST_READABLE, &refused);
    int saved = errno;
    free(refused.name);
    errno = saved;
    return fd;
}

int copy_times(int fd, const struct stat *source_status)
{
    const struct timespec times[2] = {source_status->st_atim,
                                      source_status->st_mtim};
    return futimens(fd, times);
}

void close_source(OpenedSource *opened)
{
    if (opened->fd >= 0)
        close(opened->fd);
    opened->fd = -1;
}

// Makes the reads of the open source OPENED wait for data, as a plain open
// would have: the non-blocking flag goes, and a FIFO is waited on until a
// writer has come. Returns 0, or -1 with errno set.
static int wait_for_data(OpenedSource *opened)
{
    if (S_ISREG(opened->status.st_mode))
        return 0;
    int flags = fcntl(opened->fd, F_GETFL);
    if (flags < 0 || fcntl(opened->fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return -1;
    if (!S_ISFIFO(opened->status.st_mode))
        return 0;
    // Until a writer comes, a read would find the end at once. The FIFO
    // shows one only when a writer has come since the open, even one that
    // wrote and left already, whose data waits here: opening it again
    // would wait for yet another writer.
    struct pollfd writer = {.fd = opened->fd, .events = POLLIN, .revents = 0};
    while (poll(&writer, 1, -1) < 0)
        if (errno != EINTR)
            return -1;
    return 0;
}

bool copy_file_data(const char *source, OpenedSource *opened,
                    const CopyOptions *options, mode_t mode, StagedCopy *staged)
{
    const char *destination = staged->destination;
    bool ok = false;
    bool need_status;
    if (opened->fd < 0) {
        diagnose(0, opened->open_error, _("cannot open %s for reading"),
                 quote_name(source));
        return false;
    }
    if (wait_for_data(opened) != 0) {
        diagnose(0, errno, _("cannot open %s for reading"), quote_name(source));
        goto close_source;
    }
    // Made already when the destination is looked at only afterwards.
    if (staged->fd < 0 && create_staged_file(staged, mode) < 0) {
        diagnose(0, errno, _("cannot create regular file %s"),
                 quote_name(destination));
        goto close_source;
    }
    // The new file's identity goes into the set of written destinations,
    // and a copy that replaces a file waits for its flush beside others of
    // its file system; else nothing asks for it.
    need_status = staged->written != nullptr || staged->backup != nullptr ||
                  !staged->destination_free;
    ok = fill_destination(source, opened, staged, options, need_status);
    if (ok)
        mark_staged_filled(staged);
close_source:
    int fd = opened->fd;
    opened->fd = -1;
    if (close_fd(fd) != 0) {
        diagnose(0, errno, _("closing %s"), quote_name(source));
        ok = false;
    }
    return ok;
}

bool fill_quietly(const OpenedSource *opened, StagedCopy *staged,
                  const CopyOptions *options)
{
    return copy_contents(staged->source, opened, staged, options, true) &&
           (!options->keep_times ||
            copy_times(staged->fd, &opened->status) == 0);
}
