// Test-only hooks on open, chdir and fchdir: the test binary's own
// definitions, which the libraries linked into it call instead of the C
// library's.
#include "paths/call_hooks.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <unistd.h>

bool recording_calls = false;
std::vector<std::string> opened_names;
std::vector<std::string> entered_names;
int failing_fchdir_errno = 0;

// The C library's definition of NAME, the next one after ours.
template <typename Function> static Function next_definition(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

extern "C" int open(const char *name, int flags, ...)
{
    unsigned int mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, unsigned int);
        va_end(args);
    }
    if (recording_calls)
        opened_names.push_back(name);
    using Open = int (*)(const char *, int, ...);
    static Open real = next_definition<Open>("open");
    return real(name, flags, mode);
}

// Fortified builds call this for an open whose flags the compiler cannot
// see.
extern "C" int __open_2(const char *name, int flags)
{
    if (recording_calls)
        opened_names.push_back(name);
    using Open = int (*)(const char *, int);
    static Open real = next_definition<Open>("__open_2");
    return real(name, flags);
}

extern "C" int chdir(const char *name) noexcept
{
    if (recording_calls)
        entered_names.push_back(name);
    using Chdir = int (*)(const char *);
    static Chdir real = next_definition<Chdir>("chdir");
    return real(name);
}

extern "C" int fchdir(int fd) noexcept
{
    if (failing_fchdir_errno != 0) {
        errno = failing_fchdir_errno;
        failing_fchdir_errno = 0;
        return -1;
    }
    using Fchdir = int (*)(int);
    static Fchdir real = next_definition<Fchdir>("fchdir");
    return real(fd);
}
