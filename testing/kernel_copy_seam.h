// Test-only stand-ins for copy_file_range, lseek and ioctl: a test or benchmark
// program linked with the kernel_copy_seam object (which brings its --wrap
// options) sends our libraries' calls of them here, so the data copy meets
// refusals and failures at will. Shipped programs call the C library
// directly.
#pragma once

#include <functional>

// How lseek answers SEEK_DATA and SEEK_HOLE.
enum class SeekData {
    FORWARD, // as the file system does
    REFUSE,  // fails with EINVAL, as where holes are not supported
    NO_HOLES // the whole file is data, as where holes are not tracked
};

struct KernelCopySeam {
    int calls = 0;      // copy_file_range calls so far
    int fail_from = 0;  // the calls from this one on fail (0: none)
    int fail_errno = 0; // with this error; 0 makes them return 0
    size_t most = 0;    // largest count one call copies (0: no cap)
    std::function<void(int call)> before; // run before each call
    std::function<void(int call)> after;  // run after each copying call
    SeekData seek_data = SeekData::FORWARD;
    int clones = 0;      // FICLONE requests so far
    int clone_errno = 0; // they fail with this error (0: none)
    // Run before a failing one: what a clone that failed on the way left.
    std::function<void(int dest_fd, int source_fd)> before_clone_fails;
};

// What the stand-ins do; reset_kernel_copy_seam puts it back.
extern KernelCopySeam kernel_copy_seam;

void reset_kernel_copy_seam();
