// Test-only facts about the backup methods that more than one folder checks.
#pragma once

#include <string>

// What the valid-argument listing prints for the backup method words.
inline const std::string valid_methods = "Valid arguments are:\n"
                                         "  - `none', `off'\n"
                                         "  - `simple', `never'\n"
                                         "  - `existing', `nil'\n"
                                         "  - `numbered', `t'\n";
