/* The floor of installing one file on a file system that shares extents:
   open the source, create the destination, one FICLONE request, close
   both; no checks beyond what a correct copy needs.

   usage: clone_one SOURCE DESTINATION */
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fputs("usage: clone_one SOURCE DESTINATION\n", stderr);
        return 2;
    }
    int in = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        perror(argv[1]);
        return 1;
    }
    int out = open(argv[2], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0 || ioctl(out, FICLONE, in) != 0) {
        perror(argv[2]);
        return 1;
    }
    if (close(out) != 0) {
        perror(argv[2]);
        return 1;
    }
    close(in);
    return 0;
}
