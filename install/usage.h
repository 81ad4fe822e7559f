// The help text and the "Try" line of the install program.
#pragma once

// With STATUS 0 prints the help text on standard output; otherwise the
// "Try" line on standard error. Then exits with STATUS.
[[noreturn]] void usage_and_exit(int status);
