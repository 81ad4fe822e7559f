// Test-only hooks on open, openat, openat2 and mkdirat, fortified forms
// included:
// the test binary's own definitions, which the libraries linked into it
// call instead of the C library's.
#include "testing/call_hooks.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/syscall.h>

bool recording_calls = false;
std::vector<std::string> opened_names;
std::function<void(int dir_fd, const char *name)> after_mkdirat;

// The C library's definition of NAME, the next one after ours.
template <typename Function> static Function next_definition(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The mode argument that follows FLAGS, which only creation passes.
static unsigned int mode_argument(int flags, va_list args)
{
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
        return va_arg(args, unsigned int);
    return 0;
}

extern "C" int open(const char *name, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    unsigned int mode = mode_argument(flags, args);
    va_end(args);
    if (recording_calls)
        opened_names.push_back(name);
    using Open = int (*)(const char *, int, ...);
    static Open real = next_definition<Open>("open");
    return real(name, flags, mode);
}

// Fortified builds call these for an open whose flags the compiler cannot
// see.
extern "C" int __open_2(const char *name, int flags)
{
    if (recording_calls)
        opened_names.push_back(name);
    using Open = int (*)(const char *, int);
    static Open real = next_definition<Open>("__open_2");
    return real(name, flags);
}

extern "C" int __openat_2(int dir_fd, const char *name, int flags)
{
    if (recording_calls)
        opened_names.push_back(name);
    using Openat = int (*)(int, const char *, int);
    static Openat real = next_definition<Openat>("__openat_2");
    return real(dir_fd, name, flags);
}

extern "C" int openat(int dir_fd, const char *name, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    unsigned int mode = mode_argument(flags, args);
    va_end(args);
    if (recording_calls)
        opened_names.push_back(name);
    using Openat = int (*)(int, const char *, int, ...);
    static Openat real = next_definition<Openat>("openat");
    return real(dir_fd, name, flags, mode);
}

// openat2 has no wrapper: it is reached through syscall, which passes up
// to six arguments of a register's width.
extern "C" long syscall(long number, ...) noexcept
{
    va_list args;
    va_start(args, number);
    long a[6];
    for (long &word : a)
        word = va_arg(args, long);
    va_end(args);
    if (recording_calls && number == SYS_openat2)
        opened_names.push_back(reinterpret_cast<const char *>(a[1]));
    using Syscall = long (*)(long, ...);
    static Syscall real = next_definition<Syscall>("syscall");
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

extern "C" int mkdirat(int dir_fd, const char *name, mode_t mode) noexcept
{
    using Mkdirat = int (*)(int, const char *, mode_t);
    static Mkdirat real = next_definition<Mkdirat>("mkdirat");
    int result = real(dir_fd, name, mode);
    if (result == 0 && after_mkdirat)
        after_mkdirat(dir_fd, name);
    return result;
}
