// Process start-up, library exit status and the closing of standard output.
#include "support/diagnostics.h"

#include <errno.h>
#include <error.h>
#include <locale.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>

#include "config.h"
#include "support/gettext.h"

const char *program_name = nullptr;
int exit_failure = 1;

void start_program(const char *argv0)
{
    program_name = argv0;
    setlocale(LC_ALL, "");
    bindtextdomain(TEXT_DOMAIN, LOCALE_DIR);
    textdomain(TEXT_DOMAIN);
}

void close_stdout() noexcept
{
    bool earlier_error = ferror(stdout) != 0;
    bool pending = __fpending(stdout) != 0;
    int close_errno = 0;
    bool close_failed = fclose(stdout) != 0;
    if (close_failed)
        close_errno = errno;
    if (!earlier_error && !close_failed)
        return;
    // A descriptor that was never open is not a failure unless something
    // was meant for it.
    if (close_errno == EBADF && !earlier_error && !pending)
        return;
    error(exit_failure, close_errno, "%s", _("write error"));
}

void exit_with_try_help()
{
    fprintf(stderr, _("Try `%s --help' for more information.\n"),
            program_name);
    exit(1);
}
