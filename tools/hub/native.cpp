// The native front: the unchanged 24-byte protocol on a device's own listen port. Each request gets
// one reply, cut from the first frame newer than the client's last reply (so every client keeps the
// device's frame rate, paced by the server's pause, and a slow one gets the newest frame, not a queue
// of old ones); the reply is shared by every client of a worker asking the same of the same frame.
//
// The loop's thread accepts and hands each client to one of a few worker threads, round robin; a
// worker does everything else for its clients: reading requests, cutting replies, sending them.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hub_impl.h"
#include "teskimgnetsrv/eventlog.h"

namespace {

// Requests a client may send ahead before the hub stops reading from it.
constexpr size_t kMaxQueued = 64;
constexpr unsigned kMaxWorkers = 4;
// A client whose socket takes no byte of its reply this long is closed (as the server's send
// time-out would end the connection); looked for this often.
constexpr auto kSendTimeout = std::chrono::seconds(20);
constexpr auto kSendCheck = std::chrono::milliseconds(500);

// The client's address as the HTTP side shows one ("127.0.0.1", "[::1]"), and its port.
std::string peer_address(const sockaddr_storage& a, std::string* port) {
    char host[INET6_ADDRSTRLEN + 2] = "?";
    char serv[8] = "?";
    getnameinfo(reinterpret_cast<const sockaddr*>(&a), sizeof a, host, sizeof host, serv, sizeof serv,
                NI_NUMERICHOST | NI_NUMERICSERV);
    *port = serv;
    return a.ss_family == AF_INET6 ? "[" + std::string(host) + "]" : std::string(host);
}

void wake_fd(int fd) {
    const uint64_t one = 1;
    if (write(fd, &one, sizeof one) < 0) {
        // A full counter: the worker is awake already.
    }
}

void arm(HubWorker* w, HubClient* c, bool in, bool out) {
    epoll_event ev{};
    ev.events = (in ? EPOLLIN | EPOLLRDHUP : 0u) | (out ? EPOLLOUT : 0u);
    ev.data.ptr = &c->poll;
    if (epoll_ctl(w->ep, EPOLL_CTL_MOD, c->fd, &ev) != 0) epoll_ctl(w->ep, EPOLL_CTL_ADD, c->fd, &ev);
}

// Sends what is left of the client's reply; false when the client is gone.
bool push(HubClient* c) {
    while (c->out && c->outOff < c->out->size()) {
        const ssize_t s = send(c->fd, c->out->data() + c->outOff, c->out->size() - c->outOff, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (s < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        c->outOff += static_cast<size_t>(s);
        c->lastSend = HubClock::now();
    }
    if (c->out && c->outOff == c->out->size()) c->out.reset();
    return true;
}

void close_client(HubClient* c, const char* why) {
    if (c->dead) return;
    c->dead = true;
    HubWorker* w = c->w;
    epoll_ctl(w->ep, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    c->out.reset();
    c->buf = HubReplyBuffer{};
    hub_addresses().give(c->addr);
    HubDev* d = c->dev.get();
    evlog_line("client device=%s peer=%s left replies=%ld why=\"%s\"", d->cfg.name.c_str(), c->peer.c_str(),
               c->replies, why);
    HubWorkerDev& wd = w->devs[d];
    std::erase(wd.clients, c);
    std::erase(wd.waiting, c);
    if (wd.clients.empty()) wd.cuts.clear();  // nobody left to share them with
    d->natives.fetch_sub(1);
    auto it = w->clients.find(c->fd);
    if (it != w->clients.end()) {
        w->graveyard.push_back(std::move(it->second));
        w->clients.erase(it);
    }
}

// The device's newest frame when the client may be answered from it now: one of the current upstream
// connection, newer than the client's last reply.
HubFramePtr frame_for(const HubClient* c) {
    HubDev* d = c->dev.get();
    if (!d->serving.load()) return nullptr;
    HubFramePtr f;
    {
        std::lock_guard<std::mutex> lk(d->mutex);
        if (!d->frames.empty()) f = d->frames.back();
    }
    if (!f || f->seq <= std::max(c->lastSeq, d->connSeq.load())) return nullptr;
    return f;
}

// Answers the client's requests while frames it has not had are there. False when it was closed.
bool answer(HubClient* c) {
    HubDev* d = c->dev.get();
    HubWorkerDev& wd = c->w->devs[d];
    while (!c->out && !c->requests.empty()) {
        // A width of 0 ends the connection in order whatever the image: no frame to wait for.
        if (c->requests.front().dx == 0) {
            close_client(c, "end");
            return false;
        }
        const HubFramePtr f = frame_for(c);
        if (!f) {
            if (!c->waiting) wd.waiting.push_back(c);
            c->waiting = true;
            return true;
        }
        const ImgNetRequest req = c->requests.front();
        const std::array<I32, 6> key{req.x0, req.y0, req.dx, req.dy, req.incrx, req.incry};
        HubReplyPtr reply;
        HubCut cut = HubCut::Reply;
        const char* why = "";
        if (wd.cutsSeq != f->seq) {
            wd.cuts.clear();
            wd.cutsSeq = f->seq;
        }
        if (f->attached) {
            if (auto it = wd.cuts.find(key); it != wd.cuts.end()) {
                reply = it->second;
                hub_reply_sent(&c->buf, reply);
            }
        }
        if (!reply) {
            // Over the memory budget the request waits for room (a later frame), never for memory.
            if (!hub_cut_charged(*f, req, &c->buf, &reply, &why, true, &cut)) {
                if (!c->waiting) wd.waiting.push_back(c);
                c->waiting = true;
                return true;
            }
            if (cut == HubCut::Reply && f->attached) wd.cuts.emplace(key, reply);
        }
        if (cut == HubCut::End) {
            close_client(c, "end");
            return false;
        }
        if (cut == HubCut::Refused) {
            evlog_line("refused device=%s peer=%s why=\"%s\"", d->cfg.name.c_str(), c->peer.c_str(), why);
            close_client(c, "refused");
            return false;
        }
        if (cut == HubCut::NotHeld) {
            if (!c->waiting) wd.waiting.push_back(c);
            c->waiting = true;
            return true;
        }
        c->requests.pop_front();
        c->out = std::move(reply);
        c->outOff = 0;
        c->lastSend = HubClock::now();
        c->lastSeq = f->seq;
        ++c->replies;
        if (!push(c)) {
            close_client(c, "send failed");
            return false;
        }
    }
    return true;
}

void serve(HubClient* c) {
    if (!answer(c)) return;
    if (c->eof && !c->out && c->requests.empty()) {
        close_client(c, "closed");
        return;
    }
    const bool wantOut = c->out != nullptr;
    const bool readOff = c->requests.size() >= kMaxQueued || c->eof;
    if (wantOut != c->wantOut || readOff != c->readOff) {
        c->wantOut = wantOut;
        c->readOff = readOff;
        arm(c->w, c, !readOff, wantOut);
    }
}

void client_event(HubClient* c, uint32_t events) {
    if (events & EPOLLOUT) {
        if (!push(c)) {
            close_client(c, "send failed");
            return;
        }
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        const ssize_t n = recv(c->fd, c->in + c->inLen, sizeof c->in - c->inLen, MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            close_client(c, std::strerror(errno));
            return;
        }
        // The end of the stream is taken where the server takes it: after the requests before it.
        if (n == 0) c->eof = true;
        if (n > 0) {
            // Requests are taken whole however the bytes arrive (the server would end itself on one
            // split across receives).
            c->inLen += static_cast<size_t>(n);
            size_t at = 0;
            for (; c->inLen - at >= kImgNetRequestSize; at += kImgNetRequestSize) {
                ImgNetRequest r;
                wire_decode_request(std::span<const U8, kImgNetRequestSize>(c->in + at, kImgNetRequestSize), &r);
                c->requests.push_back(r);
            }
            std::memmove(c->in, c->in + at, c->inLen - at);
            c->inLen -= at;
        }
    }
    serve(c);
}

// New clients, devices whose clients are to go, and frames for clients that wait.
void worker_wake(HubWorker* w) {
    std::vector<HubWorker::Incoming> in;
    {
        std::lock_guard<std::mutex> lk(w->inbox);
        in.swap(w->incoming);
    }
    for (HubWorker::Incoming& i : in) {
        auto c = std::make_unique<HubClient>();
        c->poll.obj = c.get();
        c->w = w;
        c->dev = i.dev;
        c->epoch = i.epoch;
        c->fd = i.fd;
        c->peer = std::move(i.peer);
        c->addr = std::move(i.addr);
        arm(w, c.get(), true, false);
        c->readOff = false;
        HubWorkerDev& wd = w->devs[i.dev.get()];
        wd.dev = i.dev;
        wd.clients.push_back(c.get());
        w->clients.emplace(i.fd, std::move(c));
    }
    for (auto& [key, wd] : w->devs) {
        if (!wd.dev) continue;
        HubDev* d = wd.dev.get();
        const uint64_t epoch = d->failEpoch.load();
        if (epoch != wd.epochSeen) {
            wd.epochSeen = epoch;
            std::vector<HubClient*> all = wd.clients;
            for (HubClient* c : all)
                if (c->epoch != epoch) close_client(c, "device away");
        }
        if (wd.waiting.empty()) continue;
        std::vector<HubClient*> waiting;
        waiting.swap(wd.waiting);
        for (HubClient* c : waiting) c->waiting = false;
        for (HubClient* c : waiting)
            if (!c->dead) serve(c);
    }
    std::erase_if(w->devs, [](const auto& e) {
        return e.second.clients.empty() && e.second.waiting.empty() && (!e.second.dev || e.second.dev->removed);
    });
}

void worker_run(HubWorker* w) {
    epoll_event evs[256];
    while (!w->m->stopping.load() || !w->clients.empty()) {
        const int n = epoll_wait(w->ep, evs, 256, 100);
        for (int i = 0; i < n; ++i) {
            auto* p = static_cast<HubPoll*>(evs[i].data.ptr);
            if (p->kind == HubPoll::Wake) {
                uint64_t v;
                while (read(w->wakeFd, &v, sizeof v) > 0) {
                }
            } else {
                auto* c = static_cast<HubClient*>(p->obj);
                if (!c->dead) client_event(c, evs[i].events);
            }
        }
        worker_wake(w);
        if (const auto now = HubClock::now(); now - w->lastSendCheck >= kSendCheck) {
            w->lastSendCheck = now;
            std::vector<HubClient*> late;
            for (auto& [fd, c] : w->clients)
                if (c->out && now - c->lastSend > kSendTimeout) late.push_back(c.get());
            for (HubClient* c : late) close_client(c, "send timed out");
        }
        w->graveyard.clear();
        if (w->m->stopping.load()) {
            std::vector<HubClient*> all;
            for (auto& [fd, c] : w->clients) all.push_back(c.get());
            for (HubClient* c : all) close_client(c, "hub stopping");
            w->graveyard.clear();
        }
    }
    // Clients handed over after the last round.
    std::lock_guard<std::mutex> lk(w->inbox);
    for (auto& i : w->incoming) {
        close(i.fd);
        hub_addresses().give(i.addr);
        i.dev->natives.fetch_sub(1);
    }
    w->incoming.clear();
}

}  // namespace

int hub_listen(const HubEndpoint& ep, std::string* err) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string port = std::to_string(ep.port);
    const char* host = ep.host.empty() || ep.host == "*" ? nullptr : ep.host.c_str();
    if (const int r = getaddrinfo(host, port.c_str(), &hints, &res); r != 0) {
        *err = "cannot resolve " + ep.host + ": " + gai_strerror(r);
        return -1;
    }
    int fd = socket(res->ai_family, res->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, res->ai_protocol);
    const int on = 1;
    // A backlog that takes bursts of connects.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, 4096) != 0) {
        *err = "cannot listen on " + hubdev_endpoint_text(ep) + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    return fd;
}

void HubCore::Impl::nat_start_workers() {
    const unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 1u, kMaxWorkers);
    for (unsigned i = 0; i < n; ++i) {
        auto w = std::make_unique<HubWorker>();
        w->m = this;
        w->ep = epoll_create1(EPOLL_CLOEXEC);
        w->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &w->wakePoll;
        epoll_ctl(w->ep, EPOLL_CTL_ADD, w->wakeFd, &ev);
        w->th = std::thread(worker_run, w.get());
        workers.push_back(std::move(w));
    }
}

void HubCore::Impl::nat_stop_workers() {
    nat_wake_all();
    for (auto& w : workers) {
        if (w->th.joinable()) w->th.join();
        close(w->ep);
        close(w->wakeFd);
    }
    workers.clear();
}

void HubCore::Impl::nat_wake_all() {
    for (auto& w : workers) wake_fd(w->wakeFd);
}

void HubCore::Impl::nat_close_all(HubDev* d, const char* /*why*/) {
    d->failEpoch.fetch_add(1);
    nat_wake_all();
}

void HubCore::Impl::nat_accept(HubDev* d) {
    for (;;) {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        const int fd = accept4(d->listenFd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // EAGAIN, or a connection that died before it was taken
        if (stopping || d->removed || workers.empty()) {
            close(fd);
            continue;
        }
        std::string port;
        std::string addr = peer_address(a, &port);
        const std::string peer = addr + ":" + port;
        if (!hub_addresses().take(addr)) {
            evlog_line("refused device=%s peer=%s why=\"more than %zu connections from this address\"",
                       d->cfg.name.c_str(), peer.c_str(), hub_addresses().limit());
            close(fd);
            continue;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        evlog_line("client device=%s peer=%s connected", d->cfg.name.c_str(), peer.c_str());
        d->natives.fetch_add(1);
        HubWorker* w = workers[nextWorker++ % workers.size()].get();
        {
            std::lock_guard<std::mutex> lk(w->inbox);
            w->incoming.push_back(
                HubWorker::Incoming{fd, peer, std::move(addr), d->shared_from_this(), d->failEpoch.load()});
        }
        wake_fd(w->wakeFd);
        // An away device is tried again at once for a new client.
        if (d->up.state == HubUpState::Backoff) d->up.deadline = HubClock::now();
    }
}
