// Process start-up, library exit status and the closing of standard output.
#include "support/diagnostics.h"

#include <errno.h>
#include <error.h>
#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>

#include "config.h"
#include "support/alloc.h"
#include "support/gettext.h"

const char *program_name = nullptr;
int exit_failure = 1;
const char *catalog_directory = LOCALE_DIR;

// Whether the locale set-up still waits for its first need.
static bool locale_pending = false;

// Run before each message; set while it runs, so that it is not entered
// again from its own messages.
static void (*message_barrier)() = nullptr;
static bool in_barrier = false;

void run_message_barrier()
{
    if (message_barrier == nullptr || in_barrier)
        return;
    int saved_errno = errno;
    in_barrier = true;
    message_barrier();
    in_barrier = false;
    errno = saved_errno;
}

static void set_up_locale()
{
    setlocale(LC_ALL, "");
    bindtextdomain(TEXT_DOMAIN, catalog_directory);
    textdomain(TEXT_DOMAIN);
}

void start_program(const char *argv0)
{
    program_name = argv0;
    set_up_locale();
}

void start_program_without_locale(const char *argv0)
{
    program_name = argv0;
    locale_pending = true;
}

void ensure_locale()
{
    if (!locale_pending)
        return;
    locale_pending = false;
    int saved_errno = errno; // the locale files that are absent set it
    set_up_locale();
    errno = saved_errno;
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
    ensure_locale();
    error(exit_failure, close_errno, "%s", _("write error"));
}

void set_message_barrier(void (*barrier)())
{
    message_barrier = barrier;
}

// FORMAT with ARGS in *TEXT: SMALL when it fits there, else allocated (the
// caller frees it when it is not SMALL).
static void format_message(char *small, size_t size, char **text,
                           const char *format, va_list args)
{
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(small, size, format, args);
    *text = small;
    if (length < 0) {
        small[0] = '\0';
    } else if (static_cast<size_t>(length) >= size) {
        *text =
            static_cast<char *>(alloc_or_die(static_cast<size_t>(length) + 1));
        vsnprintf(*text, static_cast<size_t>(length) + 1, format, again);
    }
    va_end(again);
}

void diagnose(int status, int errnum, const char *format, ...)
{
    int saved_errno = errno;
    char small[512];
    char *text;
    va_list args;
    va_start(args, format);
    format_message(small, sizeof small, &text, format, args);
    va_end(args);
    run_message_barrier();
    error(0, errnum, "%s", text);
    if (text != small)
        free(text);
    errno = saved_errno;
    if (status != 0)
        exit(status);
}

void report_line(const char *format, ...)
{
    char small[512];
    char *text;
    va_list args;
    va_start(args, format);
    format_message(small, sizeof small, &text, format, args);
    va_end(args);
    run_message_barrier();
    fputs(text, stdout);
    if (text != small)
        free(text);
}

void exit_with_try_help()
{
    fprintf(stderr, _("Try `%s --help' for more information.\n"), program_name);
    exit(1);
}
