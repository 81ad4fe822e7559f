// Command-line tests of -m: octal and symbolic modes.
#include "install/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/install_cli.h"
#include "testing/testing.h"

// The expressions themselves are the mode unit's, and an invalid one is
// among the command-line errors; these rows show that -m reaches the file,
// set-ID bits included, with no umask applied.
TEST(InstallModes, ThroughTheModeOption)
{
    struct Case {
        const char *text;
        int mode;
    };
    static constexpr Case cases[] = {
        {"07777", 07777},
        {"u=rwx,go=rX", 0755},
        {"=rw", 0666},
    };
    Scratch s;
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("mode \"") + c.text + "\"");
        std::string dest = std::string("m") + std::to_string(n++);
        RunResult r = run_install(s.dir, {"--mode", c.text, "a", dest});
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(c.mode, mode_of(s.dir / dest));
    }
}
