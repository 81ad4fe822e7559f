// Test-only helpers for the copy engine: captured output and file facts.
#include "copy/copy_testing.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "copy/copy.h"
#include "copy/file_data.h"
#include "copy/staging.h"
#include "support/testing.h"

// Drops the "PROGRAM: " that error() puts before every message.
static std::string without_program_name(const std::string &text)
{
    // The prefix is built from the name the program was started under, path included, as error()
    // prints it.
    std::string prefix = std::string(program_invocation_name) + ": ";
    std::string result;
    size_t start = 0;
    while (start < text.size()) {
        // The end is one past the newline, so the line keeps it; a last line without one runs to
        // the end of the text. With the prefix "p: ", the text "p: a\np: b" splits at 5 and gives
        // "a\nb".
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        if (line.compare(0, prefix.size(), prefix) == 0)
            line.erase(0, prefix.size());
        result += line;
        start = end;
    }
    return result;
}

Captured capture(const std::function<bool()> &body)
{
    TempDir scratch;
    int out = open((scratch / "out").c_str(), O_WRONLY | O_CREAT, 0600);
    int err = open((scratch / "err").c_str(), O_WRONLY | O_CREAT, 0600);
    if (out < 0 || err < 0)
        throw std::runtime_error("cannot create the capture files");
    // Text still buffered from before would otherwise be written into the capture files.
    fflush(stdout);
    fflush(stderr);
    int saved_out = dup(1);
    int saved_err = dup(2);
    dup2(out, 1);
    dup2(err, 2);
    bool ok = body();
    // Flushed while 1 and 2 still lead to the files, or the end of the output would miss the
    // capture.
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    for (int fd : {saved_out, saved_err, out, err})
        close(fd);
    return {ok, read_file(scratch / "out"),
            without_program_name(read_file(scratch / "err"))};
}

Captured run_copy(const std::string &source, const std::string &dest,
                  CopyOptions &options)
{
    // Starts as true so that the check below proves that copy cleared it.
    bool into_self = true;
    Captured result = capture([&] {
        return copy(source.c_str(), dest.c_str(), false, &options, &into_self,
                    nullptr);
    });
    EXPECT_FALSE(into_self);
    return result;
}

// Goes around copy's checks of the names, so that the caller can pass a source status of its own
// choosing.
Captured run_data_copy(const std::string &source, const std::string &dest,
                       const CopyOptions &options, const struct stat &examined)
{
    return capture([&] {
        StagedCopy staged;
        start_staging(&staged, dest.c_str(), -1, false);
        if (copy_file_data(source.c_str(), &options, 0600, &examined, &staged))
            return publish_staged(&staged, false);
        discard_staged(&staged, false);
        return false;
    });
}

std::string q(const std::string &name)
{
    return "`" + name + "'";
}

// Describes a link itself, not its target. On failure the test is marked failed and an all-zero
// status comes back.
struct stat status_of(const std::string &name)
{
    struct stat status = {};
    EXPECT_EQ(0, lstat(name.c_str(), &status))
        << name << ": " << strerror(errno);
    return status;
}

CopyOptions install_options()
{
    CopyOptions options;
    fill_install_options(&options);
    return options;
}
