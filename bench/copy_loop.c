/* The floor of the small-file install measurements: per file, open the
   source, create the destination, read and write until the end, set the
   mode, close both; no checks beyond what a correct copy needs. With -u
   the destination is made unnamed and linked in place once complete, the
   least a copy costs that is never seen half written. With -s it is also
   copied in the kernel, as install copies: the source's status gives its
   size, copy_file_range moves the bytes, and only a short copy asks
   again; the same safe staging as install's, with nothing else.

   usage: copy_loop [-u | -s] DIRECTORY FILE... */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char buffer[128 * 1024];
static int unnamed;
static int in_kernel;

/* Copies the SIZE bytes of IN to OUT in the kernel; 0, or -1. */
static int copy_in_kernel(int in, int out, off_t size)
{
    while (size > 0) {
        ssize_t n = copy_file_range(in, NULL, out, NULL, (size_t)size, 0);
        if (n <= 0)
            return -1;
        size -= n;
    }
    return 0;
}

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
    ssize_t n = 0;
    struct stat st;
    if (in_kernel) {
        if (fstat(in, &st) != 0 || copy_in_kernel(in, out, st.st_size) != 0)
            result = -1;
    } else {
        while ((n = read(in, buffer, sizeof buffer)) > 0)
            if (write(out, buffer, (size_t)n) != n) {
                result = -1;
                break;
            }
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
    } else if (argc > 1 && strcmp(argv[1], "-s") == 0) {
        unnamed = 1;
        in_kernel = 1;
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
