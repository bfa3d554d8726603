// The server serves one client at a time: a second client is connected at once but answered only
// when the first has gone, so a tool that waits silently looks hung. The tools and the Python client
// say so once, in one wording, after a short wait without a reply.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// How long the first reply may take before the notice is given.
inline constexpr int kNoticeQuietMs = 2000;

// The native port of a teskimgnet-hub started with its defaults on this machine.
inline constexpr int kNoticeHubPort = 2003;

// The notice, without a program name or newline: that HOST:PORT has not answered, is probably
// serving another client, and the same command through teskimgnet-hub (`through`, e.g.
// "teskimgnet-grab -p 2003 -o out.png"), which lets several clients share the server.
std::string notice_busy_text(const std::string& host, int port, const std::string& through,
                             int quiet_ms = kNoticeQuietMs);

// Words as a shell reads them back: each quoted when it holds anything beyond letters, digits and
// -_./,:=@%+.
std::string notice_shell_words(const std::vector<std::string>& words);

// Calls on_quiet once, from a thread of its own, if done() is not called (or the object not
// destroyed) within quiet_ms of its making. on_quiet runs at most once; done() and the destructor
// wait for it to end.
class NoticeTimer {
public:
    NoticeTimer(int quiet_ms, std::function<void()> on_quiet);
    ~NoticeTimer();
    NoticeTimer(const NoticeTimer&) = delete;
    NoticeTimer& operator=(const NoticeTimer&) = delete;

    void done();
    bool fired() const { return fired_; }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};
