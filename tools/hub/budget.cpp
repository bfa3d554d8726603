#include "budget.h"

bool HubBudget::take(size_t n, bool alone, bool kept, size_t slack) {
    size_t cur = used_.load();
    for (;;) {
        if (cur + n > limit_ + slack && !(alone && cur <= kept_.load())) return false;
        // Kept frames are a convenience: they never take more than a quarter of the bound.
        if (kept && kept_.load() + n > limit_ / 4) return false;
        if (used_.compare_exchange_weak(cur, cur + n)) break;
    }
    if (kept) kept_ += n;
    return true;
}

HubBudget& hub_budget() {
    static HubBudget* b = new HubBudget;  // outlives every holder, whichever thread drops the last
    return *b;
}

bool HubAddressLimit::take(const std::string& addr) {
    std::lock_guard<std::mutex> lk(m_);
    size_t& n = n_[addr];
    if (n >= limit_) return false;
    ++n;
    return true;
}

void HubAddressLimit::give(const std::string& addr) {
    std::lock_guard<std::mutex> lk(m_);
    auto it = n_.find(addr);
    if (it == n_.end()) return;
    if (--it->second == 0) n_.erase(it);
}

size_t HubAddressLimit::count(const std::string& addr) const {
    std::lock_guard<std::mutex> lk(m_);
    auto it = n_.find(addr);
    return it == n_.end() ? 0 : it->second;
}

HubAddressLimit& hub_addresses() {
    static HubAddressLimit* a = new HubAddressLimit;
    return *a;
}
