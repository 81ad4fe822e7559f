// Process start-up, the exit status of library failures, and the closing of
// standard output at exit, shared by both programs.
#pragma once

// The name the program was invoked under, exactly as in argv[0].
extern const char *program_name;

// Status of the fatal errors the library reports itself (memory exhausted,
// a failed write of standard output). 1 unless the program changes it.
extern int exit_failure;

// Records ARGV0 as program_name, takes the locale from the environment and
// makes the package's text domain, bound to its catalog directory, current.
void start_program(const char *argv0);

// Run at exit: closes standard output and, when an earlier write or the
// close failed, reports "write error" and exits with exit_failure. Silent
// when standard output was never open and nothing was written to it.
void close_stdout() noexcept;

// Writes the "Try `PROGRAM --help'" line to standard error and exits 1.
[[noreturn]] void exit_with_try_help();
