// Test-only hooks on the system calls the directory walks make, to see
// what they open and enter and to make a return fail.
#pragma once

#include <string>
#include <vector>

// While recording_calls is set, every name passed to open is appended to
// opened_names and every name passed to chdir to entered_names, whoever
// calls; the calls themselves go to the C library.
extern bool recording_calls;
extern std::vector<std::string> opened_names;
extern std::vector<std::string> entered_names;

// When not 0, the next fchdir fails with this errno (and resets it).
extern int failing_fchdir_errno;
