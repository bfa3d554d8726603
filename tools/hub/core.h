// The hub's core: one epoll loop that holds, per device, the upstream connection to its server, the
// native listen port and its clients, and the newest frames; and that hands those frames to the HTTP
// front through HubFrames.
//
// Fetch rule: while anyone watches a device, each fetch cycle asks for the whole image at step 1, from
// (0, 0) to one past its last column and row: offset 0 is the only offset no change of the image can
// clip to an empty window, and a window past both edges makes every reply prove the image's size (the
// clip shows it) and its presence (the placeholder echoes the window instead). Above 64 Mi samples the
// cycle goes up in tiles. Every view of every client is cut from that one frame. While nobody watches,
// nothing is fetched; see docs/hub.md for the figures.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices.h"
#include "frames.h"

struct HubCoreConfig {
    HubDeviceList devices;     // with a single --server: one device named ""
    std::string devices_file;  // re-read on SIGHUP; empty for none
    int linger_ms = 2000;
    int timeout_ms = 4000;     // no byte of an awaited reply for this long: the device is away
    int depth = 3;             // upstream requests in flight
    double watch_fps = 30;     // a device watched only through watch() (HTTP) is fetched at most
                               // this often; with native clients as fast as they ask; 0: no cap
    bool hangup_stops = false; // SIGHUP and SIGQUIT end it too (teskimgnet-web's signals)
    std::string notice_prog;   // non-empty: a server going away and coming back is said on stderr,
                               // once each, under this name (teskimgnet-web, with or without the log)
};

class HubCore final : public HubFrames {
public:
    explicit HubCore(HubCoreConfig cfg);
    ~HubCore() override;
    HubCore(const HubCore&) = delete;
    HubCore& operator=(const HubCore&) = delete;

    // Creates the loop and binds every native listen port; false with a message.
    bool open(std::string* err);
    // Runs the loop on the calling thread until SIGTERM or SIGINT (blocked and taken by signalfd, as is
    // SIGHUP, which re-reads the devices file) or stop(); lets every device go in order before it returns.
    void run();
    // From any thread.
    void stop();

    std::vector<HubDeviceInfo> devices() const override;
    HubFramePtr latest(const std::string& device) const override;
    HubFramePtr frame(const std::string& device, uint64_t seq) const override;
    std::shared_ptr<void> watch(const std::string& device, const ImgNetRequest& view) override;
    std::shared_ptr<void> subscribe(Listener listener) override;
    void hold_frames(const std::string& device, std::chrono::steady_clock::time_point until) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
