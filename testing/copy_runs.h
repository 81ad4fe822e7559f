// Test-only helpers for the copy engine: captured runs of it.
#pragma once

#include <sys/stat.h>

#include <string>

#include "copy/options.h"
#include "testing/testing.h"

// copy(SOURCE, DEST, false, OPTIONS, ...) captured; also checks that the
// copied-into-self flag comes back cleared.
Captured run_copy(const std::string &source, const std::string &dest,
                  CopyOptions &options);

// open_source and copy_file_data of SOURCE captured, for a new file staged
// for DEST and published when the copy succeeds, discarded when it fails;
// then the run's staging ends, as at exit.
Captured run_data_copy(const std::string &source, const std::string &dest,
                       const CopyOptions &options);

// NAME as the C locale quotes it in messages.
std::string q(const std::string &name);

// The installer's record.
CopyOptions install_options();
