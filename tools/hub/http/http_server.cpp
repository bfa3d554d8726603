#include "http_server.h"

#include "budget.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <event2/thread.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

namespace {

using Clock = std::chrono::steady_clock;

// Descriptors kept back from max_connections for upstreams, native clients, files and the listener.
constexpr size_t kFdReserve = 256;
// The last connections below max_connections serve only the page, /status and /devices.json.
constexpr size_t kPageReserve = 64;
// A refused connection is read (and the bytes dropped) this long after the refusal went out, so that
// a client still sending its body sees the reply instead of a reset.
constexpr int kLingerMs = 2000;
// How often a stream whose kernel queue is too full to take a new part looks again.
constexpr int kRetryMs = 20;
constexpr size_t kMaxSingleWrite = size_t{16} << 20;

// What SO_SNDBUF may be set to without privilege (net.core.wmem_max), read once.
size_t http_wmem_max() {
    static const size_t v = [] {
        FILE* f = std::fopen("/proc/sys/net/core/wmem_max", "r");
        unsigned long n = 0;
        if (f != nullptr) {
            if (std::fscanf(f, "%lu", &n) != 1) n = 0;
            std::fclose(f);
        }
        return static_cast<size_t>(n);
    }();
    return v;
}

const char* http_reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
    }
}

// IPv6 gets brackets so that the text can be compared with what httpreq_host_name returns. The
// address must be IPv4 or IPv6, as its length is picked from the family.
std::string http_address_text(const sockaddr* sa) {
    char host[NI_MAXHOST];
    const socklen_t len = sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "?";
    return sa->sa_family == AF_INET6 ? "[" + std::string(host) + "]" : std::string(host);
}

// Bytes shared with an evbuffer: the holder lives until libevent has sent (or dropped) them.
struct HttpHeld {
    HttpBody bytes;
};

void http_release(const void*, size_t, void* arg) { delete static_cast<HttpHeld*>(arg); }

// The client a proxy's request is for: the last address of X-Forwarded-For (the one the proxy
// itself added), as peers are shown; empty when there is none.
std::string http_forwarded_for(const HttpRequest& req) {
    const std::string* xff = nullptr;
    for (const auto& [k, v] : req.headers)
        if (k == "x-forwarded-for") xff = &v;  // the last such line is the proxy's
    if (xff == nullptr) return {};
    std::string a = xff->substr(xff->rfind(',') == std::string::npos ? 0 : xff->rfind(',') + 1);
    a.erase(0, a.find_first_not_of(" \t"));
    a.erase(a.find_last_not_of(" \t") + 1);
    in6_addr a6{};
    in_addr a4{};
    if (inet_pton(AF_INET, a.c_str(), &a4) == 1) return a;
    if (inet_pton(AF_INET6, a.c_str(), &a6) == 1) return "[" + a + "]";
    return {};
}

// Bytes in the socket's send queue that TCP has not sent yet; those sent but not acknowledged do
// not count. A failed ioctl reads as 0, so push_part then does not hold back.
size_t http_unsent(int fd) {
    int n = 0;
    return ioctl(fd, SIOCOUTQNSD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

timeval http_tv(int ms) { return timeval{ms / 1000, (ms % 1000) * 1000}; }

}  // namespace

HttpReply http_text_reply(int status, const std::string& text) {
    HttpReply r;
    r.status = status;
    r.headers.emplace_back("Cache-Control", "no-store");
    r.body = HttpBody(std::make_shared<const std::string>(text + "\n"));
    return r;
}

struct HttpServer::Loop {
    HttpServer* srv = nullptr;
    size_t index = 0;
    event_base* base = nullptr;
    event* wake = nullptr;
    // Guards posted and nothing else; conns belongs to the loop's thread.
    std::mutex mutex;
    std::vector<std::function<void()>> posted;
    std::thread thread;
    std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
};

struct HttpServer::Conn {
    enum class St { Head, Busy, Reply, Stream, Closing };
    HttpServer* srv = nullptr;
    Loop* loop = nullptr;
    HttpConn pub;
    bufferevent* bev = nullptr;
    int fd = -1;
    std::string local;  // the address the client reached, as Host may name it
    event* deadline = nullptr;
    event* retry = nullptr;
    St st = St::Head;
    bool keepAlive = false;
    bool dispatched = false;  // a request went to the handler: it hears of the close
    bool eof = false;         // the client sent all it will: answer what came, then close
    bool proxied = false;     // from the trusted proxy: counted by X-Forwarded-For, per request
    std::string addr;         // counted against the per-address limit; empty: not counted
    HttpBody pending;         // a stream's newest part not yet handed to the kernel
    size_t lastPart = 0;      // size of the part last handed over
    size_t sndbuf = 0;        // SO_SNDBUF as a stream set it; 0: the kernel's tuning
    Clock::time_point stalledSince{};
};

HttpServer::HttpServer(HttpServerOptions opts, Handler handler, Closed closed)
    : opts_(std::move(opts)), handler_(std::move(handler)), closed_(std::move(closed)) {
    for (const char* h : {"localhost", "127.0.0.1", "[::1]"}) allowedHosts_.emplace_back(h);
    // Configured names take the same path as Host values, so "Hub.Local:80" is stored as
    // "hub.local". A malformed one becomes empty, which host_allowed never matches.
    for (const std::string& h : opts_.host_names) allowedHosts_.push_back(httpreq_host_name(h));
}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::bind(std::string* err) {
    // Has to run before the first event_base_new: only bases made after it get the locks that let
    // post_to activate an event from another thread.
    static const bool threaded = evthread_use_pthreads() == 0;
    if (!threaded) {
        *err = "libevent has no thread support";
        return false;
    }
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    // Half the cores rounded up, at most 4: 3 cores give 2 loops, 16 give 4.
    const size_t n = opts_.loops > 0 ? static_cast<size_t>(opts_.loops) : std::min<size_t>(4, (hw + 1) / 2);
    for (size_t i = 0; i < n; ++i) {
        auto l = std::make_unique<Loop>();
        l->srv = this;
        l->index = i;
        l->base = event_base_new();
        if (l->base == nullptr) {
            *err = "cannot make an event loop";
            return false;
        }
        l->wake = event_new(l->base, -1, EV_PERSIST, on_wake, l.get());
        loops_.push_back(std::move(l));
    }
    // The socket is bound already (with a backlog that takes bursts, and SO_REUSEADDR only: a second
    // hub on the same port fails instead of sharing it).
    listener_ = evconnlistener_new(loops_[0]->base, on_accept, this, LEV_OPT_CLOSE_ON_FREE, 0, opts_.listen_fd);
    if (listener_ == nullptr) {
        close(opts_.listen_fd);
        *err = "cannot watch the listening socket";
        return false;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(evconnlistener_get_fd(listener_), reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    // Every viewer is a descriptor: take all the process may have.
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    // A limit of 1024 leaves 768 connections; at 512 or less the count is a flat 256. A
    // max_connections of 0 sets no cap of its own.
    const size_t fds = rl.rlim_cur > 2 * kFdReserve ? rl.rlim_cur - kFdReserve : kFdReserve;
    maxConns_ = opts_.max_connections ? std::min(opts_.max_connections, fds) : fds;
    return true;
}

void HttpServer::start() {
    const int n = opts_.workers > 0 ? opts_.workers : (std::thread::hardware_concurrency() >= 8 ? 3 : 2);
    pool_.start(n);
    for (auto& l : loops_) {
        event_base* base = l->base;
        // A loop without connections yet must keep running for the posts to come.
        l->thread = std::thread([base] { event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY); });
    }
}

// Joins the loop and pool threads, so it must not be called from one of them. A second call finds
// loops_ empty and returns, which lets the destructor follow an explicit stop.
void HttpServer::stop() {
    if (loops_.empty()) return;
    // Set before the connections are closed below, so that close_conn posts nothing to loops that
    // no longer run.
    stopping_ = true;
    for (size_t i = 0; i < loops_.size(); ++i) {
        Loop* l = loops_[i].get();
        if (!l->thread.joinable()) continue;
        post_to(i, [l] { event_base_loopbreak(l->base); });
        l->thread.join();
    }
    // A job still running may post to a loop, so the pool must end while the loops and their wake
    // events exist. Such late posts are not run.
    pool_.stop();
    for (auto& l : loops_)
        while (!l->conns.empty()) close_conn(l->conns.begin()->second.get());
    for (event* t : timers_) event_free(t);
    timers_.clear();
    if (listener_ != nullptr) evconnlistener_free(listener_);
    listener_ = nullptr;
    for (auto& l : loops_) {
        if (l->wake != nullptr) event_free(l->wake);
        event_base_free(l->base);
    }
    loops_.clear();
}

// The function is queued before the activation, so the wake-up finds it. Several activations may
// fold into one run of on_wake, which is why run_posted takes the whole queue.
void HttpServer::post_to(size_t loop, std::function<void()> fn) {
    Loop* l = loops_[loop].get();
    {
        std::lock_guard lk(l->mutex);
        l->posted.push_back(std::move(fn));
    }
    event_active(l->wake, EV_READ, 0);
}

void HttpServer::on_wake(int, short, void* arg) {
    Loop* l = static_cast<Loop*>(arg);
    l->srv->run_posted(l);
}

void HttpServer::run_posted(Loop* l) {
    std::vector<std::function<void()>> fns;
    {
        std::lock_guard lk(l->mutex);
        fns.swap(l->posted);
    }
    // Runs unlocked, so a function may itself call post_to on this loop without deadlock; what it
    // posts waits for the next wake-up.
    for (auto& fn : fns) fn();
}

void HttpServer::every(int ms, std::function<void()> fn) {
    // Held by pointer, so the address given to the event stays valid when timerFns_ grows. The
    // function runs on loop 0's thread.
    timerFns_.push_back(std::make_unique<std::function<void()>>(std::move(fn)));
    event* ev = event_new(
        loops_[0]->base, -1, EV_PERSIST, [](int, short, void* a) { (*static_cast<std::function<void()>*>(a))(); },
        timerFns_.back().get());
    const timeval tv = http_tv(ms);
    event_add(ev, &tv);
    timers_.push_back(ev);
}

void HttpServer::on_accept(evconnlistener*, int fd, sockaddr*, int, void* arg) {
    auto* s = static_cast<HttpServer*>(arg);
    // Connections go round the loops; the id names its loop.
    const uint64_t seq = s->nextSeq_++;
    // The id modulo the loop count is again that of seq: with 4 loops, seq 6 gives 6 * 4 + 2 = 26,
    // and 26 % 4 = 2. offer relies on this.
    const uint64_t id = seq * s->loops_.size() + seq % s->loops_.size();
    Loop* l = s->owner(id);
    if (++s->connCount_ >= s->maxConns_ && !s->listenerPaused_) {
        // The backlog holds further connects until a viewer leaves.
        evconnlistener_disable(s->listener_);
        s->listenerPaused_ = true;
    }
    s->post_to(l->index, [s, l, id, fd] { s->accept_conn(l, id, fd); });
}

void HttpServer::accept_conn(Loop* l, uint64_t id, int fd) {
    auto c = std::make_unique<Conn>();
    c->srv = this;
    c->loop = l;
    c->fd = fd;
    c->pub.id_ = id;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
        c->pub.peer_ = http_address_text(reinterpret_cast<sockaddr*>(&ss));
    len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
        c->local = http_address_text(reinterpret_cast<sockaddr*>(&ss));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c->bev = bufferevent_socket_new(l->base, fd, BEV_OPT_CLOSE_ON_FREE);
    if (c->bev == nullptr) {
        close(fd);
        --connCount_;
        return;
    }
    Conn* raw = c.get();
    bufferevent_setcb(c->bev, on_read, on_write, on_event, raw);
    // libevent writes at most 16 KiB a call by default: a 1080p part went out in dozens of writes.
    // A part goes in one write wherever the socket's buffer takes it.
    bufferevent_set_max_single_write(c->bev, kMaxSingleWrite);
    // Never more than one head and a byte in memory: beyond that the head is refused anyway.
    bufferevent_setwatermark(c->bev, EV_READ, 0, opts_.limits.head_bytes + 1);
    const timeval wt = http_tv(opts_.send_timeout_ms);
    bufferevent_set_timeouts(c->bev, nullptr, &wt);
    bufferevent_enable(c->bev, EV_READ | EV_WRITE);
    c->deadline = evtimer_new(l->base, on_deadline, raw);
    l->conns.emplace(id, std::move(c));
    raw->proxied = !opts_.trust_proxy.empty() && raw->pub.peer_ == opts_.trust_proxy;
    if (!raw->proxied) {
        if (!hub_addresses().take(raw->pub.peer_)) {
            // One client holds its share of the connections already: closed unanswered, cheaply.
            if (opts_.log)
                opts_.log("refused http peer=" + raw->pub.peer_ + " why=\"more than " +
                          std::to_string(hub_addresses().limit()) + " connections from this address\"");
            close_conn(raw);
            return;
        }
        raw->addr = raw->pub.peer_;
    }
    arm_deadline(raw, opts_.head_timeout_ms);
}

bool HttpServer::count_address(Conn* c, const HttpRequest& req) {
    if (!c->proxied) return true;
    std::string a = http_forwarded_for(req);
    if (a.empty()) a = opts_.trust_proxy;
    c->pub.peer_ = a;
    if (a == c->addr) return true;
    if (!c->addr.empty()) hub_addresses().give(c->addr);
    c->addr.clear();
    if (!hub_addresses().take(a)) {
        refuse(c, 503, "more than " + std::to_string(hub_addresses().limit()) + " connections from " + a, true);
        return false;
    }
    c->addr = a;
    return true;
}

void HttpServer::arm_deadline(Conn* c, int ms) {
    const timeval tv = http_tv(ms);
    evtimer_add(c->deadline, &tv);
}

void HttpServer::on_deadline(int, short, void* arg) {
    Conn* c = static_cast<Conn*>(arg);
    HttpServer* s = c->srv;
    if (c->st == Conn::St::Head && evbuffer_get_length(bufferevent_get_input(c->bev)) > 0)
        s->refuse(c, 408, "request head not complete within " + std::to_string(s->opts_.head_timeout_ms) + " ms",
                  true);
    else
        s->close_conn(c);  // idle keep-alive, or a refused connection's linger is over
}

void HttpServer::on_read(bufferevent* bev, void* arg) {
    Conn* c = static_cast<Conn*>(arg);
    evbuffer* in = bufferevent_get_input(bev);
    switch (c->st) {
    case Conn::St::Head: c->srv->read_head(c); break;
    case Conn::St::Stream:
    // Input is thrown away so that it never reaches the read cap, which would stop reading and
    // hide the client's EOF.
    case Conn::St::Closing: evbuffer_drain(in, evbuffer_get_length(in)); break;
    case Conn::St::Busy:
    case Conn::St::Reply: break;  // a pipelined request waits for this reply to finish
    }
}

void HttpServer::read_head(Conn* c) {
    evbuffer* in = bufferevent_get_input(c->bev);
    const size_t len = evbuffer_get_length(in);
    if (len == 0) {
        if (c->eof) close_conn(c);  // every request that came before the end is answered
        return;
    }
    const char* data = reinterpret_cast<const char*>(evbuffer_pullup(in, -1));
    HttpRequest req;
    const HttpParse p = httpreq_parse(data, len, opts_.limits, &req);
    if (p.kind == HttpParse::NeedMore) {
        if (c->eof) close_conn(c);  // a head cut short by the end: nothing more will come
        return;
    }
    if (p.kind == HttpParse::Refused) {
        refuse(c, p.status, p.reason, true);
        return;
    }
    evbuffer_drain(in, req.head_bytes);
    evtimer_del(c->deadline);
    dispatch(c, req);
}

bool HttpServer::host_allowed(const HttpRequest& req) const {
    const std::string* host = req.header("host");
    if (host == nullptr) return req.minor == 0;
    const std::string name = httpreq_host_name(*host);
    return !name.empty() && std::find(allowedHosts_.begin(), allowedHosts_.end(), name) != allowedHosts_.end();
}

void HttpServer::dispatch(Conn* c, const HttpRequest& req) {
    c->keepAlive = req.keep_alive();
    if (!count_address(c, req)) return;
    if (req.method != "GET" && req.method != "HEAD") {
        refuse(c, 405, "only GET and HEAD are served", true);
        return;
    }
    const std::string* cl = req.header("content-length");
    const auto lengths = std::count_if(req.headers.begin(), req.headers.end(),
                                       [](const auto& h) { return h.first == "content-length"; });
    if (lengths > 1) {  // which one a proxy before us believed is unknowable: the request is ambiguous
        refuse(c, 400, "more than one Content-Length", true);
        return;
    }
    if (req.header("transfer-encoding") != nullptr || (cl != nullptr && *cl != "0")) {
        refuse(c, 413, "a GET carries no body", true);
        return;
    }
    if (req.header("host") == nullptr && req.minor >= 1) {
        refuse(c, 400, "no Host header", true);
        return;
    }
    // Localhost names, the address the client reached, and the names given: a page of another site
    // that a DNS rebinding points here names its own host and is refused.
    if (!host_allowed(req) && httpreq_host_name(*req.header("host")) != c->local) {
        refuse(c, 421, "this hub does not answer to the host name given (start it with --host-name NAME)", true);
        return;
    }
    c->st = Conn::St::Busy;
    c->dispatched = true;
    c->pub.headOnly_ = req.method == "HEAD";
    c->pub.crowded_ = connCount_ + kPageReserve > maxConns_;
    post([this, pub = c->pub, req] { handler_(pub, req); });
}

void HttpServer::refuse(Conn* c, int status, const std::string& why, bool log) {
    if (log && opts_.log)
        opts_.log("refused http peer=" + c->pub.peer_ + " status=" + std::to_string(status) + " why=\"" + why + "\"");
    HttpReply r = http_text_reply(status, why);
    if (status == 405) r.headers.emplace_back("Allow", "GET, HEAD");
    c->keepAlive = false;
    c->pub.headOnly_ = false;
    send_head(c, r, false, r.body.size);
    add_bytes(c, r.body);
    c->st = Conn::St::Reply;
}

// bodyLen is separate from what is sent, so that a HEAD reply can name the length of the body it
// leaves out. An endless reply has no length, and only the close marks its end. Header names and
// values go out as given and must hold no CR or LF.
void HttpServer::send_head(Conn* c, const HttpReply& r, bool endless, size_t bodyLen) {
    std::string h = "HTTP/1.1 " + std::to_string(r.status) + " " + http_reason(r.status) + "\r\n";
    h += "Content-Type: " + r.type + "\r\n";
    if (!endless) h += "Content-Length: " + std::to_string(bodyLen) + "\r\n";
    h += c->keepAlive && !endless ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    for (const auto& [k, v] : r.headers) h += k + ": " + v + "\r\n";
    h += "\r\n";
    evbuffer_add(bufferevent_get_output(c->bev), h.data(), h.size());
}

void HttpServer::add_bytes(Conn* c, const HttpBody& b) {
    if (b.size == 0) return;
    auto* held = new HttpHeld{b};
    evbuffer_add_reference(bufferevent_get_output(c->bev), b.data, b.size, http_release, held);
}

// The id is looked up only when the function runs on the owning loop, so a connection closed in
// the meantime is skipped silently. Callers need not know whether it still exists.
void HttpServer::on_conn(uint64_t id, const std::function<void(Conn*)>& fn) {
    Loop* l = owner(id);
    post_to(l->index, [l, id, fn] {
        auto it = l->conns.find(id);
        if (it != l->conns.end()) fn(it->second.get());
    });
}

void HttpServer::reply(uint64_t id, const HttpReply& r) {
    on_conn(id, [this, r](Conn* c) {
        if (c->st != Conn::St::Busy) return;
        send_head(c, r, false, r.body.size);
        if (!c->pub.headOnly_) add_bytes(c, r.body);
        c->st = Conn::St::Reply;
    });
}

void HttpServer::start_stream(uint64_t id, const HttpReply& head) {
    on_conn(id, [this, head](Conn* c) {
        if (c->st != Conn::St::Busy) return;
        c->keepAlive = false;
        send_head(c, head, true, 0);
        c->st = Conn::St::Stream;
        c->stalledSince = Clock::now();
        c->retry = evtimer_new(c->loop->base, on_retry, c);
    });
}

void HttpServer::offer(const std::vector<uint64_t>& ids, const HttpBody& part) {
    // One hand-over per loop, not one per viewer.
    std::vector<std::vector<uint64_t>> per(loops_.size());
    for (uint64_t id : ids) per[id % loops_.size()].push_back(id);
    for (size_t i = 0; i < per.size(); ++i) {
        if (per[i].empty()) continue;
        Loop* l = loops_[i].get();
        post_to(i, [this, l, ids = std::move(per[i]), part] {
            for (uint64_t id : ids) {
                auto it = l->conns.find(id);
                if (it == l->conns.end() || it->second->st != Conn::St::Stream) continue;
                // Overwrites a part not yet handed over, so a slow viewer skips parts instead of
                // falling behind. push_part may close the connection, so it is not touched
                // afterwards.
                it->second->pending = part;
                push_part(it->second.get());
            }
        });
    }
}

void HttpServer::end_stream(uint64_t id) {
    on_conn(id, [this](Conn* c) {
        if (c->st != Conn::St::Stream) return;
        c->pending = HttpBody();
        c->st = Conn::St::Reply;
        c->keepAlive = false;
        // With an empty output no write callback will come, so the end is handled here; otherwise
        // on_write does it.
        if (evbuffer_get_length(bufferevent_get_output(c->bev)) == 0) reply_done(c);
    });
}

void HttpServer::push_part(Conn* c) {
    if (c->pending.size == 0 || evbuffer_get_length(bufferevent_get_output(c->bev)) > 0) return;
    // The kernel still holds more than half of the part before: this one waits (and may be replaced
    // by a newer one) rather than queue behind it.
    const size_t unsent = http_unsent(c->fd);
    if (unsent > c->lastPart / 2 && unsent > 0) {
        if (Clock::now() - c->stalledSince > std::chrono::milliseconds(opts_.send_timeout_ms)) {
            close_conn(c);
            return;
        }
        if (!evtimer_pending(c->retry, nullptr)) {
            const timeval tv = http_tv(kRetryMs);
            evtimer_add(c->retry, &tv);
        }
        return;
    }
    c->stalledSince = Clock::now();
    c->lastPart = c->pending.size;
    // The send buffer sized to about one part (the kernel doubles what is set, for its bookkeeping):
    // a part goes in one write, and a slow viewer's queue holds one part, not megabytes of old ones.
    // Beyond what wmem_max allows, the kernel's own tuning stays.
    const size_t want = c->pending.size;
    if (want <= http_wmem_max() && (want > c->sndbuf || want < c->sndbuf / 4)) {
        const int v = static_cast<int>(want);
        if (setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof v) == 0) c->sndbuf = want;
    }
    add_bytes(c, c->pending);
    c->pending = HttpBody();
}

void HttpServer::on_retry(int, short, void* arg) {
    Conn* c = static_cast<Conn*>(arg);
    c->srv->push_part(c);
}

void HttpServer::on_write(bufferevent*, void* arg) {
    Conn* c = static_cast<Conn*>(arg);
    HttpServer* s = c->srv;
    if (c->st == Conn::St::Reply) s->reply_done(c);
    else if (c->st == Conn::St::Stream) s->push_part(c);
}

void HttpServer::reply_done(Conn* c) {
    if (!c->keepAlive && c->eof) {  // the client is done sending: nothing to read for
        close_conn(c);
        return;
    }
    if (!c->keepAlive) {
        // Half-close and read what the client still sends, for a while, so the reply is not lost to a
        // reset caused by unread bytes.
        shutdown(c->fd, SHUT_WR);
        c->st = Conn::St::Closing;
        evbuffer* in = bufferevent_get_input(c->bev);
        evbuffer_drain(in, evbuffer_get_length(in));
        bufferevent_setwatermark(c->bev, EV_READ, 0, 0);
        arm_deadline(c, kLingerMs);
        return;
    }
    c->st = Conn::St::Head;
    arm_deadline(c, opts_.head_timeout_ms);
    read_head(c);  // a pipelined request may be waiting already
}

void HttpServer::on_event(bufferevent*, short what, void* arg) {
    Conn* c = static_cast<Conn*>(arg);
    // The client's FIN after pipelined requests: they are answered in order (a reply under way
    // finishes, the next heads are read from what came), then the connection closes.
    if ((what & BEV_EVENT_EOF) && !(what & (BEV_EVENT_ERROR | BEV_EVENT_TIMEOUT)) &&
        (c->st == Conn::St::Head || c->st == Conn::St::Busy || c->st == Conn::St::Reply)) {
        c->eof = true;
        HttpServer* s = c->srv;
        if (c->st == Conn::St::Head) s->read_head(c);
        else if (c->st == Conn::St::Busy && s->ended_) s->post([s, id = c->pub.id_] { s->ended_(id); });
        return;
    }
    if (what & (BEV_EVENT_EOF | BEV_EVENT_ERROR | BEV_EVENT_TIMEOUT)) c->srv->close_conn(c);
}

void HttpServer::close_conn(Conn* c) {
    const uint64_t id = c->pub.id_;
    Loop* l = c->loop;
    const bool wasBusy = c->dispatched;
    if (c->deadline != nullptr) event_free(c->deadline);
    if (c->retry != nullptr) event_free(c->retry);
    bufferevent_free(c->bev);
    if (!c->addr.empty()) hub_addresses().give(c->addr);
    l->conns.erase(id);
    const bool wasFull = connCount_-- >= maxConns_;
    if (stopping_) return;
    if (wasFull)
        post([this] {
            if (listenerPaused_ && connCount_ < maxConns_) {
                evconnlistener_enable(listener_);
                listenerPaused_ = false;
            }
        });
    if (wasBusy && closed_) post([this, id] { closed_(id); });
}
