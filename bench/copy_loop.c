/* The floor of the small-file install measurements: per file, open the
   source, create the destination, read and write until the end, set the
   mode, close both; no checks beyond what a correct copy needs. With -u
   the destination is made unnamed and linked in place once complete, the
   least a copy costs that is never seen half written.

   usage: copy_loop [-u] DIRECTORY FILE... */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char buffer[128 * 1024];
static int unnamed;

static int copy_to(int dir_fd, const char *name)
{
    int in = open(name, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return -1;
    int out = unnamed
                  ? openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)
                  : openat(dir_fd, name,
                           O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return -1;
    }
    int result = 0;
    ssize_t n;
    while ((n = read(in, buffer, sizeof buffer)) > 0)
        if (write(out, buffer, (size_t)n) != n) {
            result = -1;
            break;
        }
    if (n < 0 || fchmod(out, 0644) != 0)
        result = -1;
    if (result == 0 && unnamed &&
        linkat(out, "", dir_fd, name, AT_EMPTY_PATH) != 0)
        result = -1;
    if (close(out) != 0)
        result = -1;
    close(in);
    return result;
}

int main(int argc, char **argv)
{
    int first = 1;
    if (argc > 1 && strcmp(argv[1], "-u") == 0) {
        unnamed = 1;
        first++;
    }
    if (argc <= first)
        return 2;
    int dir_fd = open(argv[first], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        perror(argv[first]);
        return 1;
    }
    for (int i = first + 1; i < argc; i++)
        if (copy_to(dir_fd, argv[i]) != 0) {
            perror(argv[i]);
            return 1;
        }
    return 0;
}
