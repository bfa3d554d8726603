/*
 * Hands queued jobs to worker threads that all sit in run and share jobs_ and stop_ under mutex_.
 */
#include "http_pool.h"

void HttpPool::start(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

void HttpPool::submit(std::function<void()> job) {
    {
        std::lock_guard lk(mutex_);
        if (stop_) return;
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
}

void HttpPool::stop() {
    {
        std::lock_guard lk(mutex_);
        stop_ = true;
        jobs_.clear();
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
}

void HttpPool::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lk(mutex_);
            cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
            if (stop_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs with mutex_ released, so submit and the other workers go on meanwhile; an exception
        // escaping the job would end the process.
        job();
    }
}
