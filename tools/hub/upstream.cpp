// The device side: one connection per watched device, requests pipelined (the next ones are sent
// before the reply to the last is read, so a device far away keeps its frame rate), every reply
// checked against the shape it was planned under, and frames put together and published.
//
// The server ends itself when it cannot send a reply, so the connection is closed only with no reply
// outstanding (the let-go drains first), except when the device stopped answering altogether.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "client.h"
#include "hub_impl.h"
#include "teskimgnetsrv/eventlog.h"

namespace {

using std::chrono::milliseconds;

// Each tile's window, placeholder or not, stays within the server's limit.
constexpr int64_t kTileSamples = kImgMaxPlaceholderPixels;
// A byte count above this is no reply to a request of ours (12 bytes a sample at most).
constexpr int64_t kMaxReplyBytes = 12 * kTileSamples + static_cast<int64_t>(kImgNetReplyHeaderSize);
constexpr milliseconds kConnectTimeout{3000};
constexpr milliseconds kBackoff{1000};
// A shape that a reply cannot show (one plane of 3h rows against three of h) is caught by a probe now
// and then; it costs one of the server's pauses.
constexpr milliseconds kReprobe{2000};
constexpr size_t kDiscardChunk = 64 * 1024;
// A connection whose replies stopped (a partition, a cable) is kept this long, reading whatever comes,
// so that it carries on when the link is back; the device is shown away meanwhile.
constexpr milliseconds kStallGiveUp{40000};

// Buffers of frames come back here when their last holder lets go, so that the next frame reuses one
// already touched instead of faulting in fresh pages. Only buffers of the size fetched last are kept,
// and only a few: an image that changes size leaves nothing of its old size behind.
struct BufPool {
    std::mutex m;
    size_t size = 0;
    std::vector<std::unique_ptr<std::vector<U8>>> free;
};
constexpr size_t kPoolBuffers = 1;
BufPool& pool() {
    static BufPool* p = new BufPool;  // outlives every frame, whichever thread drops the last one
    return *p;
}

std::shared_ptr<std::vector<U8>> pooled(size_t n) {
    std::unique_ptr<std::vector<U8>> v;
    {
        BufPool& p = pool();
        std::lock_guard<std::mutex> lk(p.m);
        if (p.size != n) {
            p.free.clear();
            p.size = n;
        }
        if (!p.free.empty()) {
            v = std::move(p.free.back());
            p.free.pop_back();
        }
    }
    if (!v) v = std::make_unique<std::vector<U8>>(n);
    return std::shared_ptr<std::vector<U8>>(v.release(), [](std::vector<U8>* b) {
        std::unique_ptr<std::vector<U8>> back(b);
        BufPool& p = pool();
        std::lock_guard<std::mutex> lk(p.m);
        if (b->size() == p.size && p.free.size() < kPoolBuffers) p.free.push_back(std::move(back));
    });
}

}  // namespace

std::vector<ImgNetRequest> hub_fetch_tiles(const HubShape& s) {
    // No tile may begin at the image's edge (the clip leaves it empty: fatal), so the column and row
    // past the edges go with the last tile of each direction; the sizes leave room for them.
    const int64_t w = s.width, h = s.height;
    const int64_t tw = std::min<int64_t>(w, kTileSamples / 2 - 1);
    const int64_t th = std::max<int64_t>(kTileSamples / (tw + 1) - 1, 1);
    std::vector<ImgNetRequest> out;
    for (int64_t y = 0; y < h; y += th) {
        const int64_t dy = std::min(th, h - y) + (y + th >= h ? 1 : 0);
        for (int64_t x = 0; x < w; x += tw) {
            const int64_t dx = std::min(tw, w - x) + (x + tw >= w ? 1 : 0);
            out.push_back(ImgNetRequest{static_cast<I32>(x), static_cast<I32>(y),
                                        static_cast<I32>(std::min<int64_t>(dx, INT32_MAX - x)),
                                        static_cast<I32>(std::min<int64_t>(dy, INT32_MAX - y)), 1, 1});
        }
    }
    return out;
}

namespace {

size_t frame_bytes(const HubShape& s) {
    return static_cast<size_t>(s.planes) * static_cast<size_t>(s.width) * static_cast<size_t>(s.height) *
           static_cast<size_t>(s.bits / 8);
}

bool same_header(const ImgNetReplyHeader& a, const ImgNetReplyHeader& b) {
    return a.bytes == b.bytes && a.x0 == b.x0 && a.y0 == b.y0 && a.dx == b.dx && a.dy == b.dy &&
           a.incrx == b.incrx && a.incry == b.incry;
}

// Where a reply's payload goes.
enum : int { kToProbe = 0, kToFrame = 1, kToTile = 2, kToDiscard = 3 };

}  // namespace

// -- connecting and letting go ---------------------------------------------------------------------

namespace {

// A name that does not resolve within this long makes the device away (the lookup may go on).
constexpr milliseconds kResolveTimeout{3000};

// getaddrinfo into l; numeric only: false when the host is a name (to be looked up off the loop).
bool resolve(const HubEndpoint& ep, bool numericOnly, HubLookup* l) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (numericOnly ? AI_NUMERICHOST : 0);
    addrinfo* res = nullptr;
    const std::string port = std::to_string(ep.port);
    const int rc = getaddrinfo(ep.host.c_str(), port.c_str(), &hints, &res);
    if (numericOnly && rc == EAI_NONAME) return false;
    std::lock_guard<std::mutex> lk(l->m);
    l->rc = rc;
    for (addrinfo* a = rc == 0 ? res : nullptr; a != nullptr; a = a->ai_next) {
        sockaddr_storage ss{};
        std::memcpy(&ss, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof ss));
        l->addrs.emplace_back(ss, a->ai_addrlen);
    }
    if (res != nullptr) freeaddrinfo(res);
    l->done = true;
    return true;
}

int connect_to(const HubLookup& l, std::string* err) {
    if (l.rc != 0) {
        *err = std::string("cannot resolve: ") + gai_strerror(l.rc);
        return -1;
    }
    int fd = -1;
    for (size_t i = 0; i < l.addrs.size() && fd < 0; ++i) {
        const auto& [ss, len] = l.addrs[i];
        fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
            *err = std::string("connect: ") + std::strerror(errno);
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0 && err->empty()) *err = "cannot resolve: no address";
    return fd;
}

// Requests go out at once (each one whole in its segment: the server takes a request in one receive).
// The kernel gives the connection up only after the server would have given up its side (its user
// time-out is 30 s): closed earlier, a connection the server is still sending on makes its send fail
// once the link is back, and the server ends itself.
void tune(int fd) {
    const int on = 1, idle = 5, intvl = 5, cnt = 8;
    const unsigned ut = static_cast<unsigned>(kStallGiveUp.count());
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ut, sizeof ut);
}

void reset_link(HubUpstream* u) {
    if (u->fd >= 0) close(u->fd);
    u->fd = -1;
    u->inflight.clear();
    u->outLen = 0;
    u->hdrGot = 0;
    u->frame.reset();
    u->tilesIn = 0;
    u->known = false;
    u->confirmed = false;
    u->wantOut = false;
    u->stalled = false;
    ++u->gen;
}

}  // namespace

namespace {

// With what the connection carried: replies and frames, over how long; and of a failure that repeats,
// how many times it came since its last line.
void log_down(const HubDev* d, const char* reason, uint64_t repeats = 0) {
    const HubUpstream& u = d->up;
    // A connect that failed carried nothing: the counts and the time are those of the last connection.
    const bool was_up = u.fd >= 0 && (u.state == HubUpState::Up || u.state == HubUpState::Draining);
    const double s = was_up ? std::chrono::duration<double>(HubClock::now() - u.upSince).count() : 0;
    char more[48] = "";
    if (repeats > 0) std::snprintf(more, sizeof more, " repeats=%llu", static_cast<unsigned long long>(repeats));
    evlog_line("upstream device=%s server=%s down reason=%s replies=%llu frames=%llu seconds=%.3f%s",
               d->cfg.name.c_str(), d->server.c_str(), reason, static_cast<unsigned long long>(was_up ? u.replies : 0),
               static_cast<unsigned long long>(was_up ? u.frames : 0), s, more);
}

}  // namespace

void HubCore::Impl::up_fail(HubDev* d, const char* reason) {
    HubUpstream& u = d->up;
    // Watched while away, a device fails every second or so: the log says so once a minute.
    uint64_t repeats = 0;
    if (hub_repeat_fail(&d->failLog, reason, HubClock::now(), &repeats))
        log_down(d, (std::string("\"") + reason + "\"").c_str(), repeats);
    if (!cfg.notice_prog.empty() && !d->saidAway) {
        std::fprintf(stderr, "%s: the image server at %s is away: %s\n", cfg.notice_prog.c_str(), d->server.c_str(),
                     reason);
        d->saidAway = true;
    }
    if (u.fd >= 0) disarm(u.fd);
    reset_link(&u);
    u.state = HubUpState::Backoff;
    u.deadline = HubClock::now() + kBackoff;
    u.reason = reason;
    // Clients of an away device get what the server would give them: a closed connection.
    set_state(d);
    nat_close_all(d, reason);
}

namespace {

void connect_resolved(HubCore::Impl* m, HubDev* d, const HubLookup& l, HubClock::time_point now);

// A connect begins with the address: at once for a numeric one; a name is looked up on a thread of
// its own, so that a DNS server that never answers holds up no other device and no client.
void start_connect(HubCore::Impl* m, HubDev* d, HubClock::time_point now) {
    HubUpstream& u = d->up;
    ++d->attempts;
    auto numeric = std::make_shared<HubLookup>();
    if (resolve(d->cfg.server, true, numeric.get())) {
        connect_resolved(m, d, *numeric, now);
        return;
    }
    if (!u.lookup) {  // one lookup per device at a time: a hung one is waited for again, not repeated
        u.lookup = std::make_shared<HubLookup>();
        std::thread([l = u.lookup, ep = d->cfg.server] { resolve(ep, false, l.get()); }).detach();
    }
    u.state = HubUpState::Resolving;
    u.deadline = now + kResolveTimeout;
}

void connect_resolved(HubCore::Impl* m, HubDev* d, const HubLookup& l, HubClock::time_point now) {
    HubUpstream& u = d->up;
    std::string err;
    u.fd = connect_to(l, &err);
    if (u.fd < 0) {
        u.state = HubUpState::Connecting;  // so that up_fail logs it as a failed attempt
        m->up_fail(d, err.c_str());
        return;
    }
    u.poll.obj = d;
    u.state = HubUpState::Connecting;
    u.deadline = now + kConnectTimeout;
    m->arm(u.fd, &u.poll, false, true);
}

void encode(HubUpstream* u, const ImgNetRequest& r, bool probe, int tile) {
    wire_encode_request(r, std::span<U8, kImgNetRequestSize>(u->outq + u->outLen, kImgNetRequestSize));
    u->outLen += kImgNetRequestSize;
    u->inflight.push_back(HubInFlight{r, probe, u->gen, tile});
}

// Keeps the pipeline full: one request until the server has answered on this connection (a server
// busy with another client may take it long after; an unanswered probe is safe to abandon), then
// cfg.depth.
void fill(HubCore::Impl* m, HubDev* d, HubClock::time_point now) {
    HubUpstream& u = d->up;
    if (u.state != HubUpState::Up || u.stalled) return;
    const size_t depth = u.confirmed ? static_cast<size_t>(m->cfg.depth) : 1;
    if (u.inflight.empty()) u.lastProgress = now;
    // Frames are fetched only as fast as someone takes them: native clients ask as fast as they like,
    // browsers' streams are capped, so a device watched only by browsers is fetched at the cap.
    const bool capped = m->cfg.watch_fps > 0 && d->natives.load() == 0;
    const auto period = std::chrono::duration_cast<HubClock::duration>(std::chrono::duration<double>(
        capped ? 1.0 / m->cfg.watch_fps : 0.0));
    while (u.inflight.size() < depth && u.outLen + kImgNetRequestSize <= sizeof u.outq) {
        if (!u.known || !u.shape.attached || now - u.lastProbe >= kReprobe) {
            // Without an image each probe is a frame: paced as frames are.
            const bool frame = capped && u.known && !u.shape.attached;
            if (frame && now < u.nextCycle) break;
            u.lastProbe = now;
            if (frame) u.nextCycle = std::max(u.nextCycle + period, now - period);
            encode(&u, client_probe_request(), true, -1);
        } else {
            if (u.nextTile >= u.tiles.size()) u.nextTile = 0;
            if (capped && u.nextTile == 0) {
                if (now < u.nextCycle) break;
                u.nextCycle = std::max(u.nextCycle + period, now - period);
            }
            const int t = static_cast<int>(u.nextTile++);
            encode(&u, u.tiles[static_cast<size_t>(t)], false, t);
        }
    }
    while (u.outLen > 0) {
        const ssize_t s = send(u.fd, u.outq, u.outLen, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (s < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            m->up_fail(d, "send failed");
            return;
        }
        std::memmove(u.outq, u.outq + s, u.outLen - static_cast<size_t>(s));
        u.outLen -= static_cast<size_t>(s);
    }
    const bool want = u.outLen > 0;
    if (want != u.wantOut) {
        u.wantOut = want;
        m->arm(u.fd, &u.poll, true, want);
    }
}

}  // namespace

void HubCore::Impl::up_tick(HubDev* d, HubClock::time_point now) {
    HubUpstream& u = d->up;
    const bool want = interest(d) > 0 && !d->removed && !stopping;
    if (want) u.idleSince = now;
    switch (u.state) {
    case HubUpState::Idle:
        if (want) start_connect(this, d, now);
        break;
    case HubUpState::Backoff:
        if (!want && (d->removed || stopping))
            u.state = HubUpState::Idle;
        else if (want && now >= u.deadline)
            start_connect(this, d, now);
        break;
    case HubUpState::Resolving: {
        if (!want && (d->removed || stopping)) {
            u.state = HubUpState::Idle;  // the lookup finishes on its own
            break;
        }
        std::shared_ptr<HubLookup> l = u.lookup;
        bool done;
        {
            std::lock_guard<std::mutex> lk(l->m);
            done = l->done;
        }
        if (done) {
            u.lookup.reset();
            connect_resolved(this, d, *l, now);
        } else if (now >= u.deadline) {
            up_fail(d, "cannot resolve: no answer from the DNS in time");
        }
        break;
    }
    case HubUpState::Connecting:
        if (now >= u.deadline) up_fail(d, "connect timed out");
        if (!want && (d->removed || stopping)) {
            if (u.fd >= 0) disarm(u.fd);
            reset_link(&u);
            u.state = HubUpState::Idle;
        }
        break;
    case HubUpState::Up:
    case HubUpState::Draining:
        if (!u.inflight.empty() && now - u.lastProgress > milliseconds(cfg.timeout_ms)) {
            // Before the server answered at all only a probe is out, safe to abandon; after, the
            // connection is kept a while (see kStallGiveUp) with the device shown away.
            if (!u.confirmed || now - u.lastProgress > kStallGiveUp) {
                up_fail(d, "timed out");
                break;
            }
            if (!u.stalled) {
                u.stalled = true;
                u.reason = "timed out";
                log_down(d, "\"timed out\" kept=1");
                set_state(d);
                nat_close_all(d, "timed out");
            }
        }
        if (want) {
            u.state = HubUpState::Up;
        } else if (u.state == HubUpState::Up &&
                   (d->removed || stopping || now - u.idleSince >= milliseconds(cfg.linger_ms))) {
            u.state = HubUpState::Draining;
        }
        if (u.state == HubUpState::Draining && u.inflight.empty() && u.outLen == 0) {
            log_down(d, "idle");
            disarm(u.fd);
            reset_link(&u);
            u.state = HubUpState::Idle;
            u.reason = "idle";
            set_state(d);
        }
        fill(this, d, now);
        break;
    }
}

// -- replies ---------------------------------------------------------------------------------------

namespace {

// The reply's header is in: decide where its payload goes.
bool begin_payload(HubDev* d, std::string* why) {
    HubUpstream& u = d->up;
    wire_decode_header(std::span<const U8, kImgNetReplyHeaderSize>(u.hdr), &u.rh);
    if (u.inflight.empty()) {
        *why = "reply to no request";
        return false;
    }
    if (u.rh.bytes < static_cast<I32>(kImgNetReplyHeaderSize) || u.rh.bytes > kMaxReplyBytes) {
        *why = "reply of " + std::to_string(u.rh.bytes) + " bytes";
        return false;
    }
    u.need = static_cast<size_t>(u.rh.bytes) - kImgNetReplyHeaderSize;
    u.got = 0;
    const HubInFlight& f = u.inflight.front();
    int to = kToDiscard;
    if (f.probe) {
        to = kToProbe;
    } else if (f.gen == u.gen && u.known) {
        HubAnswer a;
        if (hub_answer(u.shape, f.req, &a) == HubCut::Reply && same_header(a.hdr, u.rh)) {
            to = u.tiles.size() == 1 ? kToFrame : kToTile;
        } else {
            // The image changed under the plan: probe again; the replies planned before are dropped.
            u.known = false;
            ++u.gen;
            u.frame.reset();
        }
    }
    if (to == kToFrame || to == kToTile) {
        if (!u.frame || u.frameGen != u.gen || f.tile == 0) {
            u.frame = pooled(frame_bytes(u.shape));
            u.frameGen = u.gen;
            u.tilesIn = 0;
        }
    }
    u.dst = to == kToFrame ? u.frame->data() : nullptr;
    if (to == kToProbe || to == kToTile) u.scratch.resize(u.need);
    if (to == kToDiscard) u.scratch.resize(std::min(u.need, kDiscardChunk));
    u.hdrGot = kImgNetReplyHeaderSize + static_cast<size_t>(to);  // remembers the destination
    return true;
}

// Rows of one tile into the frame, plane by plane.
void copy_tile(HubUpstream& u, const ImgNetRequest& req) {
    HubAnswer a;
    hub_answer(u.shape, req, &a);
    const size_t bps = static_cast<size_t>(u.shape.bits / 8);
    const size_t fw = static_cast<size_t>(u.shape.width), fh = static_cast<size_t>(u.shape.height);
    const size_t row = static_cast<size_t>(a.win.xcnt) * bps;
    const U8* src = u.scratch.data();
    for (I32 p = 0; p < u.shape.planes; ++p)
        for (I32 j = 0; j < a.win.ycnt; ++j, src += row) {
            const size_t y = static_cast<size_t>(a.win.y0 + j);
            U8* dst = u.frame->data() + static_cast<size_t>(p) * fw * fh * bps + (y * fw + static_cast<size_t>(a.win.x0)) * bps;
            std::memcpy(dst, src, row);
        }
}

}  // namespace

namespace {

// A probe's answer: the shape now. False for a reply no server gives.
bool take_probe(HubCore::Impl* m, HubDev* d, std::string* why) {
    HubUpstream& u = d->up;
    ClientLayout l;
    const ClientStatus st = client_probe_decode(u.rh, u.need, &l);
    if (!st.ok()) {
        *why = st.message;
        return false;
    }
    u.confirmed = true;
    const HubShape s = l.attached ? HubShape{true, l.width, l.height, l.planes, 8 * l.bytes_per_sample} : HubShape{};
    if (!u.known || !(s == u.shape)) {
        if (u.known || s.attached)
            evlog_line("upstream device=%s shape=%s", d->cfg.name.c_str(), client_layout_text(l).c_str());
        u.shape = s;
        u.known = true;
        ++u.gen;
        u.frame.reset();
        u.tiles = s.attached ? hub_fetch_tiles(s) : std::vector<ImgNetRequest>{};
        u.nextTile = 0;
    }
    if (!s.attached) {
        auto f = std::make_shared<HubFrame>();
        f->seq = ++d->nextSeq;
        f->arrived = HubClock::now();
        ++u.frames;
        m->publish(d, std::move(f));
    }
    return true;
}

void take_tile(HubCore::Impl* m, HubDev* d, const HubInFlight& f, int to) {
    HubUpstream& u = d->up;
    if (to == kToTile) copy_tile(u, f.req);
    if (++u.tilesIn < u.tiles.size() || static_cast<size_t>(f.tile) != u.tiles.size() - 1) return;
    auto fr = std::make_shared<HubFrame>();
    fr->seq = ++d->nextSeq;
    fr->attached = true;
    fr->width = u.shape.width;
    fr->height = u.shape.height;
    fr->planes = u.shape.planes;
    fr->bits = u.shape.bits;
    fr->arrived = HubClock::now();
    fr->fetch = ImgNetRequest{0, 0, u.shape.width, u.shape.height, 1, 1};
    fr->samples = std::move(u.frame);
    u.frame.reset();
    u.tilesIn = 0;
    ++u.frames;
    m->publish(d, std::move(fr));
}

}  // namespace

void HubCore::Impl::up_event(HubDev* d, uint32_t events) {
    HubUpstream& u = d->up;
    const auto now = HubClock::now();
    if (u.state == HubUpState::Connecting) {
        int e = 0;
        socklen_t len = sizeof e;
        getsockopt(u.fd, SOL_SOCKET, SO_ERROR, &e, &len);
        if (e != 0) {
            up_fail(d, e == ECONNREFUSED ? "connect refused" : std::strerror(e));
            return;
        }
        if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
        tune(u.fd);
        ++d->connections;
        u.state = HubUpState::Up;
        u.reason = "";
        d->connSeq = d->nextSeq;
        u.upSince = now;
        u.replies = 0;
        u.frames = 0;
        u.lastProbe = now;
        u.wantOut = true;  // armed for the connect; fill sets it right
        if (uint64_t repeats = 0; hub_repeat_end(&d->failLog, &repeats))
            evlog_line("upstream device=%s server=%s up back=1 repeats=%llu", d->cfg.name.c_str(), d->server.c_str(),
                       static_cast<unsigned long long>(repeats));
        else
            evlog_line("upstream device=%s server=%s up", d->cfg.name.c_str(), d->server.c_str());
        if (d->saidAway) {
            std::fprintf(stderr, "%s: the image server at %s is back\n", cfg.notice_prog.c_str(), d->server.c_str());
            d->saidAway = false;
        }
        set_state(d);
        fill(this, d, now);
        return;
    }
    if (u.fd < 0) return;
    if (events & EPOLLIN) {
        for (int rounds = 0; rounds < 64; ++rounds) {
            ssize_t n;
            if (u.hdrGot < kImgNetReplyHeaderSize) {
                n = recv(u.fd, u.hdr + u.hdrGot, kImgNetReplyHeaderSize - u.hdrGot, MSG_DONTWAIT);
            } else {
                const int to = static_cast<int>(u.hdrGot - kImgNetReplyHeaderSize);
                U8* at = u.dst != nullptr ? u.dst + u.got : u.scratch.data() + (to == kToDiscard ? 0 : u.got);
                size_t want = u.need - u.got;
                if (to == kToDiscard) want = std::min(want, u.scratch.size());
                n = want == 0 ? 0 : recv(u.fd, at, want, MSG_DONTWAIT);
                if (want == 0) n = 0;
            }
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                up_fail(d, std::strerror(errno));
                return;
            }
            const bool payload = u.hdrGot >= kImgNetReplyHeaderSize;
            if (n == 0 && !(payload && u.got == u.need)) {
                up_fail(d, "server closed the connection");
                return;
            }
            u.lastProgress = now;
            if (u.stalled) {
                u.stalled = false;
                u.reason = "";
                evlog_line("upstream device=%s server=%s up again", d->cfg.name.c_str(), d->server.c_str());
                d->connSeq = d->nextSeq;
                set_state(d);
            }
            if (!payload) {
                u.hdrGot += static_cast<size_t>(n);
                if (u.hdrGot < kImgNetReplyHeaderSize) continue;
                std::string why;
                if (!begin_payload(d, &why)) {
                    up_fail(d, why.c_str());
                    return;
                }
            } else {
                u.got += static_cast<size_t>(n);
            }
            if (u.got < u.need) continue;
            // A whole reply.
            const int to = static_cast<int>(u.hdrGot - kImgNetReplyHeaderSize);
            const HubInFlight f = u.inflight.front();
            u.inflight.pop_front();
            ++u.replies;
            u.hdrGot = 0;
            if (to == kToProbe) {
                std::string why;
                if (!take_probe(this, d, &why)) {
                    up_fail(d, why.c_str());
                    return;
                }
            } else if (to == kToFrame || to == kToTile) {
                take_tile(this, d, f, to);
            }
            if (u.fd < 0) return;
            fill(this, d, now);
        }
    }
    if (events & EPOLLOUT) fill(this, d, now);
    if ((events & (EPOLLERR | EPOLLHUP)) && u.fd >= 0 && !(events & EPOLLIN)) up_fail(d, "connection lost");
}
