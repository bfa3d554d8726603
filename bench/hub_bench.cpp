// Hub benchmark: the real server with a 640 x 480 grey image (the producer helper in this process)
// and the real teskimgnet-hub in front of it; 1, 10, 100 and 1000 native clients through the hub, all
// of one view or each of its own, against one direct client of the server at the same pause.
//
//   build/bench/hub_bench [--seconds S] [--pauses 40,0] [--clients 1,10,100,1000] [--delay MS] [--smoke]
//
// --delay puts a relay of that round trip (half each way, in this process) between the server and
// both the direct client and the hub: what pipelining gains on a far link.
//
// Per row: the direct client's replies per second, the clients' per-client rate through the hub
// (minimum and median) and its ratio to the direct rate, the hub's CPU (share of one core) and
// resident memory (now and peak), and the number of upstream connections seen during the run. It
// enters private mount and network namespaces first (exit status 77 where it cannot). --smoke runs a
// short pass of small counts and fails when a client got no reply or the hub held other than one
// upstream connection.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/wire.h"
#include "isolation.h"
#include "producer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kHubPort = 2003;
constexpr int kRelayPort = 2012;

struct Options {
    double seconds = 3;
    std::vector<int> pauses{40, 0};
    std::vector<int> clients{1, 10, 100, 1000};
    bool smoke = false;
    int delayMs = 0;  // > 0: the hub and the direct client reach the server through a DelayRelay
};

std::vector<int> int_list(const char* s) {
    std::vector<int> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(std::atoi(item.c_str()));
    return out;
}

void end_with_parent() { prctl(PR_SET_PDEATHSIG, SIGKILL); }

// errPath: where its standard error goes (with the event log on), empty to keep ours.
pid_t spawn(const std::vector<std::string>& argv, const std::string& errPath = {}) {
    const pid_t pid = fork();
    if (pid == 0) {
        end_with_parent();
        std::vector<char*> a;
        for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
        if (!errPath.empty()) {
            const int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(e, STDERR_FILENO);
            setenv("TESKIMGNET_LOG", "1", 1);
        }
        execv(a[0], a.data());
        _exit(127);
    }
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
}

// Each client from an address of its own in 127.3.0.0/16: the hub limits connections per address.
int connect_to(int port) {
    static std::atomic<unsigned> n{0};
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    const unsigned k = n++;
    from.sin_addr.s_addr = htonl((127u << 24) | (3u << 16) | ((k / 250) << 8) | (1 + k % 250));
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool wait_port(int port) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        const int fd = connect_to(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// ---- load generator --------------------------------------------------------------------------------

// One client: a request out, its whole reply in, again; replies counted within the timed span.
struct Conn {
    int fd = -1;
    U8 req[kImgNetRequestSize];
    U8 hdr[kImgNetReplyHeaderSize];
    size_t hdrGot = 0;
    size_t need = 0, got = 0;
    long replies = 0;
    bool failed = false;
};

bool send_req(Conn* c) { return send(c->fd, c->req, sizeof c->req, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof c->req); }

// Drives the connections until `until`; counts only replies that end after `from`.
void drive(std::vector<Conn*> conns, Clock::time_point from, Clock::time_point until) {
    const int ep = epoll_create1(0);
    for (Conn* c : conns) {
        epoll_event ev{EPOLLIN, {.ptr = c}};
        epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
        c->failed = !send_req(c);
    }
    std::vector<U8> sink(1 << 20);
    epoll_event evs[256];
    while (Clock::now() < until) {
        const int n = epoll_wait(ep, evs, 256, 50);
        for (int i = 0; i < n; ++i) {
            Conn* c = static_cast<Conn*>(evs[i].data.ptr);
            for (;;) {
                ssize_t r;
                if (c->hdrGot < sizeof c->hdr) {
                    r = recv(c->fd, c->hdr + c->hdrGot, sizeof c->hdr - c->hdrGot, MSG_DONTWAIT);
                    if (r > 0 && (c->hdrGot += static_cast<size_t>(r)) == sizeof c->hdr) {
                        ImgNetReplyHeader h;
                        wire_decode_header(std::span<const U8, kImgNetReplyHeaderSize>(c->hdr), &h);
                        c->need = static_cast<size_t>(h.bytes) - kImgNetReplyHeaderSize;
                        c->got = 0;
                    }
                } else {
                    r = recv(c->fd, sink.data(), std::min(sink.size(), c->need - c->got), MSG_DONTWAIT);
                    if (r > 0) c->got += static_cast<size_t>(r);
                }
                if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
                    c->failed = true;
                    epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
                    break;
                }
                if (r < 0) break;
                if (c->hdrGot == sizeof c->hdr && c->got == c->need) {
                    if (Clock::now() >= from) ++c->replies;
                    c->hdrGot = 0;
                    if (!send_req(c)) c->failed = true;
                }
            }
        }
    }
    close(ep);
}

struct Rates {
    double min = 0, median = 0, total = 0;
    int failed = 0;
};

// n clients of port, client i asking views(i), for `seconds` after a warm-up; several threads.
Rates run_clients(int port, int n, const std::function<ImgNetRequest(int)>& views, double seconds) {
    std::vector<Conn> conns(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        conns[i].fd = connect_to(port);
        wire_encode_request(views(i), std::span<U8, kImgNetRequestSize>(conns[i].req));
    }
    const int threads = std::min(n, 8);
    std::vector<std::vector<Conn*>> parts(static_cast<size_t>(threads));
    for (int i = 0; i < n; ++i)
        if (conns[i].fd >= 0) parts[i % threads].push_back(&conns[i]);
    const auto from = Clock::now() + std::chrono::milliseconds(500);
    const auto until = from + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    std::vector<std::thread> ts;
    for (auto& p : parts) ts.emplace_back(drive, p, from, until);
    for (auto& t : ts) t.join();
    Rates r;
    std::vector<double> per;
    for (Conn& c : conns) {
        per.push_back(static_cast<double>(c.replies) / seconds);
        if (c.fd < 0 || c.failed || c.replies == 0) ++r.failed;
        if (c.fd >= 0) close(c.fd);
    }
    std::sort(per.begin(), per.end());
    r.min = per.front();
    r.median = per[per.size() / 2];
    for (double v : per) r.total += v;
    return r;
}

// ---- the hub's process -------------------------------------------------------------------------------

double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t p = s.rfind(')');
    if (p == std::string::npos) return 0;
    std::istringstream f(s.substr(p + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) f >> skip;  // fields 3..13
    long ut = 0, st = 0;
    f >> ut >> st;
    return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long status_kib(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

// Established connections to the server's port in this network namespace (only the hub's while it
// runs: the direct client has ended by then).
int upstream_connections() {
    int n = 0;
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string sl, local, remote, st;
            f >> sl >> local >> remote >> st;
            if (st == "01" && remote.size() > 4 && remote.substr(remote.size() - 4) == "07D2") ++n;
        }
    }
    return n;
}

// The upstream's replies per second from the hub's log line of its connection's end.
double upstream_rate(const std::string& logPath) {
    std::ifstream in(logPath);
    std::string line;
    double rate = 0;
    while (std::getline(in, line)) {
        const size_t r = line.find(" replies="), sec = line.find(" seconds=");
        if (line.rfind("upstream ", 0) != 0 || r == std::string::npos || sec == std::string::npos) continue;
        const double secs = std::atof(line.c_str() + sec + 9);
        if (secs > 0) rate = std::max(rate, std::atof(line.c_str() + r + 9) / secs);
    }
    return rate;
}

// ---- a link of some delay ----------------------------------------------------------------------------

// Relays every connection accepted on port `listen` to the server's port, each direction delayed by
// half of delayMs: a device that far away, without a netem of the kernel's.
class DelayRelay {
public:
    DelayRelay(int listen, int delayMs) : half_(std::chrono::microseconds(delayMs * 500)) {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(listen));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 16) != 0) std::exit(1);
        std::thread([this] {
            for (;;) {
                const int c = accept(lfd_, nullptr, nullptr);
                if (c < 0) return;
                const int s = connect_to(kImgNetPort);
                if (s < 0) {
                    close(c);
                    continue;
                }
                pipe(c, s);
                pipe(s, c);
            }
        }).detach();
    }

private:
    struct Chunk {
        Clock::time_point due;
        std::vector<U8> bytes;
    };
    struct Queue {
        std::mutex m;
        std::condition_variable cv;
        std::deque<Chunk> q;
        bool end = false;
    };
    // One direction: a reader stamps what it reads, a writer sends it when it is due.
    void pipe(int from, int to) {
        auto q = std::make_shared<Queue>();
        std::thread([q, from, this] {
            std::vector<U8> buf(1 << 16);
            for (;;) {
                const ssize_t n = recv(from, buf.data(), buf.size(), 0);
                std::lock_guard<std::mutex> lk(q->m);
                if (n <= 0) {
                    q->end = true;
                    q->cv.notify_all();
                    return;
                }
                q->q.push_back(Chunk{Clock::now() + half_, std::vector<U8>(buf.begin(), buf.begin() + n)});
                q->cv.notify_all();
            }
        }).detach();
        std::thread([q, to] {
            for (;;) {
                std::unique_lock<std::mutex> lk(q->m);
                q->cv.wait(lk, [&] { return !q->q.empty() || q->end; });
                if (q->q.empty()) {
                    shutdown(to, SHUT_WR);
                    return;
                }
                Chunk c = std::move(q->q.front());
                q->q.pop_front();
                lk.unlock();
                std::this_thread::sleep_until(c.due);
                if (send(to, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL) < 0) return;
            }
        }).detach();
    }

    int lfd_ = -1;
    std::chrono::microseconds half_;
};

// ---- scenarios ------------------------------------------------------------------------------------

ImgNetRequest one_view(int) { return {0, 0, 640, 480, 2, 2}; }
// Distinct windows of the same size: every client's reply is cut on its own.
ImgNetRequest own_view(int i) { return {i % 64, (i / 64) % 48, 576, 432, 2, 2}; }

struct Row {
    int pause, clients;
    const char* views;
    double direct;
    Rates hub;
    double cpu;
    long rss, hwm;
    int upstreams;
    double upRate;
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke") {
            o.smoke = true;
            o.seconds = 1;
            o.clients = {1, 10, 100};
        } else if (a == "--seconds" && i + 1 < argc) {
            o.seconds = std::atof(argv[++i]);
        } else if (a == "--pauses" && i + 1 < argc) {
            o.pauses = int_list(argv[++i]);
        } else if (a == "--delay" && i + 1 < argc) {
            o.delayMs = std::atoi(argv[++i]);
        } else if (a == "--clients" && i + 1 < argc) {
            o.clients = int_list(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: hub_bench [--seconds S] [--pauses P,..] [--clients N,..] [--delay MS] [--smoke]\n");
            return 2;
        }
    }
    if (o.smoke) o.pauses = {40};
    if (!e2e::isolate_or_explain()) return 77;
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);

    SharedImage img;
    std::string err;
    if (img.create("/hub-bench", 0, 640, 480, 640, &err) != 0) {
        std::fprintf(stderr, "hub_bench: %s\n", err.c_str());
        return 1;
    }
    for (int i = 0; i < 640 * 480; ++i) img.plane(0)[i] = static_cast<U8>(i * 7 + i / 640);

    std::printf("hub_bench: 640 x 480 grey, %g s per row; views at step 2 (76800 samples a reply)%s\n", o.seconds,
                o.delayMs > 0 ? (", the server behind a relay of " + std::to_string(o.delayMs) + " ms round trip").c_str() : "");
    std::printf("%5s %6s %-8s %9s %9s %9s %6s %6s %8s %8s %4s %9s %6s\n", "pause", "client", "views", "direct/s",
                "min/s", "median/s", "ratio", "cpu%", "rss KiB", "peak KiB", "up", "upstr/s", "uratio");
    std::vector<Row> rows;
    int bad = 0;
    for (int pause : o.pauses) {
        const pid_t srv = spawn({TESKIMGNETSRV_BIN, std::to_string(pause)});
        struct stat st {};
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (stat(kTeskImgNetCtlPath, &st) != 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!wait_port(kImgNetPort) || img.announce(&err) != 0) {
            std::fprintf(stderr, "hub_bench: the server did not come up: %s\n", err.c_str());
            stop(srv);
            return 1;
        }
        // One direct client, as the server serves it alone (the first replies take the record).
        std::unique_ptr<DelayRelay> relay;
        if (o.delayMs > 0) relay = std::make_unique<DelayRelay>(kRelayPort, o.delayMs);
        const int serverPort = o.delayMs > 0 ? kRelayPort : kImgNetPort;
        const double direct = run_clients(serverPort, 1, one_view, o.seconds).median;
        const double directWhole = run_clients(serverPort, 1, [](int) { return ImgNetRequest{0, 0, 641, 481, 1, 1}; },
                                               o.seconds).median;
        std::printf("# pause %d: direct client %.1f replies/s at step 2, %.1f/s for the hub's own fetch (whole image, "
                    "step 1)\n", pause, direct, directWhole);
        for (const char* views : {"one", "distinct"}) {
            for (int n : o.clients) {
                const std::string log = "/tmp/hub_bench_" + std::to_string(getpid()) + ".log";
                const pid_t hub = spawn({TESKIMGNET_HUB_BIN, "--http", "none", "--linger", "300", "--server",
                                         "127.0.0.1:" + std::to_string(serverPort)}, log);
                if (!wait_port(kHubPort)) {
                    std::fprintf(stderr, "hub_bench: the hub did not come up\n");
                    stop(hub);
                    stop(srv);
                    return 1;
                }
                const double cpu0 = cpu_seconds(hub);
                const auto t0 = Clock::now();
                std::atomic<int> maxUp{0}, minUp{99};
                std::atomic<bool> done{false};
                std::thread watch([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    while (!done) {
                        const int u = upstream_connections();
                        maxUp = std::max(maxUp.load(), u);
                        minUp = std::min(minUp.load(), u);
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    }
                });
                Row r{pause, n, views, direct, {}, 0, 0, 0, 0, 0};
                r.hub = run_clients(kHubPort, n, std::string(views) == "one" ? one_view : own_view, o.seconds);
                done = true;
                watch.join();
                const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
                r.cpu = 100.0 * (cpu_seconds(hub) - cpu0) / wall;
                r.rss = status_kib(hub, "VmRSS:");
                r.hwm = status_kib(hub, "VmHWM:");
                r.upstreams = maxUp == minUp ? maxUp.load() : -maxUp.load();
                stop(hub);
                // Includes the warm-up and the linger, so it is a little below the rate while served.
                r.upRate = upstream_rate(log);
                unlink(log.c_str());
                std::printf("%5d %6d %-8s %9.1f %9.1f %9.1f %6.3f %6.1f %8ld %8ld %4d %9.1f %6.3f%s\n", r.pause,
                            r.clients, r.views, r.direct, r.hub.min, r.hub.median, r.hub.min / r.direct, r.cpu, r.rss,
                            r.hwm, r.upstreams, r.upRate, r.upRate / directWhole,
                            r.hub.failed ? "  (clients without reply)" : "");
                std::fflush(stdout);
                if (r.hub.failed != 0 || r.upstreams != 1) ++bad;
                rows.push_back(r);
            }
        }
        img.withdraw();
        stop(srv);
        // The next server creates its own FIFO; the image is announced to it again.
        if (img.create("/hub-bench", 0, 640, 480, 640, &err) != 0) return 1;
        for (int i = 0; i < 640 * 480; ++i) img.plane(0)[i] = static_cast<U8>(i * 7 + i / 640);
    }
    if (o.smoke && bad != 0) {
        std::fprintf(stderr, "hub_bench: %d rows with clients left without reply or not one upstream\n", bad);
        return 1;
    }
    return 0;
}
