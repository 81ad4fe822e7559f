// Test helper: keeps replacing every entry of a directory with a symbolic
// link to a victim, as a hostile user who may write that directory would.
// Usage: link_racer DIRECTORY VICTIM; runs until it is killed.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

// Puts a new link to VICTIM under NAME in DIR; a directory is moved aside
// first, since a rename cannot replace it with a link.
static void replace_entry(int dir, const char *name, const char *victim,
                          unsigned long *serial)
{
    char link[64], aside[64];
    snprintf(link, sizeof link, ".racer.%lu", (*serial)++);
    if (symlinkat(victim, dir, link) != 0)
        return;
    if (renameat(dir, link, dir, name) == 0)
        return;
    snprintf(aside, sizeof aside, ".racer.dir.%lu", (*serial)++);
    if (renameat(dir, name, dir, aside) != 0 ||
        renameat(dir, link, dir, name) != 0)
        unlinkat(dir, link, 0);
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: link_racer DIRECTORY VICTIM\n");
        return 2;
    }
    int dir = open(argv[1], O_RDONLY | O_DIRECTORY);
    if (dir < 0) {
        perror(argv[1]);
        return 2;
    }
    unsigned long serial = 0;
    for (;;) {
        DIR *scan = opendir(argv[1]);
        if (scan == nullptr)
            continue;
        while (const dirent *e = readdir(scan)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 ||
                strncmp(e->d_name, ".racer.", 7) == 0)
                continue;
            replace_entry(dir, e->d_name, argv[2], &serial);
        }
        closedir(scan);
    }
}
