// The install program: command line, checks and operating forms.
#pragma once

// Runs the whole program on its command line and returns its exit status
// (0 when every operand was handled, else 1); usage errors, invalid option
// values and a failed stripper end the process at once.
int install_main(int argc, char **argv);
