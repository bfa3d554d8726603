// The command-line habits the tools share, with the real programs: --version, and one wording for a
// usage error.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

// Every tool but the server (whose command line is fixed) answers --version, and words a usage error
// the same way.
TEST(ToolCommandLines, SayTheirVersionAndWordUnknownOptionsAlike) {
    std::vector<std::pair<std::string, std::string>> tools = {{"teskimgnet-publish", TESKIMGNET_PUBLISH_BIN},
                                                              {"teskimgnet-grab", TESKIMGNET_GRAB_BIN}};
#ifdef TESKIMGNET_WEB_BIN
    tools.emplace_back("teskimgnet-web", TESKIMGNET_WEB_BIN);
#endif
    for (const auto& [prog, bin] : tools) {
        SCOPED_TRACE(prog);
        const e2e::ProcessResult v = e2e::run_program({bin, "--version"});
        EXPECT_TRUE(v.exited && v.exit_code == 0) << v.describe();
        EXPECT_EQ(v.out, prog + " " + TESKIMGNET_VERSION + "\n");
        EXPECT_EQ(v.err, "");
        const e2e::ProcessResult u = e2e::run_program({bin, "--bogus"});
        EXPECT_TRUE(u.exited && u.exit_code == 2) << u.describe();
        EXPECT_EQ(u.err, prog + ": unknown option '--bogus'\nTry '" + prog + " --help' for more information.\n");
        EXPECT_EQ(u.out, "");
    }
}

}  // namespace
