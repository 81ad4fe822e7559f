// Test-only helpers for the working-directory and directory-creation tests.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "testing/testing.h"

// Each test runs inside a fresh temporary directory (mode 0777, so that an
// unprivileged child can work in it) with umask 0; the working directory
// and umask of the test process are put back afterwards, since every test
// in the binary shares them.
class InTempDir : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    TempDir temp;

  private:
    int home_fd = -1;
    mode_t old_umask = 0;
};

// Device and inode of a directory, to tell where the process stands.
struct DirId {
    dev_t dev;
    ino_t ino;
    bool operator==(const DirId &) const = default;
};
DirId dir_id(const std::string &name);
DirId dir_id_of_fd(int fd);
DirId cwd_id();

// COMPONENT repeated, joined by slashes, until at least LENGTH bytes long.
std::string chain_of(const std::string &component, size_t length);

// Creates below BASE every directory of the relative NAME, each with mode
// 0755 (less the umask), and returns an O_PATH descriptor of the last one.
int make_tree(const std::string &base, const std::string &name);

// The lowest free descriptor number, to see that nothing stayed open.
int lowest_free_fd();

// For EXPECT_EXIT: optionally becomes nobody, runs CHECK and exits 0 when
// it returns an empty verdict, else prints it and exits 1.
[[noreturn]] void exit_with_verdict(const std::function<std::string()> &check,
                                    bool as_nobody);

// Records the working directory, which must be DIR and must be recorded by
// an absolute name of at least MIN_LENGTH bytes, leaves for "/" and comes
// back; returns what went wrong, or an empty string.
std::string round_trip_by_name(DirId dir, size_t min_length);
