// A failure that repeats (a device away whose connects keep failing while somebody watches) logged
// once when it begins and then at most once a minute with the count of those not logged; its end once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

inline constexpr std::chrono::seconds kHubRepeatEvery{60};

struct HubRepeat {
    bool active = false;  // a failure since the last recovery
    std::string what;     // the last one logged
    std::chrono::steady_clock::time_point loggedAt{};
    uint64_t unlogged = 0;  // failures since then, not logged
};

// A failure `what` at `now`: true when it is to be logged (the first, another kind, or a minute after
// the last line), with *repeats the failures the log has not shown since that line.
bool hub_repeat_fail(HubRepeat* r, const std::string& what, std::chrono::steady_clock::time_point now,
                     uint64_t* repeats);
// The recovery: true when failures came before it (log it as "back"), with *repeats those not logged.
bool hub_repeat_end(HubRepeat* r, uint64_t* repeats);
