// One bound on the memory the hub holds for its clients, whichever front they use: stream parts,
// snapshots, frame.bin bodies, native replies, rendered views and the frames kept for frame.bin are
// charged here before they are made, and given back when the last holder of their bytes lets go.
// Over the bound a new HTTP request gets 503 and a native request waits; nothing takes memory past it.
//
// And the count of connections per client address, native and HTTP together, so that one client
// cannot hold every descriptor.
//
// Both are process-wide (main sets the limits before anything runs) and thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

inline constexpr size_t kHubDefaultMaxMemory = size_t{256} << 20;
inline constexpr size_t kHubDefaultMaxPerAddress = 256;

class HubBudget {
public:
    void set_limit(size_t bytes) { limit_ = bytes; }
    size_t limit() const { return limit_; }
    size_t used() const { return used_.load(); }
    // Takes n bytes when they fit. With alone, an item larger than what is left still goes when
    // nothing but kept frames is held, so that no reply the server itself would send waits for ever.
    // kept: a frame held for frame.bin, at most a quarter of the bound (the first to go).
    // slack: bytes the caller frees right after (a buffer the new one replaces), allowed above the bound.
    bool take(size_t n, bool alone = false, bool kept = false, size_t slack = 0);
    void give(size_t n, bool kept = false) {
        used_ -= n;
        if (kept) kept_ -= n;
    }
    // Whether n bytes would fit now (an answer of 503 costs nothing; the take comes later).
    bool fits(size_t n) const { return used_.load() + n <= limit_; }

private:
    size_t limit_ = kHubDefaultMaxMemory;
    std::atomic<size_t> used_{0};
    std::atomic<size_t> kept_{0};
};

HubBudget& hub_budget();

// A share of the budget: given back on destruction.
class HubCharge {
public:
    HubCharge() = default;
    HubCharge(const HubCharge&) = delete;
    HubCharge& operator=(const HubCharge&) = delete;
    HubCharge(HubCharge&& o) noexcept : n_(o.n_), kept_(o.kept_) { o.n_ = 0; }
    HubCharge& operator=(HubCharge&& o) noexcept {
        if (this != &o) {
            reset();
            n_ = o.n_;
            kept_ = o.kept_;
            o.n_ = 0;
        }
        return *this;
    }
    ~HubCharge() { reset(); }
    // False (and nothing held) when n does not fit.
    bool take(size_t n, bool alone = false, bool kept = false, size_t slack = 0) {
        reset();
        if (!hub_budget().take(n, alone, kept, slack)) return false;
        n_ = n;
        kept_ = kept;
        return true;
    }
    // Keeps only n of what it holds (a rendering smaller than its estimate).
    void shrink(size_t n) {
        if (n >= n_) return;
        hub_budget().give(n_ - n, kept_);
        n_ = n;
    }
    void reset() {
        if (n_ != 0) hub_budget().give(n_, kept_);
        n_ = 0;
    }
    // Moves n of what it holds (all, when it holds less) into a charge of its own.
    HubCharge split(size_t n) {
        HubCharge out;
        out.n_ = std::min(n, n_);
        out.kept_ = kept_;
        n_ -= out.n_;
        return out;
    }
    size_t bytes() const { return n_; }
    explicit operator bool() const { return n_ != 0; }

private:
    size_t n_ = 0;
    bool kept_ = false;
};

// p with the charge tied to it: the charge goes when the last copy of the result goes.
template <class T>
std::shared_ptr<T> hub_charged(std::shared_ptr<T> p, HubCharge charge) {
    if (!p || !charge) return p;
    struct Held {
        std::shared_ptr<T> p;
        HubCharge c;
    };
    auto h = std::make_shared<Held>(Held{p, std::move(charge)});
    return std::shared_ptr<T>(h, h->p.get());
}

// Connections per client address.
class HubAddressLimit {
public:
    void set_limit(size_t n) { limit_ = n; }
    size_t limit() const { return limit_; }
    // False when the address has its limit already.
    bool take(const std::string& addr);
    void give(const std::string& addr);
    size_t count(const std::string& addr) const;

private:
    size_t limit_ = kHubDefaultMaxPerAddress;
    mutable std::mutex m_;
    std::unordered_map<std::string, size_t> n_;
};

HubAddressLimit& hub_addresses();
