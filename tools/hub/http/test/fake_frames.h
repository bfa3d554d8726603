// A stand-in for the hub's core in the HTTP front's in-process tests: devices whose frames a thread
// publishes at a fixed rate, the whole image fetched at step 1 (as the core fetches it), so that the
// real hub_cut cuts every view from them. A device may be made away (no frames) or without producer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "frames.h"

struct FakeDevice {
    std::string name;
    bool attached = true;
    I32 width = 64, height = 48, planes = 1, bits = 8;
    bool up = true;  // false: no frames are published
};

class FakeFrames final : public HubFrames {
public:
    FakeFrames(std::vector<FakeDevice> devices, int periodMs);
    ~FakeFrames() override;

    std::vector<HubDeviceInfo> devices() const override;
    HubFramePtr latest(const std::string& device) const override;
    HubFramePtr frame(const std::string& device, uint64_t seq) const override;
    std::shared_ptr<void> watch(const std::string& device, const ImgNetRequest& view) override;
    std::shared_ptr<void> subscribe(Listener listener) override;

    int watchers(const std::string& device) const;
    // Publishes the next frame of every device that is up, now (besides the thread's own rate).
    void publish_now();

private:
    struct Dev {
        FakeDevice setup;
        std::deque<HubFramePtr> frames;
        uint64_t seq = 0;
        int watchers = 0;
    };
    void run();
    void publish_locked(Dev& d);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Dev> devs_;
    std::map<int, Listener> listeners_;
    int nextListener_ = 0;
    const int periodMs_;
    bool stop_ = false;
    std::thread thread_;
};

// The value of sample i of plane p in frame seq: moving, distinct per plane.
U8 fake_sample(uint64_t seq, int plane, int64_t i);
