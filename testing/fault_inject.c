// Test-only library, loaded through LD_PRELOAD, that makes chosen calls of
// a program fail, come back short or be interrupted, and reports at exit
// the descriptors the program left open.
//
// FAULT_INJECT holds rules separated by commas, each NAME:CALL:ACTION:
//   NAME    read, pread, write, copy_file_range, fstat, fstatat, fchown,
//           fchmod, futimens, renameat, linkat, close, mkdirat, open,
//           openat, fchdir, opendir, fdopendir, fsync, syncfs,
//           sync_file_range, renameat2 or dlopen; each counts its
//           fortified, 64-bit and older aliases as the same function (a
//           failed dlopen fails as the loader does for a missing file,
//           whatever error the rule names)
//   CALL    N for the Nth call only, N+ for the Nth call and all after it
//   ACTION  an error name (EIO, ENOSPC, EDQUOT, EINTR, ...), which the call
//           fails with, or "short", which makes a read, write or copy move
//           half of what was asked, or "pause", which holds the call back
//           for a few milliseconds and then makes it (to widen a race)
// Calls are counted from this library's constructor on, which runs before
// the program's main and after the dynamic loader's own work; calls the C
// library makes inside itself (stdio, the locale) never pass through here.
// FAULT_TRACE names a file that gets one line "NAME" per counted call.
// FAULT_FD_REPORT names a file that gets at exit one line "FD TARGET" per
// descriptor open then that was not open when the process started.
// The variables and LD_PRELOAD are removed from the environment at start,
// so that programs run from this one (the stripper) see no faults.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

enum Function {
    F_READ,
    F_PREAD,
    F_WRITE,
    F_COPY_FILE_RANGE,
    F_FSTAT,
    F_FSTATAT,
    F_FCHOWN,
    F_FCHMOD,
    F_FUTIMENS,
    F_RENAMEAT,
    F_LINKAT,
    F_CLOSE,
    F_MKDIRAT,
    F_OPEN,
    F_OPENAT,
    F_FCHDIR,
    F_OPENDIR,
    F_FDOPENDIR,
    F_FSYNC,
    F_SYNCFS,
    F_SYNC_FILE_RANGE,
    F_RENAMEAT2,
    F_DLOPEN,
    F_COUNT
};

static const char *const function_names[F_COUNT] = {
    "read",
    "pread",
    "write",
    "copy_file_range",
    "fstat",
    "fstatat",
    "fchown",
    "fchmod",
    "futimens",
    "renameat",
    "linkat",
    "close",
    "mkdirat",
    "open",
    "openat",
    "fchdir",
    "opendir",
    "fdopendir",
    "fsync",
    "syncfs",
    "sync_file_range",
    "renameat2",
    "dlopen",
};

static const struct {
    const char *name;
    int value;
} error_names[] = {
    {"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT},
    {"EINTR", EINTR},   {"EACCES", EACCES}, {"EPERM", EPERM},
    {"EXDEV", EXDEV},   {"ENOSYS", ENOSYS}, {"EOPNOTSUPP", EOPNOTSUPP},
    {"EMFILE", EMFILE}, {"ENOMEM", ENOMEM}, {"EFBIG", EFBIG},
    {"EROFS", EROFS},   {"ENOENT", ENOENT}, {"EEXIST", EEXIST},
};

enum { ACTION_SHORT = -1, ACTION_PAUSE = -2, MAX_RULES = 16, MAX_FDS = 1024 };

struct Rule {
    enum Function function;
    unsigned long call;
    bool onwards;
    int action; // an error number, ACTION_SHORT or ACTION_PAUSE
};

static struct Rule rules[MAX_RULES];
static int rule_count;
static unsigned long calls[F_COUNT];
static bool counting;
static int trace_fd = -1;
static char report_name[PATH_MAX];
static pid_t starter;
static bool open_at_start[MAX_FDS];

// Only raw system calls here: the functions below are the ones being
// counted, and stdio would count its own writes.
static void say(int fd, const char *text)
{
    syscall(SYS_write, fd, text, strlen(text));
}

static void bad_setting(const char *rule)
{
    say(2, "fault_inject: bad rule: ");
    say(2, rule);
    say(2, "\n");
    _exit(125);
}

static int parse_action(const char *text, const char *rule)
{
    if (strcmp(text, "short") == 0)
        return ACTION_SHORT;
    if (strcmp(text, "pause") == 0)
        return ACTION_PAUSE;
    for (size_t i = 0; i < sizeof error_names / sizeof error_names[0]; i++)
        if (strcmp(text, error_names[i].name) == 0)
            return error_names[i].value;
    bad_setting(rule);
    return 0;
}

static void parse_rule(char *rule)
{
    char *call = strchr(rule, ':');
    char *action = call != NULL ? strchr(call + 1, ':') : NULL;
    if (action == NULL || rule_count == MAX_RULES)
        bad_setting(rule);
    *call++ = '\0';
    *action++ = '\0';
    struct Rule r = {.function = F_COUNT};
    for (int f = 0; f < F_COUNT; f++)
        if (strcmp(rule, function_names[f]) == 0)
            r.function = (enum Function)f;
    char *end;
    r.call = strtoul(call, &end, 10);
    r.onwards = *end == '+';
    if (r.function == F_COUNT || r.call == 0 || end == call ||
        end[r.onwards] != '\0')
        bad_setting(rule);
    r.action = parse_action(action, rule);
    rules[rule_count++] = r;
}

static void parse_rules(const char *setting)
{
    char copy[1024];
    if (strlen(setting) >= sizeof copy)
        bad_setting(setting);
    memcpy(copy, setting, strlen(setting) + 1);
    char *save = NULL;
    for (char *rule = strtok_r(copy, ",", &save); rule != NULL;
         rule = strtok_r(NULL, ",", &save))
        parse_rule(rule);
}

__attribute__((constructor)) static void start_injecting(void)
{
    starter = getpid();
    for (int fd = 0; fd < MAX_FDS; fd++)
        open_at_start[fd] = fcntl(fd, F_GETFD) >= 0;
    const char *setting = getenv("FAULT_INJECT");
    if (setting != NULL)
        parse_rules(setting);
    const char *trace = getenv("FAULT_TRACE");
    if (trace != NULL)
        trace_fd =
            (int)syscall(SYS_openat, AT_FDCWD, trace,
                         O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const char *report = getenv("FAULT_FD_REPORT");
    if (report != NULL && strlen(report) < sizeof report_name)
        memcpy(report_name, report, strlen(report) + 1);
    unsetenv("FAULT_INJECT");
    unsetenv("FAULT_TRACE");
    unsetenv("FAULT_FD_REPORT");
    unsetenv("LD_PRELOAD");
    counting = true;
}

// Counts a call of F; returns what to do with it: 0 to go ahead, an error
// number to fail with, or ACTION_SHORT; a call to pause is held back here.
static int decide(enum Function f)
{
    if (!counting)
        return 0;
    unsigned long n = ++calls[f];
    if (trace_fd >= 0) {
        say(trace_fd, function_names[f]);
        say(trace_fd, "\n");
    }
    for (int i = 0; i < rule_count; i++) {
        const struct Rule *r = &rules[i];
        if (r->function != f || (n != r->call && !(r->onwards && n > r->call)))
            continue;
        if (r->action != ACTION_PAUSE)
            return r->action;
        const struct timespec pause = {0, 3000000L};
        nanosleep(&pause, NULL);
        return 0;
    }
    return 0;
}

// The next definition of NAME after this library's: the C library's, or a
// sanitizer's interceptor in front of it.
static void *next(const char *name)
{
    void *p = dlsym(RTLD_NEXT, name);
    if (p == NULL) {
        say(2, "fault_inject: no definition of ");
        say(2, name);
        say(2, "\n");
        abort();
    }
    return p;
}

#define REAL(type, name)                                                       \
    static type real_##name;                                                   \
    if (real_##name == NULL)                                                   \
    real_##name = (type)next(#name)

// Fails the call with the decided error, or carries on to the real one.
#define FAIL_OR(decision, failed)                                              \
    do {                                                                       \
        int decided = (decision);                                              \
        if (decided > 0) {                                                     \
            errno = decided;                                                   \
            return failed;                                                     \
        }                                                                      \
    } while (0)

static size_t shortened(int decision, size_t count)
{
    return decision == ACTION_SHORT && count > 1 ? count / 2 : count;
}

static unsigned int mode_argument(int flags, va_list args)
{
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
        return va_arg(args, unsigned int);
    return 0;
}

typedef ssize_t (*ReadFn)(int, void *, size_t);
typedef ssize_t (*ReadChkFn)(int, void *, size_t, size_t);
typedef ssize_t (*PreadFn)(int, void *, size_t, off_t);
typedef ssize_t (*PreadChkFn)(int, void *, size_t, off_t, size_t);
typedef ssize_t (*WriteFn)(int, const void *, size_t);
typedef ssize_t (*CopyFn)(int, off64_t *, int, off64_t *, size_t, unsigned int);
typedef int (*FstatFn)(int, struct stat *);
typedef int (*FxstatFn)(int, int, struct stat *);
typedef int (*FstatatFn)(int, const char *, struct stat *, int);
typedef int (*FchownFn)(int, uid_t, gid_t);
typedef int (*FchmodFn)(int, mode_t);
typedef int (*FutimensFn)(int, const struct timespec *);
typedef int (*RenameatFn)(int, const char *, int, const char *);
typedef int (*LinkatFn)(int, const char *, int, const char *, int);
typedef int (*IntFn)(int);
typedef int (*MkdiratFn)(int, const char *, mode_t);
typedef int (*OpenFn)(const char *, int, ...);
typedef int (*Open2Fn)(const char *, int);
typedef int (*OpenatFn)(int, const char *, int, ...);
typedef int (*Openat2Fn)(int, const char *, int);
typedef DIR *(*OpendirFn)(const char *);
typedef DIR *(*FdopendirFn)(int);
typedef int (*SyncRangeFn)(int, off64_t, off64_t, unsigned int);
typedef int (*Renameat2Fn)(int, const char *, int, const char *, unsigned int);
typedef void *(*DlopenFn)(const char *, int);

ssize_t read(int fd, void *buffer, size_t count)
{
    int d = decide(F_READ);
    FAIL_OR(d, -1);
    REAL(ReadFn, read);
    return real_read(fd, buffer, shortened(d, count));
}

ssize_t __read_chk(int fd, void *buffer, size_t count, size_t size)
{
    int d = decide(F_READ);
    FAIL_OR(d, -1);
    REAL(ReadChkFn, __read_chk);
    return real___read_chk(fd, buffer, shortened(d, count), size);
}

#define PREAD(name)                                                            \
    ssize_t name(int fd, void *buffer, size_t count, off_t offset)             \
    {                                                                          \
        int d = decide(F_PREAD);                                               \
        FAIL_OR(d, -1);                                                        \
        REAL(PreadFn, name);                                                   \
        return real_##name(fd, buffer, shortened(d, count), offset);           \
    }
PREAD(pread)
PREAD(pread64)

#define PREAD_CHK(name)                                                        \
    ssize_t name(int fd, void *buffer, size_t count, off_t offset,             \
                 size_t size)                                                  \
    {                                                                          \
        int d = decide(F_PREAD);                                               \
        FAIL_OR(d, -1);                                                        \
        REAL(PreadChkFn, name);                                                \
        return real_##name(fd, buffer, shortened(d, count), offset, size);     \
    }
PREAD_CHK(__pread_chk)
PREAD_CHK(__pread64_chk)

ssize_t write(int fd, const void *buffer, size_t count)
{
    int d = decide(F_WRITE);
    FAIL_OR(d, -1);
    REAL(WriteFn, write);
    return real_write(fd, buffer, shortened(d, count));
}

ssize_t copy_file_range(int in, off64_t *in_offset, int out,
                        off64_t *out_offset, size_t count, unsigned int flags)
{
    int d = decide(F_COPY_FILE_RANGE);
    FAIL_OR(d, -1);
    REAL(CopyFn, copy_file_range);
    return real_copy_file_range(in, in_offset, out, out_offset,
                                shortened(d, count), flags);
}

#define FSTAT(name, record)                                                    \
    int name(int fd, struct record *status)                                    \
    {                                                                          \
        FAIL_OR(decide(F_FSTAT), -1);                                          \
        REAL(FstatFn, name);                                                   \
        return real_##name(fd, (struct stat *)status);                         \
    }
FSTAT(fstat, stat)
FSTAT(fstat64, stat64)

// What C libraries older than 2.33 export in place of fstat.
#define FXSTAT(name)                                                           \
    int name(int version, int fd, struct stat *status)                         \
    {                                                                          \
        FAIL_OR(decide(F_FSTAT), -1);                                          \
        REAL(FxstatFn, name);                                                  \
        return real_##name(version, fd, status);                               \
    }
FXSTAT(__fxstat)
FXSTAT(__fxstat64)

#define FSTATAT(name, record)                                                  \
    int name(int dir, const char *path, struct record *status, int flags)      \
    {                                                                          \
        FAIL_OR(decide(F_FSTATAT), -1);                                        \
        REAL(FstatatFn, name);                                                 \
        return real_##name(dir, path, (struct stat *)status, flags);           \
    }
FSTATAT(fstatat, stat)
FSTATAT(fstatat64, stat64)

void *dlopen(const char *file, int flags)
{
    REAL(DlopenFn, dlopen);
    // Asked for a file that is not there, the loader leaves its own reason
    // for dlerror.
    if (decide(F_DLOPEN) > 0)
        return real_dlopen("/nonexistent/fault_inject/library.so", flags);
    return real_dlopen(file, flags);
}

int fchown(int fd, uid_t owner, gid_t group)
{
    FAIL_OR(decide(F_FCHOWN), -1);
    REAL(FchownFn, fchown);
    return real_fchown(fd, owner, group);
}

int fchmod(int fd, mode_t mode)
{
    FAIL_OR(decide(F_FCHMOD), -1);
    REAL(FchmodFn, fchmod);
    return real_fchmod(fd, mode);
}

int futimens(int fd, const struct timespec times[2])
{
    FAIL_OR(decide(F_FUTIMENS), -1);
    REAL(FutimensFn, futimens);
    return real_futimens(fd, times);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    FAIL_OR(decide(F_RENAMEAT), -1);
    REAL(RenameatFn, renameat);
    return real_renameat(from_dir, from, to_dir, to);
}

int linkat(int from_dir, const char *from, int to_dir, const char *to,
           int flags)
{
    FAIL_OR(decide(F_LINKAT), -1);
    REAL(LinkatFn, linkat);
    return real_linkat(from_dir, from, to_dir, to, flags);
}

int close(int fd)
{
    int d = decide(F_CLOSE);
    REAL(IntFn, close);
    // The descriptor goes all the same, as it does on this system when
    // close reports an error.
    if (d > 0) {
        real_close(fd);
        errno = d;
        return -1;
    }
    return real_close(fd);
}

int mkdirat(int dir, const char *path, mode_t mode)
{
    FAIL_OR(decide(F_MKDIRAT), -1);
    REAL(MkdiratFn, mkdirat);
    return real_mkdirat(dir, path, mode);
}

#define OPEN(name)                                                             \
    int name(const char *path, int flags, ...)                                 \
    {                                                                          \
        va_list args;                                                          \
        va_start(args, flags);                                                 \
        unsigned int mode = mode_argument(flags, args);                        \
        va_end(args);                                                          \
        FAIL_OR(decide(F_OPEN), -1);                                           \
        REAL(OpenFn, name);                                                    \
        return real_##name(path, flags, mode);                                 \
    }
OPEN(open)
OPEN(open64)

#define OPEN_2(name)                                                           \
    int name(const char *path, int flags)                                      \
    {                                                                          \
        FAIL_OR(decide(F_OPEN), -1);                                           \
        REAL(Open2Fn, name);                                                   \
        return real_##name(path, flags);                                       \
    }
OPEN_2(__open_2)
OPEN_2(__open64_2)

#define OPENAT(name)                                                           \
    int name(int dir, const char *path, int flags, ...)                        \
    {                                                                          \
        va_list args;                                                          \
        va_start(args, flags);                                                 \
        unsigned int mode = mode_argument(flags, args);                        \
        va_end(args);                                                          \
        FAIL_OR(decide(F_OPENAT), -1);                                         \
        REAL(OpenatFn, name);                                                  \
        return real_##name(dir, path, flags, mode);                            \
    }
OPENAT(openat)
OPENAT(openat64)

#define OPENAT_2(name)                                                         \
    int name(int dir, const char *path, int flags)                             \
    {                                                                          \
        FAIL_OR(decide(F_OPENAT), -1);                                         \
        REAL(Openat2Fn, name);                                                 \
        return real_##name(dir, path, flags);                                  \
    }
OPENAT_2(__openat_2)
OPENAT_2(__openat64_2)

int fchdir(int fd)
{
    FAIL_OR(decide(F_FCHDIR), -1);
    REAL(IntFn, fchdir);
    return real_fchdir(fd);
}

DIR *opendir(const char *path)
{
    FAIL_OR(decide(F_OPENDIR), NULL);
    REAL(OpendirFn, opendir);
    return real_opendir(path);
}

DIR *fdopendir(int fd)
{
    FAIL_OR(decide(F_FDOPENDIR), NULL);
    REAL(FdopendirFn, fdopendir);
    return real_fdopendir(fd);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to,
              unsigned int flags)
{
    FAIL_OR(decide(F_RENAMEAT2), -1);
    REAL(Renameat2Fn, renameat2);
    return real_renameat2(from_dir, from, to_dir, to, flags);
}

int fsync(int fd)
{
    FAIL_OR(decide(F_FSYNC), -1);
    REAL(IntFn, fsync);
    return real_fsync(fd);
}

int syncfs(int fd)
{
    FAIL_OR(decide(F_SYNCFS), -1);
    REAL(IntFn, syncfs);
    return real_syncfs(fd);
}

int sync_file_range(int fd, off64_t offset, off64_t count, unsigned int flags)
{
    FAIL_OR(decide(F_SYNC_FILE_RANGE), -1);
    REAL(SyncRangeFn, sync_file_range);
    return real_sync_file_range(fd, offset, count, flags);
}

// Reads the descriptors open now from /proc/self/fd with raw system calls
// and writes those not open at start, with what they lead to, to the
// report file.
static void report_descriptors(void)
{
    int dir = (int)syscall(SYS_openat, AT_FDCWD, "/proc/self/fd",
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return;
    char listing[8192];
    char report[8192];
    size_t used = 0;
    long got;
    while ((got = syscall(SYS_getdents64, dir, listing, sizeof listing)) > 0) {
        for (long at = 0; at < got;) {
            struct dirent64 *e = (struct dirent64 *)(listing + at);
            at += e->d_reclen;
            if (e->d_name[0] < '0' || e->d_name[0] > '9')
                continue;
            int fd = atoi(e->d_name);
            if (fd == dir || fd == trace_fd ||
                (fd < MAX_FDS && open_at_start[fd]))
                continue;
            char link[64], target[PATH_MAX];
            snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            long n = syscall(SYS_readlinkat, AT_FDCWD, link, target,
                             sizeof target - 1);
            target[n < 0 ? 0 : n] = '\0';
            int w = snprintf(report + used, sizeof report - used, "%d %s\n", fd,
                             target);
            if (w > 0 && (size_t)w < sizeof report - used)
                used += (size_t)w;
        }
    }
    syscall(SYS_close, dir);
    int out = (int)syscall(SYS_openat, AT_FDCWD, report_name,
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        return;
    syscall(SYS_write, out, report, used);
    syscall(SYS_close, out);
}

// Runs after the program's exit handlers, which may still close files.
__attribute__((destructor)) static void stop_injecting(void)
{
    counting = false;
    if (report_name[0] != '\0' && getpid() == starter)
        report_descriptors();
}
