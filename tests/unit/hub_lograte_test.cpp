// A failure that repeats is logged when it begins, then once a minute with the count between; another
// kind of failure at once; the recovery once, with what the log did not show.
#include <gtest/gtest.h>

#include "lograte.h"

namespace {

using std::chrono::seconds;

TEST(HubRepeat, ARepeatedFailureIsLoggedOnceAMinuteWithItsCount) {
    HubRepeat r;
    const auto t0 = std::chrono::steady_clock::time_point{} + seconds(1000);
    uint64_t repeats = 99;
    ASSERT_TRUE(hub_repeat_fail(&r, "connect refused", t0, &repeats));
    EXPECT_EQ(repeats, 0u);
    // Once a second for 36 s: nothing more in the log.
    for (int s = 1; s <= 36; ++s) EXPECT_FALSE(hub_repeat_fail(&r, "connect refused", t0 + seconds(s), &repeats)) << s;
    // Another reason is a change of state: logged at once, with the 36 not shown.
    ASSERT_TRUE(hub_repeat_fail(&r, "timed out", t0 + seconds(37), &repeats));
    EXPECT_EQ(repeats, 36u);
    EXPECT_FALSE(hub_repeat_fail(&r, "timed out", t0 + seconds(60), &repeats));
    ASSERT_TRUE(hub_repeat_fail(&r, "timed out", t0 + seconds(97), &repeats)) << "a minute after its line";
    EXPECT_EQ(repeats, 1u);
    EXPECT_FALSE(hub_repeat_fail(&r, "timed out", t0 + seconds(98), &repeats));
    // Back: once, with the failure the log has not shown; a new outage is logged from its start.
    ASSERT_TRUE(hub_repeat_end(&r, &repeats));
    EXPECT_EQ(repeats, 1u);
    EXPECT_FALSE(hub_repeat_end(&r, &repeats)) << "up without a failure before is no recovery";
    EXPECT_TRUE(hub_repeat_fail(&r, "timed out", t0 + seconds(99), &repeats));
    EXPECT_EQ(repeats, 0u);
}

}  // namespace
