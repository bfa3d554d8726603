// The hub's HTTP front: the viewer page, MJPEG streams, PNG and JPEG snapshots, exact frames
// (frame.bin), /status and /devices.json, for every device of the hub, cut from the frames the core
// fetched (frames.h). See docs/hub-http.md for the routes, the limits and the figures.
//
// main starts it once the core runs and destroys it before the core:
//
//   HubHttpConfig cfg;                       // cfg.listen from --http, cfg.host_names from --host-name
//   std::string err;
//   std::unique_ptr<HubHttp> http = hub_http_start(frames, cfg, &err);   // null: cannot listen
//   std::printf("%s\n", http->banner("teskimgnet-hub").c_str());
//   ...
//   http.reset();                            // within a second: threads joined, sockets closed
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "frames.h"

// Views larger than this many samples (columns x rows x planes after the clip and the step) are
// refused with 400: a larger one costs more to cut and encode than a browser can show.
inline constexpr size_t kHubHttpMaxViewSamples = 16u << 20;

struct HubHttpConfig {
    std::string listen = "127.0.0.1:8080";  // ADDR:PORT, [V6]:PORT; port 0 picks one
    std::vector<std::string> host_names;    // Host names accepted besides localhost and the address
    bool single = false;                    // one --server device, named ""
    size_t max_view_samples = kHubHttpMaxViewSamples;
    int head_timeout_ms = 5000;             // a request head must be complete this soon
    size_t max_connections = 0;             // 0: what the descriptor limit allows
    std::string trust_proxy;                // --trust-proxy: a reverse proxy's address, as peers show
    double max_fps = 30;                    // --max-fps: parts a stream gets a second at most (fps= lowers it)
};

class HubHttp {
public:
    virtual ~HubHttp() = default;
    virtual int port() const = 0;
    // "PROG: http://ADDR:PORT/ showing ..." for the first line of standard output.
    virtual std::string banner(const std::string& prog) const = 0;
};

// Listens and starts the front's threads; null with the reason in *err.
std::unique_ptr<HubHttp> hub_http_start(HubFrames& frames, const HubHttpConfig& cfg, std::string* err);
