// Test helper: keeps replacing every entry of one directory with a symbolic
// link to a target, as a hostile user sharing that directory would.
//
// usage: link_racer DIR TARGET [PREFIX]
//
// With PREFIX, only the entries whose names start with it are replaced.
// Runs until it is killed. An entry that is a directory is moved aside
// under a name starting with ".racer-", which it leaves alone afterwards,
// and a link takes its place; any other entry is replaced by renaming a
// fresh link over it, so that its name never goes missing. Entries that
// are links already are skipped. Run it as the hostile user, for instance
// through setpriv, against a directory that user may write.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static constexpr char stash_prefix[] = ".racer-";

static bool is_stashed(const char *name)
{
    return strncmp(name, stash_prefix, sizeof stash_prefix - 1) == 0;
}

static unsigned char type_of(int dir, const dirent *entry)
{
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type;
    struct stat st;
    if (fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return DT_UNKNOWN;
    return S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
}

// Puts a link to TARGET in the place of NAME below DIR. Failures are
// expected (the entry may be gone already) and ignored.
static void replace(int dir, const char *name, unsigned char type,
                    const char *target, unsigned long *count)
{
    char stash[64];
    snprintf(stash, sizeof stash, "%s%d-%lu", stash_prefix, (int)getpid(),
             (*count)++);
    if (type == DT_DIR) {
        if (renameat(dir, name, dir, stash) == 0) {
            int linked = symlinkat(target, dir, name);
            static_cast<void>(linked);
        }
        return;
    }
    if (symlinkat(target, dir, stash) == 0 &&
        renameat(dir, stash, dir, name) != 0)
        unlinkat(dir, stash, 0);
}

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: link_racer DIR TARGET [PREFIX]\n");
        return 2;
    }
    DIR *d = opendir(argv[1]);
    if (d == nullptr) {
        perror(argv[1]);
        return 2;
    }
    int dir = dirfd(d);
    const char *only = argc == 4 ? argv[3] : "";
    unsigned long count = 0;
    for (;;) {
        rewinddir(d);
        while (const dirent *entry = readdir(d)) {
            const char *name = entry->d_name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 ||
                is_stashed(name) || strncmp(name, only, strlen(only)) != 0)
                continue;
            unsigned char type = type_of(dir, entry);
            if (type != DT_LNK && type != DT_UNKNOWN)
                replace(dir, name, type, argv[2], &count);
        }
    }
}
