// End-to-end benchmark: the real server (pause 0, a producer attached where the scenario needs one)
// against a minimal reference server in its two forms, "copy" and "wire", over loopback TCP. Short
// runs of the sides alternate for many rounds, since a shared machine moves between speed levels;
// the figures are medians over the rounds and the ratios medians of the ratios within a round.
//
//   build/bench/e2e_bench [--rounds N] [--run-ms MS] [--only TEXT] [--cpus S,R,L] [--calibrate] [--smoke]
//
// It enters private mount and network namespaces first, so the server's fixed port and FIFO are its
// own (exit status 77 where it cannot). Server, references and load generator get CPUs of their own
// when the machine has them; within a round server and references run once on each of their two
// CPUs. --calibrate puts a third "wire" reference in the server's place: the ratios then show the
// benchmark's own error on this machine. --smoke runs every scenario once, briefly, and fails when
// the sides' replies differ.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "isolation.h"
#include "producer.h"
#include "reference_server.h"
#include "core/wire.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int rounds = 60;
    int runMs = 20;
    std::string only;
    std::string cpus;  // "S,R,L": server, references, load generator; empty: picked
    bool calibrate = false;  // a third "wire" reference takes the server's place
    bool smoke = false;      // figures too short to judge
};

// ---- CPUs and processes --------------------------------------------------------------------------

struct Cpus {
    int server = -1, reference = -1, load = -1;  // -1: not pinned
};

Cpus pick_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return {};
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    if (cpus.size() < 3) return {};
    // Leave the first CPU, where interrupts and housekeeping tend to land, when there are spare ones.
    const size_t at = cpus.size() >= 4 ? 1 : 0;
    return Cpus{cpus[at], cpus[at + 1], cpus[at + 2]};
}

void pin(int cpu, pid_t pid = 0) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(pid, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

// In a child: it ends with the benchmark, however the benchmark ends.
void end_with_parent(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
}

void stop_child(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

int connect_to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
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

// The real server, started like the end-to-end tests start it; ready once the FIFO exists and the
// port accepts (the probe connection ends before the first scenario writes a record).
pid_t start_server(int cpu) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        end_with_parent(parent);
        pin(cpu);
        execl(TESKIMGNETSRV_BIN, TESKIMGNETSRV_BIN, "0", static_cast<char*>(nullptr));
        std::perror("exec " TESKIMGNETSRV_BIN);
        _exit(127);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        struct stat st {};
        if (stat(kTeskImgNetCtlPath, &st) == 0) {
            const int fd = connect_to(kImgNetPort);
            if (fd >= 0) {
                close(fd);
                return pid;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop_child(pid);
    return -1;
}

// A reference server of the given form in a child process, listening on an ephemeral port.
pid_t start_reference(const image& img, RefForm form, int cpu, int* port) {
    const int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 1) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("reference socket");
        std::exit(1);
    }
    *port = ntohs(a.sin_port);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        end_with_parent(parent);
        pin(cpu);
        _exit(ref_serve(lfd, img, form) == 0 ? 0 : 1);  // the image is this process's mapping too
    }
    close(lfd);
    return pid;
}

// ---- load generator ------------------------------------------------------------------------------

struct Reply {
    ImgNetReplyHeader hdr{};
    std::vector<U8> payload;
};

// One request and its whole reply. The payload lands in `sink`, grown as needed.
bool round_trip(int fd, const U8 (&req)[kImgNetRequestSize], U8 (&hdrRaw)[kImgNetReplyHeaderSize], std::vector<U8>* sink,
                size_t* bytes) {
    if (send(fd, req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req)) return false;
    if (recv(fd, hdrRaw, sizeof hdrRaw, MSG_WAITALL) != static_cast<ssize_t>(sizeof hdrRaw)) return false;
    ImgNetReplyHeader h;
    wire_decode_header(hdrRaw, &h);
    if (h.bytes < static_cast<I32>(kImgNetReplyHeaderSize)) return false;
    const size_t payload = static_cast<size_t>(h.bytes) - kImgNetReplyHeaderSize;
    if (sink->size() < payload) sink->resize(payload);
    if (payload > 0 && recv(fd, sink->data(), payload, MSG_WAITALL) != static_cast<ssize_t>(payload)) return false;
    *bytes = static_cast<size_t>(h.bytes);
    return true;
}

bool fetch(int fd, const ImgNetRequest& r, Reply* out) {
    U8 req[kImgNetRequestSize];
    wire_encode_request(r, req);
    U8 hdrRaw[kImgNetReplyHeaderSize];
    size_t bytes = 0;
    if (!round_trip(fd, req, hdrRaw, &out->payload, &bytes)) return false;
    wire_decode_header(hdrRaw, &out->hdr);
    out->payload.resize(bytes - kImgNetReplyHeaderSize);
    return true;
}

struct Run {
    double replies = 0;  // per second
    double mbps = 0;     // MB (10^6 bytes) per second, headers included
};

// Asks again and again for runMs; every round trip's time goes into rtts (microseconds).
Run timed_run(int fd, const ImgNetRequest& r, int runMs, std::vector<U8>* sink, std::vector<double>* rtts) {
    U8 req[kImgNetRequestSize];
    wire_encode_request(r, req);
    U8 hdrRaw[kImgNetReplyHeaderSize];
    const auto start = Clock::now();
    const auto end = start + std::chrono::milliseconds(runMs);
    size_t n = 0;
    size_t total = 0;
    auto t = start;
    while (t < end) {
        size_t bytes = 0;
        if (!round_trip(fd, req, hdrRaw, sink, &bytes)) {
            std::fprintf(stderr, "e2e_bench: a round trip failed\n");
            std::exit(1);
        }
        const auto t1 = Clock::now();
        rtts->push_back(std::chrono::duration<double, std::micro>(t1 - t).count());
        t = t1;
        ++n;
        total += bytes;
    }
    const double s = std::chrono::duration<double>(t - start).count();
    return Run{static_cast<double>(n) / s, static_cast<double>(total) / s / 1e6};
}

// ---- scenarios -----------------------------------------------------------------------------------

struct Scenario {
    const char* name;
    bool producer;
    U32 type;
    I32 dx, dy, pitch;  // the producer's image
    ImgNetRequest req;
    bool againstWire;   // the target is the "wire" reference (step-1 windows of an attached image)
    double target;
};

const Scenario kScenarios[] = {
    {"placeholder 64x48 step 2", false, 0, 0, 0, 0, {0, 0, 64, 48, 2, 2}, false, 0.95},
    {"placeholder 1920x1080 step 1", false, 0, 0, 0, 0, {0, 0, 1920, 1080, 1, 1}, false, 1.0},
    {"640x480 3 planes step 1", true, 2, 640, 480, 640, {0, 0, 640, 480, 1, 1}, true, 0.95},
    {"640x480 3 planes step 2", true, 2, 640, 480, 640, {0, 0, 640, 480, 2, 2}, false, 1.0},
    {"1920x1080 grey step 1", true, 0, 1920, 1080, 1920, {0, 0, 1920, 1080, 1, 1}, true, 0.95},
};

enum Side { kServer, kCopy, kWire, kSides };
const char* const kSideName[kSides] = {"server", "copy", "wire"};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t k = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(k, v.size() - 1)];
}

struct Result {
    double replies[kSides]{}, mbps[kSides]{}, rttMedian[kSides]{}, rttP99[kSides]{};
    double vsCopy = 0, vsWire = 0;
};

bool run_scenario(const Scenario& sc, const Options& o, const Cpus& cpus, pid_t server, int index, Result* res) {
    SharedImage img;
    std::string err;
    if (sc.producer) {
        const std::string name = "/tsk-e2e-bench-" + std::to_string(getpid()) + "-" + std::to_string(index);
        if (img.create(name, sc.type, sc.dx, sc.dy, sc.pitch, &err) != 0) {
            std::fprintf(stderr, "e2e_bench: %s\n", err.c_str());
            return false;
        }
        const img_layout_t& l = img.layout();
        for (int p = 0; p < l.planes; ++p) {
            U8* pl = img.plane(p);
            const size_t n = static_cast<size_t>(sc.dy) * sc.pitch * (l.bpp / 8);
            for (size_t i = 0; i < n; ++i) pl[i] = static_cast<U8>(i * 13 + (i >> 11) + p * 71);
        }
        if (img.announce(&err) != 0) {
            std::fprintf(stderr, "e2e_bench: %s\n", err.c_str());
            return false;
        }
    }
    const image desc = sc.producer ? img.descriptor() : imgNull;
    int ports[kSides] = {kImgNetPort, 0, 0};
    const pid_t copyPid = start_reference(desc, RefForm::Copy, cpus.reference, &ports[kCopy]);
    const pid_t wirePid = start_reference(desc, RefForm::Wire, cpus.reference, &ports[kWire]);
    // Calibration: what the benchmark reads between two equal servers is its own error.
    const pid_t stand_in = o.calibrate ? start_reference(desc, RefForm::Wire, cpus.server, &ports[kServer]) : -1;
    if (o.calibrate) server = stand_in;

    int fds[kSides];
    bool ok = true;
    for (int s = 0; s < kSides; ++s) {
        fds[s] = connect_to(ports[s]);
        ok = ok && fds[s] >= 0;
    }
    // The server's first request detaches what a scenario before left and attaches this one's image.
    Reply got[kSides];
    for (int s = 0; ok && s < kSides; ++s)
        for (int i = 0; ok && i < 3; ++i) ok = fetch(fds[s], sc.req, &got[s]);
    if (!ok) {
        std::fprintf(stderr, "e2e_bench: %s: no reply\n", sc.name);
    } else if (std::memcmp(&got[kServer].hdr, &got[kCopy].hdr, sizeof got[0].hdr) != 0 ||
               std::memcmp(&got[kServer].hdr, &got[kWire].hdr, sizeof got[0].hdr) != 0 ||
               (sc.producer && (got[kServer].payload != got[kCopy].payload || got[kServer].payload != got[kWire].payload))) {
        std::fprintf(stderr, "e2e_bench: %s: server and reference replies differ\n", sc.name);
        ok = false;
    }

    std::vector<double> rate[kSides], mb[kSides], rtts[kSides], ratioCopy, ratioWire;
    std::vector<U8> sink;
    for (int round = 0; ok && round < o.rounds; ++round) {
        // Virtual CPUs of a shared machine differ in speed, and the difference moves. Within a round
        // every side runs once on each of the two CPUs, so a side's rate is that of both CPUs alike
        // and the round's ratio compares the sides under the same conditions.
        double sum[kSides]{}, sumMb[kSides]{};
        for (const bool swap : {false, true}) {
            pin(swap ? cpus.reference : cpus.server, server);
            pin(swap ? cpus.server : cpus.reference, copyPid);
            pin(swap ? cpus.server : cpus.reference, wirePid);
            for (int k = 0; k < kSides; ++k) {
                const int s = (round + k + swap) % kSides;  // each side leads in turn
                const Run r = timed_run(fds[s], sc.req, o.runMs, &sink, &rtts[s]);
                sum[s] += r.replies;
                sumMb[s] += r.mbps;
            }
        }
        for (int s = 0; s < kSides; ++s) {
            rate[s].push_back(sum[s] / 2);
            mb[s].push_back(sumMb[s] / 2);
        }
        if (std::getenv("E2E_BENCH_DIST"))
            std::fprintf(stderr, "round %d: server %.0f copy %.0f wire %.0f\n", round, sum[kServer] / 2, sum[kCopy] / 2,
                         sum[kWire] / 2);
        ratioCopy.push_back(sum[kServer] / sum[kCopy]);
        ratioWire.push_back(sum[kServer] / sum[kWire]);
    }
    if (std::getenv("E2E_BENCH_DIST"))
        for (int s = 0; s < kSides; ++s)
            std::fprintf(stderr, "%s: p10 %.0f p25 %.0f p50 %.0f p75 %.0f p90 %.0f p95 %.0f mean %.0f\n", kSideName[s],
                         percentile(rtts[s], .1), percentile(rtts[s], .25), percentile(rtts[s], .5), percentile(rtts[s], .75),
                         percentile(rtts[s], .9), percentile(rtts[s], .95),
                         rtts[s].empty() ? 0 : std::accumulate(rtts[s].begin(), rtts[s].end(), 0.0) / rtts[s].size());
    for (int s = 0; s < kSides; ++s) {
        res->replies[s] = median(rate[s]);
        res->mbps[s] = median(mb[s]);
        res->rttMedian[s] = median(rtts[s]);
        res->rttP99[s] = percentile(rtts[s], 0.99);
        if (fds[s] >= 0) close(fds[s]);
    }
    res->vsCopy = median(ratioCopy);
    res->vsWire = median(ratioWire);
    stop_child(copyPid);
    stop_child(wirePid);
    if (o.calibrate) stop_child(stand_in);
    img.withdraw();
    return ok;
}

void print_result(const Scenario& sc, const Result& r, bool verdict) {
    std::printf("\n%s\n", sc.name);
    std::printf("  %-7s %12s %10s %12s %12s\n", "side", "replies/s", "MB/s", "rtt med us", "rtt p99 us");
    for (int s = 0; s < kSides; ++s) {
        if (r.replies[s] == 0) continue;
        std::printf("  %-7s %12.0f %10.1f %12.1f %12.1f\n", kSideName[s], r.replies[s], r.mbps[s], r.rttMedian[s],
                    r.rttP99[s]);
    }
    const double ratio = sc.againstWire ? r.vsWire : r.vsCopy;
    std::printf("  server/copy %.3f", r.vsCopy);
    if (r.vsWire > 0) std::printf("   server/wire %.3f", r.vsWire);
    if (verdict)
        std::printf("   target: server/%s >= %.2f: %s", sc.againstWire ? "wire" : "copy", sc.target,
                    ratio >= sc.target ? "met" : "MISSED");
    std::printf("\n");
}

bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) {
            o->rounds = std::atoi(argv[++i]);
        } else if (a == "--run-ms" && i + 1 < argc) {
            o->runMs = std::atoi(argv[++i]);
        } else if (a == "--only" && i + 1 < argc) {
            o->only = argv[++i];
        } else if (a == "--cpus" && i + 1 < argc) {
            o->cpus = argv[++i];
        } else if (a == "--calibrate") {
            o->calibrate = true;
        } else if (a == "--smoke") {
            // Every scenario once, briefly: the replies of the three sides are compared, the
            // figures mean nothing.
            o->rounds = 1;
            o->runMs = 5;
            o->smoke = true;
        } else {
            std::fprintf(stderr, "usage: %s [--rounds N] [--run-ms MS] [--only TEXT] [--cpus S,R,L] [--calibrate] [--smoke]\n", argv[0]);
            return false;
        }
    }
    return o->rounds > 0 && o->runMs > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, &o)) return 2;
    if (!e2e::isolate_or_explain()) return 77;  // skipped: the server's port and FIFO are not ours
    Cpus cpus = pick_cpus();
    if (!o.cpus.empty() && std::sscanf(o.cpus.c_str(), "%d,%d,%d", &cpus.server, &cpus.reference, &cpus.load) != 3) {
        std::fprintf(stderr, "e2e_bench: --cpus wants three CPU numbers: server,references,load\n");
        return 2;
    }
    const pid_t server = start_server(cpus.server);
    if (server < 0) {
        std::fprintf(stderr, "e2e_bench: the server did not come up\n");
        return 1;
    }
    pin(cpus.load);
    if (cpus.server >= 0)
        std::printf("CPUs: server %d, references %d, load generator %d\n", cpus.server, cpus.reference, cpus.load);
    else
        std::printf("CPUs: fewer than 3, nothing pinned\n");
    std::printf("%d rounds of %d ms per side, alternated; medians over the rounds\n", o.rounds, o.runMs);
    std::fflush(stdout);

    int failed = 0;
    int index = 0;
    for (const Scenario& sc : kScenarios) {
        if (!o.only.empty() && std::string(sc.name).find(o.only) == std::string::npos) continue;
        Result r;
        if (run_scenario(sc, o, cpus, server, index++, &r))
            print_result(sc, r, !o.smoke);
        else
            ++failed;
        std::fflush(stdout);
    }
    stop_child(server);
    return failed == 0 ? 0 : 1;
}
