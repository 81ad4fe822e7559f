// The file operators: status, link status and the access check for the
// effective IDs; nothing here changes a file.
#include "test/files.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// Orders two times by seconds, then nanoseconds.
static int compare_times(const timespec &a, const timespec &b)
{
    // Nanoseconds count only when the seconds tie: {1000000, 200} against {1000000, 100} gives 1.
    if (a.tv_sec != b.tv_sec)
        return a.tv_sec < b.tv_sec ? -1 : 1;
    if (a.tv_nsec != b.tv_nsec)
        return a.tv_nsec < b.tv_nsec ? -1 : 1;
    return 0;
}

// Called only after stat has succeeded, so plain existence needs no further check here; a letter
// without a case is false.
static bool test_status(char letter, const struct stat &st)
{
    switch (letter) {
    case 'a':
    case 'e':
        return true;
    case 'b':
        return S_ISBLK(st.st_mode);
    case 'c':
        return S_ISCHR(st.st_mode);
    case 'd':
        return S_ISDIR(st.st_mode);
    case 'f':
        return S_ISREG(st.st_mode);
    case 'p':
        return S_ISFIFO(st.st_mode);
    case 'S':
        return S_ISSOCK(st.st_mode);
    case 'g':
        return (st.st_mode & S_ISGID) != 0;
    case 'u':
        return (st.st_mode & S_ISUID) != 0;
    case 'k':
        return (st.st_mode & S_ISVTX) != 0;
    case 's':
        return st.st_size > 0;
    case 'G':
        return st.st_gid == getegid();
    case 'O':
        return st.st_uid == geteuid();
    case 'N':
        // Written since it was last read.
        return compare_times(st.st_mtim, st.st_atim) > 0;
    default:
        return false;
    }
}

bool test_file(char letter, const char *name)
{
    struct stat st;
    switch (letter) {
    case 'h':
    case 'L':
        // Needs lstat: stat would report the target, so S_ISLNK could not hold, and a dangling
        // link would fail outright.
        return lstat(name, &st) == 0 && S_ISLNK(st.st_mode);
    case 'r':
        // Plain access would check the real IDs, which differ from the effective ones in a set-id
        // process.
        return euidaccess(name, R_OK) == 0;
    case 'w':
        return euidaccess(name, W_OK) == 0;
    case 'x':
        return euidaccess(name, X_OK) == 0;
    default:
        // The && keeps test_status from reading st when stat has failed and left it unset.
        return stat(name, &st) == 0 && test_status(letter, st);
    }
}

bool is_newer_file(const char *left, const char *right)
{
    struct stat left_st, right_st;
    if (stat(left, &left_st) != 0)
        return false;
    // LEFT is known to exist here, so a missing RIGHT makes it newer; with both missing, the check
    // above has already answered false.
    if (stat(right, &right_st) != 0)
        return true;
    return compare_times(left_st.st_mtim, right_st.st_mtim) > 0;
}

bool is_same_file(const char *left, const char *right)
{
    struct stat left_st, right_st;
    // Inode numbers are unique only within one device, so both fields must match.
    return stat(left, &left_st) == 0 && stat(right, &right_st) == 0 &&
           left_st.st_dev == right_st.st_dev &&
           left_st.st_ino == right_st.st_ino;
}
