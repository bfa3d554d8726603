/*
 * Words the notice about a quiet server and runs the timer that decides when it is due. The
 * timer's thread sleeps on a condition variable until done() wakes it or the wait runs out; both
 * sides meet in done_, guarded by mu_.
 */
#include "notice.h"

#include <chrono>
#include <utility>

std::string notice_busy_text(const std::string& host, int port, const std::string& through, int quiet_ms) {
    // Rounds up to whole seconds: 2000 ms gives 2, 2001 ms gives 3.
    const int s = (quiet_ms + 999) / 1000;
    const std::string server = host + ":" + std::to_string(port);
    return server + " has not answered in " + std::to_string(s) +
           " s: the server is probably serving another client (it serves one at a time); still waiting. "
           "teskimgnet-hub lets several clients share it (browsers too, in place of teskimgnet-web): with "
           "'teskimgnet-hub --server " + server + "' running, this is: " + through;
}

std::string notice_shell_words(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) {
        if (!out.empty()) out += ' ';
        const bool plain = !w.empty() && w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                             "0123456789-_./,:=@%+") == std::string::npos;
        if (plain) {
            out += w;
            continue;
        }
        out += '\'';
        // A single quote cannot stand inside single quotes, so it closes them, adds an escaped one
        // and opens them again.
        for (const char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        out += '\'';
    }
    return out;
}

NoticeTimer::NoticeTimer(int quiet_ms, std::function<void()> on_quiet) {
    thread_ = std::thread([this, quiet_ms, on_quiet = std::move(on_quiet)] {
        std::unique_lock<std::mutex> lock(mu_);
        if (cv_.wait_for(lock, std::chrono::milliseconds(quiet_ms), [this] { return done_; })) return;
        fired_ = true;
        // Unlocked first, so that done() can take mu_ while the callback runs and then wait in
        // join().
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
    if (thread_.joinable()) thread_.join();
}
