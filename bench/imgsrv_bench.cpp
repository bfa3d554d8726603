// Placeholder drawing and whole replies through the connection loop, in bytes per second.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "producer.h"
#include "teskimgnetsrv/imgsrv.h"
#include "teskimgnetsrv/placeholder.h"
#include "wire.h"

namespace {

void BM_Placeholder(benchmark::State& state) {
    const I32 w = static_cast<I32>(state.range(0));
    const I32 h = static_cast<I32>(state.range(1));
    std::vector<U8> buf(static_cast<size_t>(w) * h);
    image img{buf.data(), 0, w, h, w, nullptr, nullptr};
    I32 nr = 0;
    for (auto _ : state) {
        img_print_unconnected(&img, nr++);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * w * h);
}
BENCHMARK(BM_Placeholder)->Args({640, 480})->Args({4096, 4096});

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

// A 1280 x 960 three-plane producer image, attached the way the FIFO poll attaches it.
void BM_SampledReplies(benchmark::State& state) {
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
BENCHMARK(BM_SampledReplies)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
