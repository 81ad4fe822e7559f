// Test-only hooks on open, openat, openat2 and mkdirat, fortified forms
// included. The test binary is linked with --wrap for each, so that the
// calls our libraries make come here and the C library's own come through
// __real_NAME; calls made inside the C library or the test framework are
// not seen.
#include "testing/call_hooks.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/syscall.h>

bool recording_calls = false;
std::vector<std::string> opened_names;
int openat2_error = 0;
std::function<void(int dir_fd, const char *name)> after_mkdirat;

extern "C" {
int __real_open(const char *name, int flags, ...);
int __real_openat(int dir_fd, const char *name, int flags, ...);
int __real___open_2(const char *name, int flags);
int __real___openat_2(int dir_fd, const char *name, int flags);
int __real_mkdirat(int dir_fd, const char *name, mode_t mode);
long __real_syscall(long number, ...);
}

// The mode argument that follows FLAGS, which only creation passes.
static unsigned int mode_argument(int flags, va_list args)
{
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
        return va_arg(args, unsigned int);
    return 0;
}

static void record(const char *name)
{
    if (recording_calls)
        opened_names.push_back(name);
}

extern "C" int __wrap_open(const char *name, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    unsigned int mode = mode_argument(flags, args);
    va_end(args);
    record(name);
    return __real_open(name, flags, mode);
}

// Fortified builds call these for an open whose flags the compiler cannot
// see.
extern "C" int __wrap___open_2(const char *name, int flags)
{
    record(name);
    return __real___open_2(name, flags);
}

extern "C" int __wrap___openat_2(int dir_fd, const char *name, int flags)
{
    record(name);
    return __real___openat_2(dir_fd, name, flags);
}

extern "C" int __wrap_openat(int dir_fd, const char *name, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    unsigned int mode = mode_argument(flags, args);
    va_end(args);
    record(name);
    return __real_openat(dir_fd, name, flags, mode);
}

// openat2 has no wrapper: it is reached through syscall, which passes up
// to six arguments of a register's width.
extern "C" long __wrap_syscall(long number, ...)
{
    va_list args;
    va_start(args, number);
    long a[6];
    for (long &word : a)
        word = va_arg(args, long);
    va_end(args);
    if (number == SYS_openat2) {
        record(reinterpret_cast<const char *>(a[1]));
        if (openat2_error != 0) {
            errno = openat2_error;
            return -1;
        }
    }
    return __real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

extern "C" int __wrap_mkdirat(int dir_fd, const char *name, mode_t mode)
{
    int result = __real_mkdirat(dir_fd, name, mode);
    if (result == 0 && after_mkdirat)
        after_mkdirat(dir_fd, name);
    return result;
}
