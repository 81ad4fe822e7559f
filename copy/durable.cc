// Putting copies, and the directories that name them, on stable storage
// before a crash could show their names without their contents.
#include "copy/durable.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/alloc.h"
#include "support/fd.h"
#include "support/gettext.h"
#include "support/quote.h"

// One file system whose directories this run changed: a directory of it
// held open, since flushing needs a descriptor that can be read.
struct ChangedFileSystem {
    dev_t device;
    int fd;
    char *name;
};

static ChangedFileSystem *changed;
static size_t changed_count;

void start_writeback(int fd, SyncMode mode)
{
    if (mode == SYNC_NONE)
        return;
    // Only a hint: where the system cannot start the writing early, the
    // flush does all of it.
    sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool flush_due(SyncMode mode, bool replaces)
{
    return mode == SYNC_ALL || (mode == SYNC_REPLACED && replaces);
}

int flush_file(int fd)
{
    // fdatasync could leave the mode and owner behind, and a crash would
    // then show the new contents with the temporary file's 0600 and root.
    return fsync(fd);
}

int note_changed_directory(int fd, const char *name, SyncMode mode)
{
    if (mode != SYNC_ALL)
        return 0;
    struct stat status;
    if (fstat(fd, &status) != 0)
        return -1;
    for (size_t i = 0; i < changed_count; i++)
        if (changed[i].device == status.st_dev)
            return 0;
    // A flush needs a descriptor that is not O_PATH: "." reopens the same
    // directory without a name another user could swap.
    int held = S_ISDIR(status.st_mode)
                   ? fd_above_stdio(openat_retrying(
                         fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0))
                   : fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (held < 0)
        return -1;
    changed = static_cast<ChangedFileSystem *>(
        array_realloc_or_die(changed, changed_count + 1, sizeof *changed));
    changed[changed_count++] = {
        .device = status.st_dev,
        .fd = held,
        .name = strdup_or_die(name),
    };
    return 0;
}

bool flush_changed_directories()
{
    bool ok = true;
    for (size_t i = 0; i < changed_count; i++) {
        // One flush of the whole file system covers every directory of it
        // that this run changed, made ones and their parents included,
        // however many there were.
        if (syncfs(changed[i].fd) != 0) {
            error(0, errno, _("writing %s"), quote_name(changed[i].name));
            ok = false;
        }
        close(changed[i].fd);
        free(changed[i].name);
    }
    free(changed);
    changed = nullptr;
    changed_count = 0;
    return ok;
}
