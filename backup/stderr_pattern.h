// Test-only helpers for checking the exact standard error of a death test.
#pragma once

#include <errno.h>

#include <string>

#include "support/diagnostics.h"

// A death-test pattern that matches TEXT and nothing else.
inline std::string exactly(const std::string &text)
{
    std::string pattern = "^";
    for (char c : text) {
        if (std::string("\\^$.[]|()*+?{}").find(c) != std::string::npos)
            pattern += '\\';
        pattern += c;
    }
    return pattern + "$";
}

// Names the process "install" in diagnostics and the "Try" line, whatever
// the test binary is called.
inline void act_as_install()
{
    program_invocation_name = const_cast<char *>("install");
    program_name = "install";
}
