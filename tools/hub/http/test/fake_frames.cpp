/*
 * Publishes computed frames to whatever reads them through the HubFrames interface. One thread
 * wakes each period and gives every device that is up a new frame, which joins that device's short
 * history and goes out to the listeners. Queries and watch tokens work on the same histories and
 * counts, all under one mutex. Listeners run while that mutex is held, so a listener must not call
 * back into this object.
 */
#include "fake_frames.h"

#include <chrono>

// Wraps at 256: for i = 20 in plane 2 of frame 1 the sum is 140 + 170 + 3 = 313, stored as 57;
// frame 2 has 60 there.
U8 fake_sample(uint64_t seq, int plane, int64_t i) {
    return static_cast<U8>((i * 7 + plane * 85 + static_cast<int64_t>(seq) * 3) & 0xff);
}

FakeFrames::FakeFrames(std::vector<FakeDevice> devices, int periodMs) : periodMs_(periodMs) {
    for (FakeDevice& d : devices) devs_.push_back(Dev{std::move(d), {}, 0, 0});
    // Started last, once devs_ is complete. The vector never changes size afterwards, which keeps
    // the Dev pointers in watch tokens valid.
    thread_ = std::thread([this] { run(); });
}

FakeFrames::~FakeFrames() {
    {
        // Set under the lock so that run() cannot test stop_, miss the change and then sleep
        // through the notification.
        std::lock_guard lk(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void FakeFrames::publish_locked(Dev& d) {
    if (!d.setup.up) return;
    auto f = std::make_shared<HubFrame>();
    f->seq = ++d.seq;
    f->attached = d.setup.attached;
    f->arrived = std::chrono::steady_clock::now();
    f->planes = d.setup.attached ? d.setup.planes : 1;
    f->bits = d.setup.attached ? d.setup.bits : 8;
    if (d.setup.attached) {
        f->width = d.setup.width;
        f->height = d.setup.height;
        f->fetch = ImgNetRequest{0, 0, d.setup.width, d.setup.height, 1, 1};
        // Counted in bytes: 40 x 30 at 16 bits makes 2400, and fake_sample fills each byte on its
        // own.
        const int64_t plane = int64_t{d.setup.width} * d.setup.height * (d.setup.bits / 8);
        auto s = std::make_shared<std::vector<U8>>(static_cast<size_t>(plane * f->planes));
        for (int p = 0; p < f->planes; ++p)
            for (int64_t i = 0; i < plane; ++i) (*s)[static_cast<size_t>(p * plane + i)] = fake_sample(f->seq, p, i);
        f->samples = std::move(s);
    }
    // Frames stand in order of arrival, so dropping stops at the first one young enough.
    d.frames.push_back(f);
    while (d.frames.size() > 1 && f->arrived - d.frames.front()->arrived > kHubFramesHeld) d.frames.pop_front();
    for (auto& [id, l] : listeners_) l(d.setup.name, f);
}

void FakeFrames::run() {
    std::unique_lock lk(mutex_);
    while (!stop_) {
        for (Dev& d : devs_) publish_locked(d);
        cv_.wait_for(lk, std::chrono::milliseconds(periodMs_), [&] { return stop_; });
    }
}

void FakeFrames::publish_now() {
    std::lock_guard lk(mutex_);
    for (Dev& d : devs_) publish_locked(d);
}

std::vector<HubDeviceInfo> FakeFrames::devices() const {
    std::lock_guard lk(mutex_);
    std::vector<HubDeviceInfo> out;
    for (const Dev& d : devs_) {
        HubDeviceInfo i;
        i.name = d.setup.name;
        i.server = "127.0.0.1:2002";
        i.up = d.setup.up;
        i.reason = d.setup.up ? "" : "connect refused";
        i.fps = 1000.0 / periodMs_;
        i.watchers = d.watchers;
        i.latest = d.frames.empty() ? nullptr : d.frames.back();
        out.push_back(i);
    }
    return out;
}

HubFramePtr FakeFrames::latest(const std::string& device) const {
    std::lock_guard lk(mutex_);
    for (const Dev& d : devs_)
        if (d.setup.name == device) return d.frames.empty() ? nullptr : d.frames.back();
    return nullptr;
}

HubFramePtr FakeFrames::frame(const std::string& device, uint64_t seq) const {
    std::lock_guard lk(mutex_);
    for (const Dev& d : devs_)
        if (d.setup.name == device)
            for (const HubFramePtr& f : d.frames)
                if (f->seq == seq) return f;
    return nullptr;
}

std::shared_ptr<void> FakeFrames::watch(const std::string& device, const ImgNetRequest&) {
    std::lock_guard lk(mutex_);
    for (Dev& d : devs_)
        if (d.setup.name == device) {
            ++d.watchers;
            Dev* dp = &d;
            // The token holds a null pointer and only its deleter matters, so it tests false even
            // while it counts. The last copy to go takes mutex_, so it must go before this object
            // does.
            return std::shared_ptr<void>(nullptr, [this, dp](void*) {
                std::lock_guard lk2(mutex_);
                --dp->watchers;
            });
        }
    return nullptr;
}

std::shared_ptr<void> FakeFrames::subscribe(Listener listener) {
    std::lock_guard lk(mutex_);
    const int id = nextListener_++;
    listeners_[id] = std::move(listener);
    return std::shared_ptr<void>(nullptr, [this, id](void*) {
        std::lock_guard lk2(mutex_);
        listeners_.erase(id);
    });
}

int FakeFrames::watchers(const std::string& device) const {
    std::lock_guard lk(mutex_);
    for (const Dev& d : devs_)
        if (d.setup.name == device) return d.watchers;
    return 0;
}
