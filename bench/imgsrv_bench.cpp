// Placeholder drawing and the sampling of windows, each beside a memcpy of the same byte count, and
// whole replies through the connection loop, in bytes per second.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "producer.h"
#include "core/procfs.h"
#include "teskimgnetsrv/broker.h"
#include "teskimgnetsrv/imgsrv.h"
#include "core/placeholder.h"
#include "core/sample.h"
#include "core/window.h"
#include "core/wire.h"

namespace {

// A memcpy of the same byte count as the case before it: what moving those bytes costs at best.
void BM_Memcpy(benchmark::State& state, size_t bytes) {
    std::vector<U8> src(bytes, 7);
    std::vector<U8> dst(bytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_Placeholder(benchmark::State& state, I32 w, I32 h) {
    std::vector<U8> buf(static_cast<size_t>(w) * h);
    image img{buf.data(), 0, w, h, w, nullptr, nullptr};
    I32 nr = 0;
    for (auto _ : state) {
        img_print_unconnected(&img, nr++);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * w * h);
}

// An image in plain memory, its planes placed as the server places them in a shared object.
struct HeapImage {
    std::vector<U8> bytes;
    image img{};
    I32 planes = 0;
    I32 bps = 0;

    HeapImage(U32 type, I32 dx, I32 dy, I32 pitch) {
        img_layout_t l{};
        if (img_layout(type, dx, dy, pitch, &l) != IMG_LAYOUT_OK) std::abort();
        bytes.resize(static_cast<size_t>(l.bytes));
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<U8>(i * 131 + (i >> 9));
        U8* base = bytes.data();
        img = image{base, type, dx, dy, pitch, l.offset[1] >= 0 ? base + l.offset[1] : nullptr,
                    l.offset[2] >= 0 ? base + l.offset[2] : nullptr};
        planes = l.planes;
        bps = l.bpp / 8;
    }
};

// The payload of a reply of the whole image at `step` in both directions.
size_t sampled_bytes(const HeapImage* src, I32 step) {
    return static_cast<size_t>(img_reply_bytes(src->img.dx / step, src->img.dy / step, src->planes, 8 * src->bps)) -
           kImgNetReplyHeaderSize;
}

// The whole image at step `step` in both directions, sampled into a reply buffer.
void BM_Sample(benchmark::State& state, const HeapImage* src, I32 step) {
    const ImgWindow w{0, 0, step, step, src->img.dx / step, src->img.dy / step};
    std::vector<U8> out(sampled_bytes(src, step));
    for (auto _ : state) {
        img_sample_planes(src->img, src->planes, src->bps, w, out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

void register_drawing_and_sampling() {
    for (const auto& [w, h] : {std::pair{32, 24}, std::pair{640, 480}, std::pair{1920, 1080}}) {
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        benchmark::RegisterBenchmark(("placeholder/" + size).c_str(), BM_Placeholder, w, h);
        benchmark::RegisterBenchmark(("placeholder/" + size + "/memcpy").c_str(), BM_Memcpy,
                                     static_cast<size_t>(w) * h);
    }
    struct Case {
        const char* name;
        U32 type;
        I32 dx, dy, pitch;
    };
    // Kept for the whole run: the benchmarks read them.
    static const HeapImage rgb(2, 640, 480, 641);       // 8-bit, three planes
    static const HeapImage grey16(9, 1280, 960, 1280);  // 16-bit, one plane
    for (const auto& [name, src] : {std::pair{"8bit-640x480x3", &rgb}, std::pair{"16bit-1280x960", &grey16}}) {
        for (const I32 step : {1, 2, 4}) {
            const std::string n = std::string("sample/") + name + "/step" + std::to_string(step);
            benchmark::RegisterBenchmark(n.c_str(), BM_Sample, src, step);
            benchmark::RegisterBenchmark((n + "/memcpy").c_str(), BM_Memcpy, sampled_bytes(src, step));
        }
    }
}

// One connection serving `requests` equal windows; the client thread drains the replies.
void serve_connection(ImgNetSrvCfg* cfg, const ImgNetRequest& req, int requests, size_t* replyBytes) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
    std::thread client([&] {
        U8 raw[kImgNetRequestSize];
        wire_encode_request(req, raw);
        std::vector<U8> sink(1 << 20);
        size_t total = 0;
        for (int i = 0; i < requests; ++i) {
            if (send(sv[1], raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) std::abort();
            U8 hdrRaw[kImgNetReplyHeaderSize];
            if (recv(sv[1], hdrRaw, sizeof hdrRaw, MSG_WAITALL) != static_cast<ssize_t>(sizeof hdrRaw)) std::abort();
            ImgNetReplyHeader hdr;
            wire_decode_header(hdrRaw, &hdr);
            size_t left = static_cast<size_t>(hdr.bytes) - kImgNetReplyHeaderSize;
            total += hdr.bytes;
            while (left > 0) {
                const ssize_t n = recv(sv[1], sink.data(), std::min(left, sink.size()), 0);
                if (n <= 0) std::abort();
                left -= static_cast<size_t>(n);
            }
        }
        shutdown(sv[1], SHUT_WR);
        *replyBytes = total;
    });
    if (imgsrv_teskimgnetclient(sv[0], cfg) != 0) std::abort();
    client.join();
    close(sv[0]);
    close(sv[1]);
}

// Whole replies of a 1280 x 960 three-plane producer image, attached the way the FIFO poll attaches
// it: at step 1 straight from the mapping, otherwise sampled into the reply buffer.
void BM_Replies(benchmark::State& state) {
    const I32 step = static_cast<I32>(state.range(0));
    SharedImage img;
    std::string err;
    const std::string name = "/tsk-bench-" + std::to_string(getpid());
    if (img.create(name, 2, 1280, 960, 1281, &err) != 0) {
        state.SkipWithError(err.c_str());
        return;
    }
    for (int p = 0; p < 3; ++p) std::memset(img.plane(p), 40 * (p + 1), 1281 * 960);
    int fifo[2];
    if (pipe2(fifo, O_NONBLOCK) != 0) std::abort();
    ImgNetSrvCfg cfg{};
    cfg.port = kImgNetPort;
    cfg.fdCtl = fifo[0];
    ctl_reset(&cfg.ctl);
    cfg.rest_ms = 0;
    // Attached in place: the server's own mapping is this process's mapping.
    cfg.ctl.pid = getpid();
    std::strcpy(cfg.ctl.shmId, name.c_str());
    cfg.ctl.shmFd = img.fd();
    cfg.ctl.img = img.descriptor();

    const ImgNetRequest req{0, 0, 1280, 960, step, step};
    size_t bytes = 0;
    for (auto _ : state) {
        size_t b = 0;
        serve_connection(&cfg, req, 20, &b);
        bytes += b;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["replies/s"] = benchmark::Counter(20.0 * state.iterations(), benchmark::Counter::kIsRate);
    close(fifo[0]);
    close(fifo[1]);
}
BENCHMARK(BM_Replies)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// The sender check's look at the writer's descriptors, for a writer (this process) that holds n
// descriptors with a FIFO it writes at the last: the broker's pass over fdinfo, which reads at most
// kBrokerMaxFds of them, beside the pass that stats every descriptor through /proc/PID/fd. With the
// cap a record costs the same above 1024 descriptors, however many the writer holds. (19,000: the
// passes themselves need descriptors below this machine's limit of 20,000.)
void BM_HoldsFifoForWriting(benchmark::State& state, bool capped) {
    const int n = static_cast<int>(state.range(0));
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur < static_cast<rlim_t>(n) + 64) {
        state.SkipWithError("descriptor limit too low");
        return;
    }
    char dir[] = "/tmp/tsk-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    const std::string path = std::string(dir) + "/fifo";
    if (mkfifo(path.c_str(), 0600) != 0) std::abort();
    const int fifo = open(path.c_str(), O_RDWR | O_NONBLOCK);
    struct stat st {};
    if (fifo < 0 || fstat(fifo, &st) != 0) std::abort();
    std::vector<int> fillers;
    const int null = open("/dev/null", O_RDONLY);
    while (static_cast<int>(fillers.size()) + 4 < n) fillers.push_back(dup(null));
    const int last = dup(fifo);
    close(fifo);  // the FIFO at the last descriptor only
    int found = 0;
    for (auto _ : state) {
        found = capped ? broker_holds_for_writing(getpid(), st.st_dev, st.st_ino)
                       : (procfs_holds_for_writing(getpid(), st.st_dev, st.st_ino) ? 1 : 0);
        benchmark::DoNotOptimize(found);
    }
    state.counters["found"] = found;  // 1 found, 0 not, -3 more descriptors than the pass reads
    for (int fd : fillers) close(fd);
    for (int fd : {null, last}) close(fd);
    unlink(path.c_str());
    rmdir(dir);
}
BENCHMARK_CAPTURE(BM_HoldsFifoForWriting, capped_fdinfo_pass, true)
    ->Arg(100)->Arg(1000)->Arg(1030)->Arg(19000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HoldsFifoForWriting, every_descriptor, false)
    ->Arg(100)->Arg(1000)->Arg(1030)->Arg(19000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    register_drawing_and_sampling();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
