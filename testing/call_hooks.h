// Test-only hooks on the system calls the directory walks make, to see
// what they open and to act between two of their steps.
#pragma once

#include <functional>
#include <string>
#include <vector>

// While recording_calls is set, every name our libraries pass to open,
// openat or openat2 is appended to opened_names; the calls themselves go
// to the C library.
extern bool recording_calls;
extern std::vector<std::string> opened_names;

// When not 0, every openat2 fails with this error without being made, as
// on a kernel that lacks it.
extern int openat2_error;

// When set, called with the arguments of every mkdirat that succeeded,
// before it returns: what it does happens between that step and the next.
extern std::function<void(int dir_fd, const char *name)> after_mkdirat;
