// Process start-up, the exit status of library failures, and the closing of
// standard output at exit, shared by both programs.
#pragma once

// The name the program was invoked under, exactly as in argv[0].
extern const char *program_name;

// Status of the fatal errors the library reports itself (memory exhausted,
// a failed write of standard output). 1 unless the program changes it.
extern int exit_failure;

// Directory the text domain is bound to; LOCALE_DIR unless a test points it
// at catalogs of its own before the locale is set up.
extern const char *catalog_directory;

// Records ARGV0 as program_name, takes the locale from the environment and
// makes the package's text domain, bound to catalog_directory, current.
void start_program(const char *argv0);

// Records ARGV0 as program_name and leaves the locale and text domain to the
// first ensure_locale, so that a run that prints nothing opens no locale
// file.
void start_program_without_locale(const char *argv0);

// After start_program_without_locale, does its locale set-up the first time
// it is called; otherwise nothing. Call it before anything that prints a
// text, quotes a name or classifies a byte by the locale. Keeps errno.
void ensure_locale();

// Run at exit: closes standard output and, when an earlier write or the
// close failed, reports "write error" and exits with exit_failure. Silent
// when standard output was never open and nothing was written to it.
void close_stdout() noexcept;

// Makes BARRIER run before every message of diagnose and report_line, so
// that what earlier work still owes the streams (the messages of copies
// that wait to be published) comes first; null for none. What the barrier
// prints itself does not run it again.
void set_message_barrier(void (*barrier)());

// Runs the barrier now, as a message would: for work that is to make
// way for what waits (a signal that came meanwhile).
void run_message_barrier();

// Reports as the C library's error(STATUS, ERRNUM, FORMAT, ...) does, and
// ends the process the same way when STATUS is not 0, after running the
// barrier. The message is formatted first, so names quoted for it survive
// whatever the barrier prints. Keeps errno.
void diagnose(int status, int errnum, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Prints a report line on standard output after running the barrier,
// formatted first, as diagnose's message is.
void report_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Writes the "Try `PROGRAM --help'" line to standard error and exits 1.
[[noreturn]] void exit_with_try_help();
