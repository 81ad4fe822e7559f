// Test-only stand-ins for copy_file_range, lseek and ioctl, reached through
// --wrap; the C library's functions are __real_NAME.
#include "testing/kernel_copy_seam.h"

#include <errno.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
ssize_t __real_copy_file_range(int in, off64_t *in_offset, int out,
                               off64_t *out_offset, size_t count,
                               unsigned int flags);
off_t __real_lseek(int fd, off_t offset, int whence);
int __real_ioctl(int fd, unsigned long request, void *argument);
}

KernelCopySeam kernel_copy_seam;

void reset_kernel_copy_seam()
{
    kernel_copy_seam = KernelCopySeam();
}

extern "C" ssize_t __wrap_copy_file_range(int in, off64_t *in_offset, int out,
                                          off64_t *out_offset, size_t count,
                                          unsigned int flags)
{
    KernelCopySeam &seam = kernel_copy_seam;
    int call = ++seam.calls;
    if (seam.before)
        seam.before(call);
    if (seam.fail_from != 0 && call >= seam.fail_from) {
        if (seam.fail_errno == 0)
            return 0;
        errno = seam.fail_errno;
        return -1;
    }
    if (seam.most != 0 && count > seam.most)
        count = seam.most;
    ssize_t n =
        __real_copy_file_range(in, in_offset, out, out_offset, count, flags);
    if (n > 0 && seam.after)
        seam.after(call);
    return n;
}

extern "C" off_t __wrap_lseek(int fd, off_t offset, int whence)
{
    const KernelCopySeam &seam = kernel_copy_seam;
    if (whence == SEEK_DATA || whence == SEEK_HOLE) {
        struct stat status;
        switch (seam.seek_data) {
        case SeekData::FORWARD:
            break;
        case SeekData::REFUSE:
            errno = EINVAL;
            return -1;
        case SeekData::NO_HOLES:
            if (fstat(fd, &status) != 0)
                return -1;
            if (offset >= status.st_size) {
                errno = ENXIO;
                return -1;
            }
            offset = whence == SEEK_DATA ? offset : status.st_size;
            whence = SEEK_SET;
            break;
        }
    }
    return __real_lseek(fd, offset, whence);
}

// Every request's one argument is passed on as the C library's ioctl
// passes it: as a pointer-sized word.
extern "C" int __wrap_ioctl(int fd, unsigned long request, ...)
{
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    KernelCopySeam &seam = kernel_copy_seam;
    if (request == FICLONE) {
        seam.clones++;
        if (seam.clone_errno != 0) {
            if (seam.before_clone_fails)
                seam.before_clone_fails(
                    fd, static_cast<int>(reinterpret_cast<intptr_t>(argument)));
            errno = seam.clone_errno;
            return -1;
        }
    }
    return __real_ioctl(fd, request, argument);
}
