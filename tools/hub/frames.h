// What the hub's core offers its fronts: per device the newest frames fetched from the device's
// server, the exact native reply of any view of such a frame, notice of new frames, and interest in
// views (which decides what the core fetches).
//
// Thread model: the core runs one epoll loop in its own thread (the upstream connections, the native
// listen sockets, signals, timers) and hands native clients to a few worker threads of its own. A front (the HTTP side) runs in its own thread(s) and calls HubFrames from there: every
// member is thread-safe and none blocks on the network. Subscribers are called on the core's thread,
// after a frame is published; they must not block or call back into HubFrames with a lock of their own
// held that the callback would need: take the FramePtr and wake your own loop (an eventfd, a queue).
//
// Frames are immutable once published and shared: hold a FramePtr as long as you need the bytes.
// main owns the core and the HTTP front; the front gets a HubFrames& that outlives it and stops (its
// threads joined) before the core is destroyed. Device names: "" is the single --server device.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/image.h"
#include "core/types.h"
#include "core/wire.h"

// How long frames of each device stay retrievable by sequence number (frame.bin?frame=SEQ finds
// the frame a viewer shows, at any device rate): the newest always, and those that came within this
// time before it while the memory budget (budget.h) has room for them, the oldest dropped first.
inline constexpr std::chrono::milliseconds kHubFramesHeld{1000};

// One fetch cycle of one device: the image's shape at that moment and the samples fetched at step 1.
// While no producer is attached a frame has attached false, planes 1, bits 8, width and height 0 and
// no samples: every view of it is the placeholder.
struct HubFrame {
    uint64_t seq = 0;  // per device, from 1, one per fetch cycle; never reused while the hub runs
    bool attached = false;
    I32 width = 0, height = 0;  // the attached image's size
    I32 planes = 1;             // 1..3
    I32 bits = 8;               // bits per sample: 8, 16 or 32
    std::chrono::steady_clock::time_point arrived;
    // The fetched window in image coordinates (step 1) and its samples: planes one after another, rows
    // of fetch.dx samples. fetch.dx or fetch.dy is 0 when nothing was fetched.
    ImgNetRequest fetch{};
    std::shared_ptr<const std::vector<U8>> samples;

    // The fetched samples as an image whose (0, 0) is the fetch's corner (pitch fetch.dx).
    image fetched() const;
};
using HubFramePtr = std::shared_ptr<const HubFrame>;

// The exact reply the server gives: header and payload, shared and immutable.
using HubReplyPtr = std::shared_ptr<const std::vector<U8>>;

enum class HubCut {
    Reply,    // *out holds the reply
    End,      // dx 0: the server ends the connection in order, without a reply
    Refused,  // the server would end itself on this request: close the client, send nothing
    NotHeld,  // the view lies (partly) outside what this frame fetched: watch it and try a later frame
};

// A client connection's reply buffer as the server keeps one: the placeholder is drawn over what the
// connection's last reply of the same length left there (zeros when the length changes). Start each
// connection with a fresh one.
struct HubReplyBuffer {
    HubReplyPtr last;  // what the buffer holds, unless pure
    bool pure = true;  // holds zeros or a placeholder of len bytes: either draws the same picture
    size_t len = 0;    // the buffer's length (the last reply's)
    I32 nr = 0;        // placeholder frame number: steps with each placeholder reply
    // The bytes of last when this buffer cut them: the next cut of the same length writes over them
    // once nothing else holds them (a frame-sized buffer made anew each frame costs its page faults).
    std::shared_ptr<std::vector<U8>> own;
};

// The server's answer to req at frame f, with the server's own rules and code (clip, counts, limits,
// sampling, plane layout). For a frame without producer the placeholder is drawn over *buf (and its
// frame number stepped). *why gets a short reason for Refused. Any thread; buf belongs to one caller.
HubCut hub_cut(const HubFrame& f, const ImgNetRequest& req, HubReplyBuffer* buf, HubReplyPtr* out,
               const char** why);

// A reply with a producer attached, cut once and shared, went out on the connection of buf.
void hub_reply_sent(HubReplyBuffer* buf, const HubReplyPtr& reply);

// hub_cut with the reply charged to the memory budget (budget.h) before it is made, for as long as
// anything holds it (buf included). Returns false, with nothing cut, when the budget has no room for
// it; alone: a reply larger than the room left goes when no client holds anything.
bool hub_cut_charged(const HubFrame& f, const ImgNetRequest& req, HubReplyBuffer* buf, HubReplyPtr* out,
                     const char** why, bool alone, HubCut* cut);

// Per device, what /devices.json shows.
struct HubDeviceInfo {
    std::string name;         // "" for the single --server device
    std::string server;       // HOST:PORT
    bool up = false;          // connected and served within the time-out
    std::string reason;       // why not up ("idle", "connect refused", "timed out", ...); "" when up
    double fps = 0;           // frames published per second, over the last second or two
    int native_clients = 0;   // connected native clients
    int watchers = 0;         // views registered through watch() (the HTTP front's viewers)
    uint64_t attempts = 0;    // connects to the server begun, since the start
    uint64_t connections = 0; // of them, connections made
    HubFramePtr latest;       // null before the first frame
};

class HubFrames {
public:
    virtual ~HubFrames() = default;

    // Every configured device, in configuration order (SIGHUP may change the list).
    virtual std::vector<HubDeviceInfo> devices() const = 0;
    // Null for an unknown device or before its first frame.
    virtual HubFramePtr latest(const std::string& device) const = 0;
    // One of the frames of the device's last kHubFramesHeld by sequence number; null when not held
    // (answer 410).
    virtual HubFramePtr frame(const std::string& device, uint64_t seq) const = 0;

    // Interest in a view (a request as a client would send it): the core connects to the device,
    // fetches what covers the view in every later frame, and lets the device go --linger ms after the
    // last interest in it (watch or native client) ends. Dropping the returned handle (from any thread) ends the interest. Null for
    // an unknown device.
    virtual std::shared_ptr<void> watch(const std::string& device, const ImgNetRequest& view) = 0;

    // Frames before the newest are kept for frame(seq) only while somebody asks for them: a front
    // that serves frames by number calls this with each such request, and the core keeps the last
    // kHubFramesHeld of the device until then (a stream reader alone costs one frame).
    virtual void hold_frames(const std::string& /*device*/, std::chrono::steady_clock::time_point /*until*/) {}

    // Called on the core's thread with each frame published for any device. Dropping the handle ends
    // the subscription (after a callback already running returns).
    using Listener = std::function<void(const std::string& device, const HubFramePtr& frame)>;
    virtual std::shared_ptr<void> subscribe(Listener listener) = 0;
};

// The HTTP front (tools/hub/http/, static library teskimgnet_hub_http) provides in
// tools/hub/http/hub_http.h what main starts it with:
//   struct HubHttpConfig { std::string listen;                 // ADDR:PORT of --http
//                          std::vector<std::string> host_names; // --host-name, repeatable
//                          bool single;                          // one --server device, named ""
//   };
//   class HubHttp;  // stops the front (threads joined, sockets closed) within a second on destruction
//   std::unique_ptr<HubHttp> hub_http_start(HubFrames& frames, const HubHttpConfig& cfg, std::string* err);
// null with *err set when it cannot listen.
