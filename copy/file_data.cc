// Copying one file's bytes into a new file, with holes, and the write
// helpers the copy uses.
#include "copy/file_data.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "copy/staging.h"
#include "support/alloc.h"
#include "support/fd.h"
#include "support/gettext.h"
#include "support/quote.h"

// Larger preferred sizes are not trusted: some file systems report absurd
// values, and the buffer is allocated per call.
constexpr blksize_t largest_block = 4 * 1024 * 1024;
constexpr blksize_t fallback_block = 512;
// Bytes behind a full block: room for the sentinel inside a whole word.
constexpr size_t sentinel_room = sizeof(uint32_t);

// A zero-filled buffer of SIZE + sentinel_room bytes starting on a multiple
// of the page size and of the word size. *BLOCK receives what to free.
static char *alloc_copy_buffer(size_t size, void **block)
{
    size_t page = static_cast<size_t>(getpagesize());
    size_t a = page, b = sizeof(uint32_t);
    while (b != 0) {
        size_t r = a % b;
        a = b;
        b = r;
    }
    size_t alignment = page / a * sizeof(uint32_t);
    size_t total = size + sentinel_room;
    *block = alloc_or_die(total + alignment - 1);
    uintptr_t start = reinterpret_cast<uintptr_t>(*block);
    char *buffer = static_cast<char *>(*block) +
                   (alignment - start % alignment) % alignment;
    // Defined bytes behind a short read keep the word scan well defined.
    memset(buffer, 0, total);
    return buffer;
}

// True when the COUNT bytes of BUFFER are all zero. BUFFER is word aligned
// and has room for a sentinel behind the data, which ends both scans
// without a bound check.
static bool is_all_zero(char *buffer, size_t count)
{
    buffer[count] = 1;
    const char *p = buffer;
    for (;;) {
        uint32_t word;
        memcpy(&word, p, sizeof word);
        if (word != 0)
            break;
        p += sizeof word;
    }
    while (*p == 0)
        p++;
    return p == buffer + count;
}

static ssize_t read_retrying(int fd, void *buffer, size_t count)
{
    ssize_t n;
    do
        n = read(fd, buffer, count);
    while (n < 0 && errno == EINTR);
    return n;
}

// Whether the copy of SOURCE_FD into a file of status DEST seeks over zero
// blocks. Stores false in *OK after reporting a failed status read.
static bool want_holes(const CopyOptions *options, int source_fd,
                       const char *source, const struct stat *dest, bool *ok)
{
    *ok = true;
    if (options->sparse_mode == SPARSE_NEVER || !S_ISREG(dest->st_mode))
        return false;
    if (options->sparse_mode == SPARSE_ALWAYS)
        return true;
    struct stat now;
    if (fstat(source_fd, &now) != 0) {
        error(0, errno, _("cannot fstat %s"), quote_name(source));
        *ok = false;
        return false;
    }
    // Fewer allocated blocks than the size needs: the source has holes.
    return S_ISREG(now.st_mode) && now.st_size / 512 > now.st_blocks;
}

// Copies the data from SOURCE_FD to DEST_FD in blocks of SIZE bytes,
// seeking over zero blocks when HOLES. Reports its own failures.
static bool copy_blocks(int source_fd, const char *source, int dest_fd,
                        const char *destination, size_t size, bool holes)
{
    void *block;
    char *buffer = alloc_copy_buffer(size, &block);
    bool ok = true;
    bool last_was_hole = false;
    off_t total = 0;
    for (;;) {
        ssize_t n = read_retrying(source_fd, buffer, size);
        if (n < 0) {
            error(0, errno, _("reading %s"), quote_name(source));
            ok = false;
            goto out;
        }
        if (n == 0)
            break;
        total += n;
        size_t count = static_cast<size_t>(n);
        if (holes && is_all_zero(buffer, count)) {
            if (lseek(dest_fd, n, SEEK_CUR) < 0) {
                error(0, errno, _("cannot lseek %s"), quote_name(destination));
                ok = false;
                goto out;
            }
            last_was_hole = true;
            continue;
        }
        if (write_all(dest_fd, buffer, count) != count) {
            error(0, errno, _("writing %s"), quote_name(destination));
            ok = false;
            goto out;
        }
        last_was_hole = false;
    }
    // Seeking alone leaves the file short of a trailing hole; the written
    // byte sets the size and the truncation takes it back.
    if (last_was_hole &&
        (write_all(dest_fd, "", 1) != 1 || ftruncate(dest_fd, total) != 0)) {
        error(0, errno, _("writing %s"), quote_name(destination));
        ok = false;
    }
out:
    free(block);
    return ok;
}

// Copies from the open SOURCE_FD into the newly created DEST_FD, whose
// status goes to *DEST, and sets the times; the caller closes both.
static bool fill_destination(int source_fd, const char *source, int dest_fd,
                             const char *destination,
                             const CopyOptions *options,
                             const struct stat *source_status,
                             struct stat *dest)
{
    if (fstat(dest_fd, dest) != 0) {
        error(0, errno, _("cannot fstat %s"), quote_name(destination));
        return false;
    }
    size_t size = dest->st_blksize >= 1 && dest->st_blksize <= largest_block
                      ? static_cast<size_t>(dest->st_blksize)
                      : static_cast<size_t>(fallback_block);
    bool ok;
    bool holes = want_holes(options, source_fd, source, dest, &ok);
    if (!ok)
        return false;
    if (!copy_blocks(source_fd, source, dest_fd, destination, size, holes))
        return false;
    if (options->keep_times) {
        const struct timespec times[2] = {source_status->st_atim,
                                          source_status->st_mtim};
        // Missing times do not fail the copy: keeping them is not required.
        if (futimens(dest_fd, times) != 0)
            error(0, errno, _("preserving times for %s"),
                  quote_name(destination));
    }
    return true;
}

bool copy_file_data(const char *source, const CopyOptions *options, mode_t mode,
                    const struct stat *source_status, StagedCopy *staged)
{
    const char *destination = staged->destination;
    bool ok = false;
    struct stat opened;
    int source_fd = open_above_stdio(source, O_RDONLY | O_CLOEXEC, 0);
    if (source_fd < 0) {
        error(0, errno, _("cannot open %s for reading"), quote_name(source));
        return false;
    }
    if (fstat(source_fd, &opened) != 0) {
        error(0, errno, _("cannot fstat %s"), quote_name(source));
        goto close_source;
    }
    // The name may lead elsewhere since the caller examined it; copying
    // that file would defeat the caller's same-file and type checks.
    if (opened.st_ino != source_status->st_ino ||
        opened.st_dev != source_status->st_dev) {
        error(0, 0,
              _("skipping file %s, as it was replaced while being copied"),
              quote_name(source));
        goto close_source;
    }
    if (create_staged_file(staged, mode) < 0) {
        error(0, errno, _("cannot create regular file %s"),
              quote_name(destination));
        goto close_source;
    }
    ok = fill_destination(source_fd, source, staged->fd, destination, options,
                          source_status, &staged->status);
close_source:
    if (close(source_fd) != 0) {
        error(0, errno, _("closing %s"), quote_name(source));
        ok = false;
    }
    return ok;
}

ssize_t write_retrying(int fd, const void *buffer, size_t count)
{
    ssize_t n;
    do
        n = write(fd, buffer, count);
    while (n < 0 && errno == EINTR);
    return n;
}

size_t write_all(int fd, const void *buffer, size_t count)
{
    const char *p = static_cast<const char *>(buffer);
    size_t done = 0;
    while (done < count) {
        ssize_t n = write_retrying(fd, p + done, count - done);
        if (n < 0)
            break;
        if (n == 0) {
            errno = ENOSPC;
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}
