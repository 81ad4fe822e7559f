// Tests of the descriptor helpers that keep clear of 0, 1 and 2.
#include "support/fd.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

TEST(OpenAboveStdio, NeverTakesStandardDescriptors)
{
    EXPECT_EXIT(
        {
            close(0);
            close(1);
            close(2);
            int fd = open_above_stdio("/dev/null", O_RDONLY, 0);
            // A lower free slot than 3 would mean the move failed.
            if (fd < 3 || fcntl(0, F_GETFD) != -1 || fcntl(fd, F_GETFD) != 0)
                _exit(1);
            // The move keeps close-on-exec.
            fd = open_above_stdio("/dev/null", O_RDONLY | O_CLOEXEC, 0);
            _exit(fd >= 3 && fcntl(fd, F_GETFD) == FD_CLOEXEC ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}

TEST(FdAboveStdio, PassesOtherValuesThrough)
{
    EXPECT_EQ(-1, fd_above_stdio(-1));
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(fd, fd_above_stdio(fd));
    close(fd);
    errno = 0;
    EXPECT_EQ(-1, open_above_stdio("/nonexistent/x", O_RDONLY, 0));
    EXPECT_EQ(ENOENT, errno);
}
