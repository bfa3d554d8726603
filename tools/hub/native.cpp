// The native front: the unchanged 24-byte protocol on a device's own listen port. Each request gets
// one reply, cut from the first frame newer than the client's last reply (so every client keeps the
// device's frame rate, paced by the server's pause, and a slow one gets the newest frame, not a queue
// of old ones); the reply is shared by every client asking the same of the same frame.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hub_impl.h"
#include "teskimgnetsrv/eventlog.h"

namespace {

// Requests a client may send ahead before the hub stops reading from it.
constexpr size_t kMaxQueued = 64;

std::string peer_text(const sockaddr_storage& a) {
    char host[INET6_ADDRSTRLEN + 2] = "?";
    char port[8] = "?";
    getnameinfo(reinterpret_cast<const sockaddr*>(&a), sizeof a, host, sizeof host, port, sizeof port,
                NI_NUMERICHOST | NI_NUMERICSERV);
    return std::string(host) + ":" + port;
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
    }
    if (c->out && c->outOff == c->out->size()) c->out.reset();
    return true;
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

void HubCore::Impl::nat_accept(HubDev* d) {
    for (;;) {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        const int fd = accept4(d->listenFd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // EAGAIN, or a connection that died before it was taken
        if (stopping || d->removed) {
            close(fd);
            continue;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto c = std::make_unique<HubClient>();
        c->poll.obj = c.get();
        c->dev = d;
        c->fd = fd;
        c->peer = peer_text(a);
        arm(fd, &c->poll, true, false);
        evlog_line("client device=%s peer=%s connected", d->cfg.name.c_str(), c->peer.c_str());
        d->clients.emplace(fd, std::move(c));
        // An away device is tried again at once for a new client.
        if (d->up.state == HubUpState::Backoff) d->up.deadline = HubClock::now();
        set_state(d);
    }
}

void HubCore::Impl::nat_close(HubClient* c, const char* why) {
    if (c->dead) return;
    c->dead = true;
    disarm(c->fd);
    close(c->fd);
    HubDev* d = c->dev;
    evlog_line("client device=%s peer=%s left replies=%ld why=\"%s\"", d->cfg.name.c_str(), c->peer.c_str(), c->replies, why);
    auto it = d->clients.find(c->fd);
    if (it != d->clients.end()) {
        graveyard.push_back(std::move(it->second));
        d->clients.erase(it);
    }
    set_state(d);
}

void HubCore::Impl::nat_close_all(HubDev* d, const char* why) {
    std::vector<HubClient*> all;
    for (auto& [fd, c] : d->clients) all.push_back(c.get());
    for (HubClient* c : all) nat_close(c, why);
}

namespace {

// Answers the client's requests while frames it has not had are there. False when it was closed.
bool answer(HubCore::Impl* m, HubClient* c) {
    HubDev* d = c->dev;
    while (!c->out && !c->requests.empty()) {
        const HubUpstream& u = d->up;
        const uint64_t after = std::max(c->lastSeq, u.connSeq);
        if (d->frames.empty() || d->frames.back()->seq <= after ||
            (u.state != HubUpState::Up && u.state != HubUpState::Draining)) {
            c->waiting = true;
            return true;
        }
        const HubFramePtr& f = d->frames.back();
        const ImgNetRequest req = c->requests.front();
        const std::array<I32, 6> key{req.x0, req.y0, req.dx, req.dy, req.incrx, req.incry};
        HubReplyPtr reply;
        HubCut cut = HubCut::Reply;
        const char* why = "";
        if (f->attached && d->cutsSeq == f->seq) {
            if (auto it = d->cuts.find(key); it != d->cuts.end()) {
                reply = it->second;
                c->buf.last = reply;
            }
        }
        if (!reply) {
            cut = hub_cut(*f, req, &c->buf, &reply, &why);
            if (cut == HubCut::Reply && f->attached) d->cuts.emplace(key, reply);
        }
        if (cut == HubCut::End) {
            m->nat_close(c, "end");
            return false;
        }
        if (cut == HubCut::Refused) {
            evlog_line("refused device=%s peer=%s why=\"%s\"", d->cfg.name.c_str(), c->peer.c_str(), why);
            m->nat_close(c, "refused");
            return false;
        }
        if (cut == HubCut::NotHeld) {
            c->waiting = true;
            return true;
        }
        c->waiting = false;
        c->requests.pop_front();
        c->out = std::move(reply);
        c->outOff = 0;
        c->lastSeq = f->seq;
        ++c->replies;
        if (!push(c)) {
            m->nat_close(c, "send failed");
            return false;
        }
    }
    return true;
}

bool serve(HubCore::Impl* m, HubClient* c) {
    if (!answer(m, c)) return false;
    if (c->eof && !c->out && c->requests.empty()) {
        m->nat_close(c, "closed");
        return false;
    }
    const bool wantOut = c->out != nullptr;
    const bool readOff = c->requests.size() >= kMaxQueued || c->eof;
    if (wantOut != c->wantOut || readOff != c->readOff) {
        c->wantOut = wantOut;
        c->readOff = readOff;
        m->arm(c->fd, &c->poll, !readOff, wantOut);
    }
    return true;
}

}  // namespace

void HubCore::Impl::nat_event(HubClient* c, uint32_t events) {
    if (events & EPOLLOUT) {
        if (!push(c)) {
            nat_close(c, "send failed");
            return;
        }
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        const ssize_t n = recv(c->fd, c->in + c->inLen, sizeof c->in - c->inLen, MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            nat_close(c, std::strerror(errno));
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
    serve(this, c);
}

void HubCore::Impl::nat_frame(HubDev* d) {
    std::vector<HubClient*> waiting;
    for (auto& [fd, c] : d->clients)
        if (!c->out && !c->requests.empty()) waiting.push_back(c.get());
    for (HubClient* c : waiting)
        if (!c->dead) serve(this, c);
}
