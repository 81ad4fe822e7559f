// Test-only helpers for the copy engine: captured output and file facts.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "copy/options.h"

// What a call printed, standard error without the program-name prefixes.
struct Captured {
    bool ok;
    std::string out;
    std::string err;
};

// Runs BODY with standard output and error sent to scratch files.
Captured capture(const std::function<bool()> &body);

// copy(SOURCE, DEST, false, OPTIONS, ...) captured; also checks that the
// copied-into-self flag comes back cleared.
Captured run_copy(const std::string &source, const std::string &dest,
                  CopyOptions &options);

// copy_file_data(SOURCE, ...) captured, for a new file staged for DEST and
// published when the copy succeeds, discarded when it fails. EXAMINED
// stands for the status the engine took of SOURCE before the copy.
Captured run_data_copy(const std::string &source, const std::string &dest,
                       const CopyOptions &options, const struct stat &examined);

// NAME as the C locale quotes it in messages.
std::string q(const std::string &name);

// lstat of NAME; fails the test when it cannot be read.
struct stat status_of(const std::string &name);

// The installer's record.
CopyOptions install_options();
