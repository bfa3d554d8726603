/*
 * Words the busy notice and times the silence before it: a thread waits until done() sets done_
 * under mu_ or the quiet time runs out.
 */
#include "notice.h"

#include <chrono>
#include <utility>

std::string notice_busy_text(const std::string& host, int port, int quiet_ms) {
    // Rounds up to whole seconds: 2000 gives 2, 2001 gives 3.
    const int s = (quiet_ms + 999) / 1000;
    return host + ":" + std::to_string(port) + " has not answered in " + std::to_string(s) +
           " s: the server is probably serving another client (it serves one at a time); still waiting. "
           "teskimgnet-hub in front of it lets several clients share it.";
}

NoticeTimer::NoticeTimer(int quiet_ms, std::function<void()> on_quiet) {
    thread_ = std::thread([this, quiet_ms, on_quiet = std::move(on_quiet)] {
        std::unique_lock<std::mutex> lock(mu_);
        // The predicate also catches a done() made before the wait began.
        if (cv_.wait_for(lock, std::chrono::milliseconds(quiet_ms), [this] { return done_; })) return;
        fired_ = true;
        lock.unlock();
        on_quiet();
    });
}

NoticeTimer::~NoticeTimer() { done(); }

void NoticeTimer::done() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        done_ = true;
    }
    cv_.notify_all();
    // Not joinable after the first call, so the destructor may follow done().
    if (thread_.joinable()) thread_.join();
}
