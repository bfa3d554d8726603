// A fixed set of worker threads for the HTTP front's slow work: cutting views and encoding JPEG and
// PNG. Jobs run in the order given; the pool never grows, so at most `threads` cuts or encodes (and
// their buffers) exist at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class HttpPool {
public:
    HttpPool() = default;
    ~HttpPool() { stop(); }
    HttpPool(const HttpPool&) = delete;
    HttpPool& operator=(const HttpPool&) = delete;

    void start(int threads);
    void submit(std::function<void()> job);
    // Lets running jobs finish, drops the ones waiting, joins the threads.
    void stop();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};
