/*
 * Keeps a run of equal failures in the caller's HubRepeat: hub_repeat_fail counts those it holds
 * back, hub_repeat_end hands over the count and clears it.
 */
#include "lograte.h"

bool hub_repeat_fail(HubRepeat* r, const std::string& what, std::chrono::steady_clock::time_point now,
                     uint64_t* repeats) {
    if (r->active && what == r->what && now - r->loggedAt < kHubRepeatEvery) {
        ++r->unlogged;
        return false;
    }
    *repeats = r->unlogged;
    *r = HubRepeat{true, what, now, 0};
    return true;
}

bool hub_repeat_end(HubRepeat* r, uint64_t* repeats) {
    const bool was = r->active;
    *repeats = r->unlogged;
    *r = HubRepeat{};
    return was;
}
