// Reading a metalog whole and replacing it in one step, for finishing it.
#include "install/metalog_file.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

#include "paths/names.h"
#include "support/fd.h"
#include "support/gettext.h"
#include "support/quote.h"

bool read_metalog(const Metalog *log, MetalogLines *text)
{
    int fd =
        open_above_stdio(proc_fd_name(log->fd).text, O_RDONLY | O_CLOEXEC, 0);
    bool ok = fd >= 0;
    *text = {};
    add_metalog_string(text, "");
    char buffer[16384];
    for (ssize_t n = 1; ok && n != 0;) {
        n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n >= 0;
        if (n > 0)
            add_metalog_text(text, buffer, static_cast<size_t>(n));
    }
    if (!ok)
        error(0, errno, _("cannot read metalog %s"), quote_name(log->name));
    if (fd >= 0)
        close(fd);
    return ok;
}

// Creates a new file of mode MODE beside BASE in DIR_FD under a free
// name, which goes into NAME; returns its descriptor, or -1 with errno
// set.
static int create_beside(int dir_fd, const char *base, mode_t mode,
                         MetalogLines *name)
{
    static constexpr char letters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned char random[8];
        if (getrandom(random, sizeof random, 0) != sizeof random)
            return -1;
        *name = {};
        add_metalog_string(name, ".");
        add_metalog_string(name, base);
        add_metalog_string(name, ".");
        for (unsigned char byte : random)
            add_metalog_text(name, &letters[byte % (sizeof letters - 1)], 1);
        int fd = openat_retrying(
            dir_fd, name->text,
            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
        free(name->text);
        *name = {};
    }
    errno = EEXIST;
    return -1;
}

// Writes all of TEXT to FD: 0, or -1 with errno set.
static int write_text(int fd, const MetalogLines &text)
{
    for (size_t done = 0; done < text.length;) {
        ssize_t n = write(fd, text.text + done, text.length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

bool replace_metalog(const Metalog *log, const MetalogLines &text, mode_t mode)
{
    char *dir = dir_name_of(log->name);
    const char *base = last_component(log->name);
    int dir_fd = open_above_stdio(dir, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    free(dir);
    // A signal between creating the new file and renaming it would leave
    // the new file behind; held back, it ends the run after the rename.
    sigset_t fatal, old;
    sigemptyset(&fatal);
    static constexpr int fatal_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE,
                                            SIGTERM};
    for (int sig : fatal_signals)
        sigaddset(&fatal, sig);
    sigprocmask(SIG_BLOCK, &fatal, &old);
    MetalogLines name = {};
    int fd = dir_fd < 0 ? -1 : create_beside(dir_fd, base, mode, &name);
    bool ok = fd >= 0 && write_text(fd, text) == 0 && fsync(fd) == 0;
    int saved = errno;
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && renameat(dir_fd, name.text, dir_fd, base) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok && fd >= 0)
        unlinkat(dir_fd, name.text, 0);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (!ok)
        error(0, saved, _("cannot write to metalog %s"), quote_name(log->name));
    free(name.text);
    if (dir_fd >= 0)
        close(dir_fd);
    return ok;
}
