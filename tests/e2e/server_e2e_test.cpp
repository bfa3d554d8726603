// The server program on its own, without a producer: command line, single-instance lock, stop
// signals, listener failures, and the placeholder replies of the window request protocol.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

TEST(ServerSmoke, StartsAndStops) {
    ASSERT_TRUE(e2e::preconditions_ok());
    e2e::ServerProcess srv;
    ASSERT_TRUE(srv.start({"0"}));
    e2e::Client c;
    ASSERT_TRUE(c.connect());
    e2e::Reply r;
    ASSERT_TRUE(c.request({0, 0, 64, 48, 2, 2}, &r));
    EXPECT_EQ(r.hdr.bytes, 796);
    auto st = srv.stop(SIGTERM);
    EXPECT_EQ(st.term_signal, SIGTERM) << st.describe();
}

}  // namespace
