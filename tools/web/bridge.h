// The bridge between many HTTP viewers and the image server's single client connection.
//
// Viewers subscribe to a view (a window and a step, or the whole image at a step). One upstream
// thread holds the only connection to the server while any viewer is subscribed, asks for each
// subscribed view in turn and keeps only the newest frame of each. A viewer takes whatever frame is
// newest when it is ready for one, so a slow viewer skips frames instead of queueing them, and never
// holds up the upstream thread or the other viewers.
//
// The server ends itself on a request it cannot serve, so every request is planned against the probed
// layout (client_plan_window) before it is sent; a view that the current image cannot serve is failed
// instead of forwarded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "framebin.h"
#include "imagefile.h"

// What a viewer watches: a fixed window, or the whole image (which follows the image's size), at a step.
struct ViewKey {
    bool whole = true;
    I32 x0 = 0, y0 = 0, dx = 0, dy = 0;  // the window when not whole
    I32 incrx = 1, incry = 1;

    auto operator<=>(const ViewKey&) const = default;

    // The request for this view under the given layout.
    ImgNetRequest request(const ClientLayout& layout) const;
};

// Plans the view's request under layout by client_plan_window, which also refuses a window that begins
// outside an attached image.
ClientStatus plan_view(const ViewKey& key, const ClientLayout& layout, ClientWindow* out);

// One reply of one view, immutable once published; its JPEG encodings are made on first demand and
// kept for the other viewers of the same frame.
class Frame {
public:
    Frame(uint64_t seq, const ClientLayout& layout, const ClientWindow& window, const ImgNetReplyHeader& header,
          std::vector<U8> payload, double fps);

    uint64_t seq() const { return seq_; }
    // The reply's header as the server sent it, and its payload: frame.bin gives both back unchanged.
    const ImgNetReplyHeader& header() const { return header_; }
    const std::vector<U8>& payload() const { return payload_; }
    const ClientLayout& layout() const { return layout_; }
    const ClientWindow& window() const { return window_; }
    double fps() const { return fps_; }

    // Three planes as RGB, one as grey, two stacked one below the other; 16 bits for wider samples.
    // Made afresh on each call (for a snapshot): at two bytes a sample it is the largest form of a frame.
    Picture picture() const;
    // The picture as JPEG at the given quality (1 to 100), or null with a message in *err. Made once
    // per quality; a viewer asking while it is made waits for it.
    std::shared_ptr<const std::string> jpeg(int quality, std::string* err) const;

private:
    const uint64_t seq_;
    const ClientLayout layout_;
    const ClientWindow window_;
    const ImgNetReplyHeader header_;
    const std::vector<U8> payload_;
    const double fps_;

    mutable std::mutex mutex_;
    mutable std::map<int, std::shared_ptr<const std::string>> jpegs_;
};

enum class UpstreamState {
    Idle,        // nobody watches: no connection
    Connecting,  // a viewer is waiting; connecting and probing
    Up,          // connected and probed
    Down,        // the last attempt failed; retrying while anybody watches
};

const char* upstream_state_name(UpstreamState s);

struct BridgeStatus {
    UpstreamState state = UpstreamState::Idle;
    std::string message;   // why the upstream is down; empty otherwise
    bool layout_known = false;
    ClientLayout layout;   // as last probed
    int viewers = 0;
    uint64_t attempts = 0;     // upstream connection attempts so far
    uint64_t connections = 0;  // of them, connections made and probed
};

struct BridgeOptions {
    std::string host = "127.0.0.1";
    int port = kImgNetPort;
    // How long the connection is kept after the last viewer left, so that a page reload or a change of
    // view does not reconnect, yet other clients soon get their turn.
    std::chrono::milliseconds linger{2000};
    // Pause between connection attempts while the server is away.
    std::chrono::milliseconds retry{1000};
    // The layout is probed again this often, to follow a producer that comes, goes or changes.
    std::chrono::milliseconds reprobe{1000};
    int io_timeout_ms = 30000;
};

class Bridge {
    struct View;

public:
    explicit Bridge(BridgeOptions opts);
    ~Bridge();  // stops the upstream thread and ends the connection in order
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    void start();
    // Wakes every waiting viewer and ends the upstream thread; later waits return at once.
    void stop();

    // A viewer's hold on one view; the upstream connection stays while any exists.
    class Subscription {
    public:
        ~Subscription();
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        const ViewKey& key() const;

    private:
        friend class Bridge;
        Subscription(Bridge* bridge, std::shared_ptr<View> view) : bridge_(bridge), view_(std::move(view)) {}
        Bridge* bridge_;
        std::shared_ptr<View> view_;
    };

    std::unique_ptr<Subscription> subscribe(const ViewKey& key);

    // Waits for the layout of a connected upstream, at most `timeout`. False with the reason in *why
    // when the server could not be reached in that time (or the bridge stops).
    bool wait_layout(std::chrono::milliseconds timeout, ClientLayout* out, std::string* why);

    enum class Wait { Frame, Timeout, Failed, Stopped };
    struct WaitResult {
        Wait what = Wait::Timeout;
        std::shared_ptr<const Frame> frame;  // with Wait::Frame
        std::string message;                 // with Wait::Failed: why the view cannot be served
    };
    // Waits at most `timeout` for a frame of the subscription's view newer than sequence number `after`.
    WaitResult wait_frame(const Subscription& sub, uint64_t after, std::chrono::milliseconds timeout);

    // Sequence number of the view's newest frame, 0 before its first.
    uint64_t newest_seq(const Subscription& sub) const;

    // Frame `seq` of the view `key` while a viewer holds that view and it is among the view's last
    // kFrameBinKept frames; null otherwise. Subscribes to nothing, so it never wakes the upstream.
    std::shared_ptr<const Frame> held_frame(const ViewKey& key, uint64_t seq) const;

    BridgeStatus status() const;

private:
    struct View {
        ViewKey key;
        int subscribers = 0;
        std::shared_ptr<const Frame> frame;
        FrameHistory recent;  // frame and those before it, for frame.bin
        std::string failed;  // non-empty: the view cannot be served under the current image
        std::chrono::steady_clock::time_point last;
        double interval = 0;  // smoothed seconds between frames
    };

    void unsubscribe(const std::shared_ptr<View>& view);
    void run();
    // Serves the views until the connection fails, lingers out or the bridge stops.
    void serve();
    // settle: ask until the layout holds still (records that waited in the FIFO are taken one per
    // request); otherwise one probe, for the periodic look that follows a producer coming or going.
    ClientStatus probe(bool settle);
    void set_state(UpstreamState s, const std::string& message);
    void publish(const std::shared_ptr<View>& view, const ClientWindow& w, const ImgNetReplyHeader& hdr,
                 std::vector<U8> payload);
    // Sleeps until `until`, the bridge stops or, with wakeOnViewer, a viewer subscribes.
    void pause_until(std::chrono::steady_clock::time_point until, bool wakeOnViewer);

    const BridgeOptions opts_;
    ClientConnection conn_;  // the upstream thread's alone

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::map<ViewKey, std::shared_ptr<View>> views_;
    int viewers_ = 0;
    BridgeStatus status_;
    std::string reportedDown_;  // the failure last said on stderr, until the server is back
    uint64_t seq_ = 0;
    std::thread thread_;
};
