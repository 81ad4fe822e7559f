/* The floor of the finishing measurement: a plain walk of a tree, the
   status of every entry read without following links and every directory
   listed, as any tool that describes a tree must at least do. With -r it
   also reads every regular file to its end, the least a digest of each
   costs beside its arithmetic. Prints the number of entries.

   usage: walk_loop [-r] DIRECTORY */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char buffer[64 * 1024];
static int read_files;
static long entries;

static int read_file(int dir_fd, const char *name)
{
    int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        continue;
    close(fd);
    return n < 0 ? -1 : 0;
}

/* Walks the directory FD, which it closes; 0, or -1. */
static int walk(int fd)
{
    DIR *dir = fdopendir(fd);
    if (dir == NULL)
        return -1;
    int result = 0;
    for (struct dirent *e; result == 0 && (e = readdir(dir)) != NULL;) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st;
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            result = -1;
            break;
        }
        entries++;
        if (S_ISDIR(st.st_mode)) {
            int child = openat(fd, e->d_name,
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            result = child < 0 ? -1 : walk(child);
        } else if (S_ISREG(st.st_mode) && read_files) {
            result = read_file(fd, e->d_name);
        }
    }
    closedir(dir);
    return result;
}

int main(int argc, char **argv)
{
    int first = 1;
    if (argc > 1 && strcmp(argv[1], "-r") == 0) {
        read_files = 1;
        first = 2;
    }
    if (argc != first + 1) {
        fprintf(stderr, "usage: walk_loop [-r] DIRECTORY\n");
        return 2;
    }
    int fd = open(argv[first], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || walk(fd) != 0) {
        perror(argv[first]);
        return 1;
    }
    printf("%ld\n", entries);
    return 0;
}
