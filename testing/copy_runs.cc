// Test-only helpers for the copy engine: captured runs of it.
#include "testing/copy_runs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backup/backup_name.h"
#include "copy/copy.h"
#include "copy/file_data.h"
#include "copy/staging.h"
#include "paths/names.h"
#include "testing/testing.h"

Captured run_copy(const std::string &source, const std::string &dest,
                  CopyOptions &options)
{
    // Starts true so that the check below passes only if copy itself stores false; a flag it never
    // wrote would show.
    bool into_self = true;
    Captured result = capture_output([&] {
        return copy(source.c_str(), dest.c_str(), false, &options, &into_self,
                    nullptr);
    });
    EXPECT_FALSE(into_self);
    return result;
}

Captured run_data_copy(const std::string &source, const std::string &dest,
                       const CopyOptions &options)
{
    Captured result = capture_output([&] {
        OpenedSource opened;
        // A failed open returns before staging starts, so there is nothing to discard.
        if (!open_source(source.c_str(), &opened))
            return false;
        StagedCopy staged;
        start_staging(&staged, dest.c_str(), last_component(dest.c_str()), -1,
                      false);
        // The run's result is then that of publishing, so a copy whose data went through can still
        // fail here.
        if (copy_file_data(source.c_str(), &opened, &options, 0600, &staged))
            return publish_staged(&staged, false);
        discard_staged(&staged, false);
        return false;
    });
    // Outside the captured call, and reached after a failed open too.
    end_staging_run();
    return result;
}

std::string q(const std::string &name)
{
    // Escapes nothing, so it suits plain names only: for it's the messages have `it\'s'.
    return "`" + name + "'";
}

CopyOptions install_options()
{
    CopyOptions options;
    fill_install_options(&options);
    return options;
}
