// Hub HTTP benchmark: the real server with a 640 x 480 colour image (the producer helper in this
// process), the real teskimgnet-hub in front of it, and 1, 32, 200 and 1000 MJPEG viewers of the
// whole image at step 1 against one direct native client of the same view at the same pause.
//
//   build/bench/hub_http_bench [--seconds S] [--pause MS] [--viewers 1,32,200,1000] [--quality Q] [--smoke]
//
// Per row: the direct client's replies per second, the viewers' distinct frames per second (minimum
// and median) and the minimum's ratio to the direct rate, the bytes per second all viewers took, the
// hub's CPU (share of one core), resident memory (at the end and its peak), and the JPEG encodes per
// frame the hub made (from /status). It enters private mount and network namespaces first (exit
// status 77 where it cannot). --smoke runs 1 and 32 viewers for a second each and fails when a
// viewer got no frame or the hub encoded more than once per frame.
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "harness.h"
#include "hub_http_client.h"
#include "isolation.h"
#include "producer.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// The hub's HTTP loops on this machine (http_server.cpp: four, fewer below eight cores).
const int kHubLoops = static_cast<int>(std::min(4u, (std::max(1u, std::thread::hardware_concurrency()) + 1) / 2));

struct Options {
    double seconds = 4;
    int pause = 40;
    int quality = 80;
    std::vector<int> viewers{1, 32, 200, 1000};
    bool smoke = false;
};

// "1,32,200" as numbers.
std::vector<int> counts_of(const char* text) {
    std::vector<int> out;
    for (char* end = nullptr;; text = end + 1) {
        out.push_back(static_cast<int>(std::strtol(text, &end, 10)));
        if (*end != ',') return out;
    }
}

// One viewer's stream, parsed as it arrives: part heads are read for Content-Length and X-Frame, the
// JPEG bytes skipped.
struct Viewer {
    int fd = -1;
    std::string head;    // bytes of the HTTP head or of a part's head so far
    bool inHead = true;  // before the HTTP head's end
    size_t skip = 0;     // JPEG bytes (and CRLF) still to skip
    uint64_t lastFrame = 0;
    long frames = 0;     // distinct frames within the timed span
    uint64_t bytes = 0;
    bool failed = false;
};

std::string header_value(const std::string& head, const char* name) {
    const size_t at = head.find(name);
    if (at == std::string::npos) return {};
    const size_t v = at + std::strlen(name);
    return head.substr(v, head.find("\r\n", v) - v);
}

// Feeds n bytes at p into the viewer's parser.
void feed(Viewer* v, const char* p, size_t n, bool counting) {
    while (n > 0) {
        if (v->skip > 0) {
            const size_t k = std::min(v->skip, n);
            v->skip -= k;
            p += k;
            n -= k;
            continue;
        }
        v->head.append(p, n);
        n = 0;
        const size_t end = v->head.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (v->head.size() > 65536) v->failed = true;
            return;
        }
        std::string rest = v->head.substr(end + 4);
        if (v->inHead) {
            if (v->head.compare(0, 12, "HTTP/1.1 200") != 0) v->failed = true;
            v->inHead = false;
        } else {
            const uint64_t frame = std::strtoull(header_value(v->head, "X-Frame: ").c_str(), nullptr, 10);
            if (counting && frame != v->lastFrame) ++v->frames;
            v->lastFrame = frame;
            v->skip = std::strtoull(header_value(v->head, "Content-Length: ").c_str(), nullptr, 10) + 2;
        }
        v->head.clear();
        // What followed the head is body (or the next head): go round again with it.
        const std::string again = std::move(rest);
        if (!again.empty()) {
            feed(v, again.data(), again.size(), counting);
            return;
        }
    }
}

void drive(std::vector<Viewer*> vs, Clock::time_point from, Clock::time_point until, std::atomic<uint64_t>* total) {
    const int ep = epoll_create1(0);
    for (Viewer* v : vs) {
        epoll_event ev{EPOLLIN, {.ptr = v}};
        epoll_ctl(ep, EPOLL_CTL_ADD, v->fd, &ev);
    }
    std::vector<char> buf(1 << 18);
    epoll_event evs[256];
    uint64_t bytes = 0;
    while (Clock::now() < until) {
        const int n = epoll_wait(ep, evs, 256, 50);
        const bool counting = Clock::now() >= from;
        for (int i = 0; i < n; ++i) {
            Viewer* v = static_cast<Viewer*>(evs[i].data.ptr);
            const ssize_t r = recv(v->fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
                v->failed = true;
                epoll_ctl(ep, EPOLL_CTL_DEL, v->fd, nullptr);
                continue;
            }
            if (r < 0) continue;
            if (counting) bytes += static_cast<uint64_t>(r);
            feed(v, buf.data(), static_cast<size_t>(r), counting);
        }
    }
    *total += bytes;
    close(ep);
}

// ---- the reference: the same bytes to the same sockets, nothing else ------------------------------

// A sender that does only what the hub's loops must: every frame time it hands one shared part of
// the hub's size to each of its viewers that has taken the last one (the others get it once they
// have), on as many threads as the hub has loops. Its rate is what this machine can carry.
struct RefSock {
    int fd = -1;
    std::shared_ptr<const std::string> cur, next;
    size_t off = 0;
    bool wantOut = false;
};

void ref_push(int ep, RefSock* s) {
    for (;;) {
        if (!s->cur || s->off == s->cur->size()) {
            if (!s->next) break;
            s->cur = std::move(s->next);
            s->off = 0;
        }
        const ssize_t n = send(s->fd, s->cur->data() + s->off, s->cur->size() - s->off, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        s->off += static_cast<size_t>(n);
    }
    const bool want = s->cur && s->off < s->cur->size();
    if (want != s->wantOut) {
        epoll_event ev{want ? uint32_t{EPOLLIN | EPOLLOUT} : uint32_t{EPOLLIN}, {.ptr = s}};
        epoll_ctl(ep, EPOLL_CTL_MOD, s->fd, &ev);
        s->wantOut = want;
    }
}

void ref_loop(std::vector<RefSock*> socks, size_t jpegBytes, int periodMs, const std::atomic<bool>* stop) {
    const int ep = epoll_create1(0);
    for (RefSock* s : socks) {
        epoll_event ev{EPOLLIN, {.ptr = s}};
        epoll_ctl(ep, EPOLL_CTL_ADD, s->fd, &ev);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=f\r\n\r\n";
        send(s->fd, head.data(), head.size(), MSG_NOSIGNAL);
    }
    const std::string jpeg(jpegBytes, 'j');
    uint64_t frame = 0;
    auto due = Clock::now();
    std::vector<char> sink(4096);
    epoll_event evs[256];
    while (!*stop) {
        if (Clock::now() >= due) {
            auto part = std::make_shared<const std::string>("--f\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                                            std::to_string(jpeg.size()) + "\r\nX-Frame: " +
                                                            std::to_string(++frame) + "\r\n\r\n" + jpeg + "\r\n");
            for (RefSock* s : socks) {
                s->next = part;
                ref_push(ep, s);
            }
            due += Ms(periodMs);
        }
        const auto left = std::chrono::duration_cast<Ms>(due - Clock::now()).count();
        const int n = epoll_wait(ep, evs, 256, static_cast<int>(std::max<long>(0, left)));
        for (int i = 0; i < n; ++i) {
            RefSock* s = static_cast<RefSock*>(evs[i].data.ptr);
            if (evs[i].events & EPOLLIN) recv(s->fd, sink.data(), sink.size(), MSG_DONTWAIT);
            if (evs[i].events & EPOLLOUT) ref_push(ep, s);
        }
    }
    close(ep);
}

struct Row {
    int viewers = 0;
    double min = 0, median = 0, mbps = 0, cpu = 0, srvCpu = 0, encodesPerFrame = 0;
    long rss = 0, hwm = 0;
    int failed = 0;
};

std::string json_field(const std::string& json, const std::string& name) {
    const size_t at = json.find("\"" + name + "\":");
    if (at == std::string::npos) return "0";
    const size_t pos = at + name.size() + 3;
    return json.substr(pos, json.find_first_of(",}", pos) - pos);
}

// n viewers of the stream at port for o.seconds after a second's warm-up; the hub's figures when hub
// is a process (not for the reference, hub -1).
Row run_viewers(int port, pid_t hub, int n, const Options& o, pid_t server = -1) {
    Row row;
    row.viewers = n;
    std::vector<Viewer> vs(static_cast<size_t>(n));
    const std::string req = "GET /stream.mjpg?quality=" + std::to_string(o.quality) +
                            " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    for (Viewer& v : vs) {
        v.fd = hubtest::connect_local(port, static_cast<int>(&v - vs.data()));
        if (v.fd < 0 || !hubtest::send_all(v.fd, req)) v.failed = true;
    }
    const std::string s0 = hub > 0 ? hubtest::get(port, "/status").body : std::string();
    const double cpu0 = hub > 0 ? hubtest::proc_cpu_seconds(hub) : 0;
    const double srv0 = server > 0 ? hubtest::proc_cpu_seconds(server) : 0;
    const auto t0 = Clock::now();
    const auto from = t0 + Ms(1000);
    const auto until = from + Ms(static_cast<long>(o.seconds * 1000));
    const int threads = std::min(n, 16);
    std::vector<std::vector<Viewer*>> parts(static_cast<size_t>(threads));
    for (int i = 0; i < n; ++i)
        if (!vs[static_cast<size_t>(i)].failed) parts[static_cast<size_t>(i % threads)].push_back(&vs[static_cast<size_t>(i)]);
    std::atomic<uint64_t> bytes{0};
    std::vector<std::thread> ts;
    for (auto& p : parts) ts.emplace_back(drive, p, from, until, &bytes);
    for (auto& t : ts) t.join();
    if (hub > 0) {
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        row.cpu = 100.0 * (hubtest::proc_cpu_seconds(hub) - cpu0) / wall;
        if (server > 0) row.srvCpu = 100.0 * (hubtest::proc_cpu_seconds(server) - srv0) / wall;
        const std::string s1 = hubtest::get(port, "/status").body;
        const double frames = std::atof(json_field(s1, "frames").c_str()) - std::atof(json_field(s0, "frames").c_str());
        const double encodes =
            std::atof(json_field(s1, "jpeg_encodes").c_str()) - std::atof(json_field(s0, "jpeg_encodes").c_str());
        row.encodesPerFrame = frames > 0 ? encodes / frames : 0;
        row.rss = hubtest::proc_status_kib(hub, "VmRSS:");
        row.hwm = hubtest::proc_status_kib(hub, "VmHWM:");
    }
    std::vector<double> per;
    for (Viewer& v : vs) {
        per.push_back(static_cast<double>(v.frames) / o.seconds);
        if (v.failed || v.frames == 0) ++row.failed;
        if (v.fd >= 0) close(v.fd);
    }
    std::sort(per.begin(), per.end());
    row.min = per.front();
    row.median = per[per.size() / 2];
    row.mbps = static_cast<double>(bytes) / o.seconds / 1e6;
    return row;
}

// The reference for n viewers: parts of jpegBytes every periodMs on `loops` threads.
Row run_reference(int n, size_t jpegBytes, int periodMs, int loops, const Options& o) {
    const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 4096) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(lfd);
        return {};
    }
    std::atomic<bool> stop{false};
    std::vector<RefSock> socks(static_cast<size_t>(n));
    std::thread sender([&] {
        for (RefSock& s : socks) s.fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        std::vector<std::vector<RefSock*>> parts(static_cast<size_t>(loops));
        for (size_t i = 0; i < socks.size(); ++i) parts[i % parts.size()].push_back(&socks[i]);
        std::vector<std::thread> ts;
        for (auto& p : parts) ts.emplace_back(ref_loop, p, jpegBytes, periodMs, &stop);
        for (auto& t : ts) t.join();
    });
    Row r = run_viewers(ntohs(a.sin_port), -1, n, o);
    stop = true;
    sender.join();
    for (RefSock& s : socks)
        if (s.fd >= 0) close(s.fd);
    close(lfd);
    return r;
}

// One native client of the same view straight from the server: replies per second.
double direct_rate(double seconds) {
    ClientConnection c;
    if (!c.connect("127.0.0.1", kImgNetPort).ok()) return 0;
    ClientReply r;
    const ImgNetRequest whole{0, 0, 640, 480, 1, 1};
    for (int i = 0; i < 5; ++i) c.request(whole, &r);  // the first replies take the record
    long n = 0;
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < Ms(static_cast<long>(seconds * 1000)))
        if (c.request(whole, &r).ok()) ++n;
    c.end();
    return static_cast<double>(n) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke") {
            o.smoke = true;
            o.seconds = 1;
            o.viewers = {1, 32};
        } else if (a == "--seconds" && i + 1 < argc) {
            o.seconds = std::atof(argv[++i]);
        } else if (a == "--pause" && i + 1 < argc) {
            o.pause = std::atoi(argv[++i]);
        } else if (a == "--quality" && i + 1 < argc) {
            o.quality = std::atoi(argv[++i]);
        } else if (a == "--viewers" && i + 1 < argc) {
            o.viewers = counts_of(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: hub_http_bench [--seconds S] [--pause MS] [--viewers N,..] [--quality Q] [--smoke]\n");
            return 2;
        }
    }
    if (!e2e::isolate_or_explain()) return 77;
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);

    e2e::ServerProcess srv;
    if (!srv.start({std::to_string(o.pause)})) {
        std::fprintf(stderr, "hub_http_bench: the server did not come up\n");
        return 1;
    }
    SharedImage img;
    std::string err;
    // RGB: three planes; the default pitch lends each plane's spare sample to the next.
    if (img.create("/hub-http-bench", 2, 640, 480, 641, &err) != 0 || [&] {
            for (int p = 0; p < 3; ++p)
                for (int i = 0; i < 641 * 480; ++i)
                    img.plane(p)[i] = static_cast<U8>((i % 641) * (p + 1) / 3 + (i / 641) * (3 - p) / 2 + ((i * 13) & 15));
            return img.announce(&err);
        }() != 0) {
        std::fprintf(stderr, "hub_http_bench: %s\n", err.c_str());
        return 1;
    }
    const double direct = direct_rate(o.seconds);
    std::printf("hub_http_bench: 640 x 480 RGB at pause %d, whole image at step 1, JPEG quality %d, %g s per row\n",
                o.pause, o.quality, o.seconds);
    std::printf("# direct native client: %.1f replies/s\n", direct);
    std::printf("# ratio: the viewers' minimum against the direct client; ref: the reference sender's minimum with\n"
                "# the same bytes to as many sockets on as many threads, hub/ref the viewers' minimum against it;\n"
                "# cpu%% the hub's and srv%% the server's CPU (share of one core) while the viewers ran\n");
    std::printf("%7s %8s %8s %6s %8s %7s %9s %6s %6s %8s %8s %8s\n", "viewers", "min/s", "median/s", "ratio", "ref/s",
                "hub/ref", "MB/s", "cpu%", "srv%", "rss KiB", "peak KiB", "enc/frm");
    int bad = 0;
    for (int n : o.viewers) {
        e2e::ChildProcess hub;
        if (!hub.start({TESKIMGNET_HUB_BIN, "--http", "127.0.0.1:0", "--listen", "127.0.0.1:2013", "--linger", "300"})) {
            std::fprintf(stderr, "hub_http_bench: the hub did not start\n");
            return 1;
        }
        const auto deadline = Clock::now() + Ms(5000);
        while (hub.out_so_far().find('\n') == std::string::npos && Clock::now() < deadline && hub.running())
            std::this_thread::sleep_for(Ms(10));
        const std::string& line = hub.out_so_far();
        const size_t at = line.find("http://127.0.0.1:");
        if (at == std::string::npos) {
            std::fprintf(stderr, "hub_http_bench: the hub has no HTTP side: %s\n", line.c_str());
            return 1;
        }
        const int port = std::atoi(line.c_str() + at + 17);
        const Row r = run_viewers(port, hub.pid(), n, o, srv.pid());
        const size_t jpeg = hubtest::get(port, "/snapshot.jpg?quality=" + std::to_string(o.quality)).body.size();
        hub.send_signal(SIGTERM);
        hub.wait(Ms(5000));
        // The hub's part of that JPEG carries some 250 bytes of head besides.
        const Row ref = run_reference(n, jpeg + 200, o.pause, kHubLoops, o);
        std::printf("%7d %8.1f %8.1f %6.3f %8.1f %7.3f %9.1f %6.1f %6.1f %8ld %8ld %8.2f%s\n", r.viewers, r.min,
                    r.median, direct > 0 ? r.min / direct : 0, ref.min, ref.min > 0 ? r.min / ref.min : 0, r.mbps, r.cpu,
                    r.srvCpu, r.rss, r.hwm, r.encodesPerFrame, r.failed ? "  (viewers without frames)" : "");
        std::fflush(stdout);
        if (r.failed != 0 || r.encodesPerFrame > 1.1) ++bad;
    }
    img.withdraw();
    if (o.smoke && bad != 0) {
        std::fprintf(stderr, "hub_http_bench: %d rows with viewers left without frames or more than one encode a frame\n",
                     bad);
        return 1;
    }
    return 0;
}
