/*
 * One upstream thread polls the image server and hands its replies to many viewer threads through
 * shared views. run() connects while there are viewers and probes the layout, then serve()
 * requests the subscribed views in turn and publish() stores each reply as a new Frame. Viewers
 * subscribe, then sleep on cv_ in wait_layout() or wait_frame() until a state change, a failure or
 * a newer frame answers them. mutex_ guards views, status and counters; conn_ is used outside it,
 * so network calls do not block viewers. Subscriptions must be destroyed before the Bridge, which
 * their destructors call.
 */
#include "bridge.h"

#include <cstdio>
#include <utility>

#include "jpeg.h"

using Clock = std::chrono::steady_clock;

ImgNetRequest ViewKey::request(const ClientLayout& layout) const {
    if (!whole) return ImgNetRequest{x0, y0, dx, dy, incrx, incry};
    return client_whole_request(layout, incrx, incry);
}

ClientStatus plan_view(const ViewKey& key, const ClientLayout& layout, ClientWindow* out) {
    return client_plan_window(layout, key.request(layout), out);
}

Frame::Frame(uint64_t seq, const ClientLayout& layout, const ClientWindow& window, const ImgNetReplyHeader& header,
             std::vector<U8> payload, double fps)
    : seq_(seq), layout_(layout), window_(window), header_(header), payload_(std::move(payload)), fps_(fps) {}

Picture Frame::picture() const {
    return picture_from_planes(payload_.data(), window_.xcnt, window_.ycnt, window_.planes,
                               window_.bytes_per_sample, false);
}

std::shared_ptr<const std::string> Frame::jpeg(int quality, std::string* err) const {
    std::lock_guard lk(mutex_);
    // The lock is held through the encoding, so a second caller for this quality finds the
    // finished string, while a caller for another quality has to wait too. A failed encoding
    // stores nothing, so the next call tries again.
    if (auto it = jpegs_.find(quality); it != jpegs_.end()) return it->second;
    auto out = std::make_shared<std::string>();
    if (!jpeg_encode_planes(payload_.data(), window_.xcnt, window_.ycnt, window_.planes, window_.bytes_per_sample,
                            quality, out.get(), err))
        return nullptr;
    jpegs_[quality] = out;
    return out;
}

const char* upstream_state_name(UpstreamState s) {
    switch (s) {
    case UpstreamState::Idle: return "idle";
    case UpstreamState::Connecting: return "connecting";
    case UpstreamState::Up: return "up";
    case UpstreamState::Down: return "down";
    }
    return "?";
}

Bridge::Bridge(BridgeOptions opts) : opts_(std::move(opts)) {}

Bridge::~Bridge() { stop(); }

// Assigning to a thread that is still joinable terminates the program, so this must not be called
// twice without stop() in between. stop_ is never reset, so a run() started after stop() ends at
// once.
void Bridge::start() { thread_ = std::thread([this] { run(); }); }

void Bridge::stop() {
    {
        std::lock_guard lk(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

Bridge::Subscription::~Subscription() { bridge_->unsubscribe(view_); }

const ViewKey& Bridge::Subscription::key() const { return view_->key; }

std::unique_ptr<Bridge::Subscription> Bridge::subscribe(const ViewKey& key) {
    std::shared_ptr<View> view;
    {
        std::lock_guard lk(mutex_);
        auto& slot = views_[key];
        if (!slot) {
            slot = std::make_shared<View>();
            slot->key = key;
        }
        view = slot;
        ++view->subscribers;
        ++viewers_;
    }
    cv_.notify_all();
    return std::unique_ptr<Subscription>(new Subscription(this, std::move(view)));
}

void Bridge::unsubscribe(const std::shared_ptr<View>& view) {
    {
        std::lock_guard lk(mutex_);
        --viewers_;
        // Erasing lets go of the frame, history and failure, so a later subscriber to the same key
        // starts on a fresh View. The upstream thread may still hold this one in its list for the
        // current pass; its shared_ptr keeps it valid.
        if (--view->subscribers == 0) {
            auto it = views_.find(view->key);
            if (it != views_.end() && it->second == view) views_.erase(it);
        }
    }
    cv_.notify_all();
}

bool Bridge::wait_layout(std::chrono::milliseconds timeout, ClientLayout* out, std::string* why) {
    std::unique_lock lk(mutex_);
    // serve() reports a lost connection as Down without raising attempts, so that alone does not
    // end the wait; run() raises it for a failed attempt.
    const uint64_t attemptsBefore = status_.attempts;
    const bool done = cv_.wait_for(lk, timeout, [&] {
        // A failure of an attempt begun after this call is an answer too: no need to wait it out.
        return stop_ || status_.state == UpstreamState::Up ||
               (status_.state == UpstreamState::Down && status_.attempts > attemptsBefore);
    });
    if (status_.state == UpstreamState::Up && status_.layout_known) {
        *out = status_.layout;
        return true;
    }
    if (stop_)
        *why = "the bridge is shutting down";
    else if (!done || status_.message.empty())
        *why = "no answer from the image server at " + opts_.host + ":" + std::to_string(opts_.port) +
               (status_.message.empty() ? "" : ": " + status_.message);
    else
        *why = status_.message;
    return false;
}

Bridge::WaitResult Bridge::wait_frame(const Subscription& sub, uint64_t after, std::chrono::milliseconds timeout) {
    const View& v = *sub.view_;
    std::unique_lock lk(mutex_);
    // Stop is reported before failure and failure before a frame, so a failed view gives its
    // message even while it holds a newer frame. Numbering starts at 1, so an `after` of 0 accepts
    // the view's first frame.
    cv_.wait_for(lk, timeout, [&] { return stop_ || !v.failed.empty() || (v.frame && v.frame->seq() > after); });
    if (stop_) return {Wait::Stopped, nullptr, {}};
    if (!v.failed.empty()) return {Wait::Failed, nullptr, v.failed};
    if (v.frame && v.frame->seq() > after) return {Wait::Frame, v.frame, {}};
    return {Wait::Timeout, nullptr, {}};
}

uint64_t Bridge::newest_seq(const Subscription& sub) const {
    std::lock_guard lk(mutex_);
    return sub.view_->frame ? sub.view_->frame->seq() : 0;
}

std::shared_ptr<const Frame> Bridge::held_frame(const ViewKey& key, uint64_t seq) const {
    std::lock_guard lk(mutex_);
    auto it = views_.find(key);
    return it == views_.end() ? nullptr : it->second->recent.find(seq);
}

BridgeStatus Bridge::status() const {
    std::lock_guard lk(mutex_);
    BridgeStatus s = status_;
    s.viewers = viewers_;
    return s;
}

void Bridge::set_state(UpstreamState s, const std::string& message) {
    {
        std::lock_guard lk(mutex_);
        // Said once when the server goes (or fails anew in another way) and once when it is back, not at
        // every attempt in between: the console shows when the server went and came.
        if (s == UpstreamState::Down && message != reportedDown_) {
            std::fprintf(stderr, "teskimgnet-web: image server %s:%d: %s\n", opts_.host.c_str(), opts_.port,
                         message.c_str());
            reportedDown_ = message;
        } else if (s == UpstreamState::Up && !reportedDown_.empty()) {
            std::fprintf(stderr, "teskimgnet-web: image server %s:%d is back\n", opts_.host.c_str(), opts_.port);
            reportedDown_.clear();
        }
        status_.state = s;
        status_.message = message;
    }
    cv_.notify_all();
}

void Bridge::pause_until(Clock::time_point until, bool wakeOnViewer) {
    std::unique_lock lk(mutex_);
    cv_.wait_until(lk, until, [&] { return stop_ || (wakeOnViewer && viewers_ > 0); });
}

ClientStatus Bridge::probe(bool settle) {
    ClientLayout layout;
    ClientStatus st = settle ? conn_.probe(&layout) : conn_.probe_once(&layout);
    if (!st.ok()) return st;
    std::lock_guard lk(mutex_);
    const bool changed = !status_.layout_known || !client_same_layout(layout, status_.layout);
    status_.layout = layout;
    status_.layout_known = true;
    // A new layout may make a failed view servable again; run() plans each view afresh.
    if (changed)
        for (auto& [key, view] : views_) view->failed.clear();
    return st;
}

void Bridge::run() {
    for (;;) {
        {
            std::unique_lock lk(mutex_);
            cv_.wait(lk, [&] { return stop_ || viewers_ > 0; });
            if (stop_) break;
        }
        // The last failure message is kept while connecting, so a wait_layout() that times out in
        // this state can still say why. status() has released the mutex before set_state() takes
        // it.
        set_state(UpstreamState::Connecting, status().message);
        ClientStatus st = conn_.connect(opts_.host, opts_.port);
        if (st.ok()) {
            conn_.set_io_timeout(opts_.io_timeout_ms);
            st = probe(true);
        }
        {
            // Counted before set_state() reports Down, so a wait_layout() woken by that sees the
            // higher count and returns the failure.
            std::lock_guard lk(mutex_);
            ++status_.attempts;
            if (st.ok()) ++status_.connections;
        }
        if (!st.ok()) {
            conn_.close();
            set_state(UpstreamState::Down, st.message);
            // With wakeOnViewer false, a viewer arriving during the pause does not cut it short.
            pause_until(Clock::now() + opts_.retry, false);
            continue;
        }
        set_state(UpstreamState::Up, "");
        serve();
    }
    // On stop_ serve() returns with the connection still open, so it is ended here.
    if (conn_.is_open()) conn_.end();
    set_state(UpstreamState::Idle, "");
}

void Bridge::serve() {
    auto lastProbe = Clock::now();
    // Since when no browser has watched (an optional here trips GCC's maybe-uninitialized on armhf).
    bool idle = false;
    Clock::time_point idleSince{};
    ClientReply reply;
    ClientStatus st;
    for (;;) {
        std::vector<std::shared_ptr<View>> views;
        ClientLayout layout;
        {
            std::unique_lock lk(mutex_);
            if (stop_) return;
            for (auto& [key, view] : views_)
                if (view->subscribers > 0 && view->failed.empty()) views.push_back(view);
            layout = status_.layout;
            // The list is also empty when each subscribed view has failed, so the connection then
            // lingers out as if nobody watched. run() reconnects because viewers_ is still above
            // zero, and its probe clears the failures if the layout changed.
            if (views.empty()) {
                // Set on the first empty pass alone, so later passes share one deadline: idle
                // since 10.0 s with a linger of 2000 ms ends the connection at 12.0 s.
                if (!idle) {
                    idle = true;
                    idleSince = Clock::now();
                }
                if (Clock::now() - idleSince >= opts_.linger) {
                    // set_state() locks the same non-recursive mutex, so it must be released
                    // first.
                    lk.unlock();
                    conn_.end();
                    set_state(UpstreamState::Idle, "");
                    return;
                }
                cv_.wait_until(lk, idleSince + opts_.linger, [&] {
                    if (stop_) return true;
                    for (auto& [key, view] : views_)
                        if (view->subscribers > 0 && view->failed.empty()) return true;
                    return false;
                });
                continue;
            }
        }
        idle = false;

        if (Clock::now() - lastProbe >= opts_.reprobe) {
            // After a reply that did not fit, the image may be changing record by record: settle.
            st = probe(lastProbe == Clock::time_point{});
            if (!st.ok()) break;
            lastProbe = Clock::now();
            continue;  // plan every view under the layout just probed
        }
        for (const auto& view : views) {
            const ImgNetRequest req = view->key.request(layout);
            ClientWindow w;
            // plan and check are separate from st, which stays ok: an unservable view is skipped,
            // and a reply that does not fit ends just this pass. A failed request or probe leaves
            // its error in st, which ends the outer loop and closes the connection.
            if (ClientStatus plan = plan_view(view->key, layout, &w); !plan.ok()) {
                {
                    std::lock_guard lk(mutex_);
                    view->failed = plan.message;
                }
                cv_.notify_all();
                continue;
            }
            st = conn_.request(req, &reply);
            if (!st.ok()) break;
            if (ClientStatus check = client_check_reply(layout, req, reply, &w); !check.ok()) {
                // The image changed under the probed layout: probe before the next request.
                lastProbe = Clock::time_point{};
                break;
            }
            publish(view, w, reply.hdr, std::move(reply.payload));
            reply.payload = {};
        }
        if (!st.ok()) break;
    }
    conn_.close();
    set_state(UpstreamState::Down, st.message);
}

void Bridge::publish(const std::shared_ptr<View>& view, const ClientWindow& w, const ImgNetReplyHeader& hdr,
                     std::vector<U8> payload) {
    {
        std::lock_guard lk(mutex_);
        const auto now = Clock::now();
        // The first frame has no interval and reports 0 fps, the second takes dt as it is, and
        // later ones mix it in at one fifth. With an interval of 0.10 s and a dt of 0.20 s the
        // result is 0.08 + 0.04 = 0.12 s, about 8.3 fps.
        if (view->frame) {
            const double dt = std::chrono::duration<double>(now - view->last).count();
            view->interval = view->interval == 0 ? dt : 0.8 * view->interval + 0.2 * dt;
        }
        view->last = now;
        // seq_ is shared by all views and survives reconnects, so a view's numbers rise but may
        // have gaps: two views served in turn get 1, 3, 5 and 2, 4, 6.
        view->frame = std::make_shared<const Frame>(++seq_, status_.layout, w, hdr, std::move(payload),
                                                    view->interval > 0 ? 1.0 / view->interval : 0.0);
        view->recent.add(view->frame);
    }
    cv_.notify_all();
}
