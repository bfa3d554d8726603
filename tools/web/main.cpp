// teskimgnet-web: shows the image a teskimgnetsrv serves in any browser. One connection to the image
// server is shared by every browser; each gets the newest frame of its view as an MJPEG stream, a PNG
// snapshot, and a page to watch, zoom and pick the step with.
#include <getopt.h>
#include <httplib.h>
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "bridge.h"
#include "cli.h"
#include "framebin.h"
#include "page.h"
#include "query.h"

namespace {

constexpr const char* kProg = "teskimgnet-web";
constexpr int kExitFailure = kCliExitFailure;
constexpr const char* kBoundary = "teskimgnetframe";
// Streams beyond this are refused, so that page loads and snapshots always find a worker thread.
constexpr int kMaxStreams = 32;
constexpr int kWorkerThreads = kMaxStreams + 16;
// How long a new stream or snapshot waits for the upstream connection before it is refused.
constexpr std::chrono::milliseconds kLayoutWait{4000};
// A stream whose view brings no new frame this long sends its last frame again: it keeps a video
// player's picture and tells a viewer that left from one that stays.
constexpr std::chrono::milliseconds kKeepAlive{1000};
constexpr std::chrono::milliseconds kSnapshotWait{10000};

void print_usage(FILE* out) {
    std::fprintf(out,
                 "Usage: %s [--server HOST:PORT] [--listen ADDR:PORT] [--linger MS]\n"
                 "\n"
                 "Serves the image of a teskimgnetsrv to browsers: a viewer page at /, an MJPEG stream\n"
                 "at /stream.mjpg, a PNG snapshot at /snapshot.png, the exact reply of a recent frame at\n"
                 "/frame.bin and the connection's state as JSON at /status. All browsers share one\n"
                 "connection to the image server, held only while somebody watches.\n"
                 "\n"
                 "  --server HOST:PORT  the image server (default 127.0.0.1:%d)\n"
                 "  --listen ADDR:PORT  where to serve HTTP (default 127.0.0.1:8080; port 0 picks one)\n"
                 "  --linger MS         keep the image server this long after the last viewer left\n"
                 "                      (default 2000), then let other clients have it\n"
                 "  -h, --help          show this text\n"
                 "  --version           show the version\n"
                 "\n"
                 "Stream and snapshot take window=X,Y,W,H (default: the whole image) and step=S or\n"
                 "step=SX,SY (default 1); the stream also quality=Q, 1 to 100 (default %d); frame.bin\n"
                 "also frame=SEQ, the X-Frame number of one of the view's last %zu frames (410 once it\n"
                 "is gone; the newest without it).\n"
                 "\n"
                 "Exit status: 0 after SIGINT, SIGTERM, SIGHUP or SIGQUIT, 1 when the address cannot be\n"
                 "served, 2 on bad usage.\n",
                 kProg, kImgNetPort, kWebDefaultQuality, kFrameBinKept);
}

int usage_error(const std::string& msg) { return cli_usage_error(kProg, msg); }

// "HOST:PORT" or "[V6]:PORT"; the port 1 to 65535 (0 too when allowZero).
bool parse_host_port(const std::string& s, bool allowZero, std::string* host, int* port) {
    const size_t colon = s.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == s.size()) return false;
    std::string h = s.substr(0, colon);
    if (h.front() == '[') {
        if (h.size() < 3 || h.back() != ']') return false;
        h = h.substr(1, h.size() - 2);
    }
    const std::string p = s.substr(colon + 1);
    if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    const int v = std::stoi(p);
    if (v > 65535 || (v == 0 && !allowZero)) return false;
    *host = h;
    *port = v;
    return true;
}

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (const unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string status_json(const BridgeStatus& s, const BridgeOptions& o) {
    std::string j = "{\"upstream\":" + json_string(upstream_state_name(s.state)) +
                    ",\"message\":" + json_string(s.message) +
                    ",\"server\":" + json_string(o.host + ":" + std::to_string(o.port)) +
                    ",\"viewers\":" + std::to_string(s.viewers) +
                    ",\"attempts\":" + std::to_string(s.attempts) + ",\"connections\":" + std::to_string(s.connections);
    if (s.layout_known) {
        const ClientLayout& l = s.layout;
        j += ",\"attached\":" + std::string(l.attached ? "true" : "false") +
             ",\"width\":" + std::to_string(client_shown_width(l)) +
             ",\"height\":" + std::to_string(client_shown_height(l)) +
             ",\"planes\":" + std::to_string(l.planes) + ",\"bits\":" + std::to_string(8 * l.bytes_per_sample);
    }
    return j + "}";
}

// What every frame, in the stream and in the snapshot, says about itself.
httplib::Headers frame_headers(const Frame& f) {
    const ClientWindow& w = f.window();
    const ClientLayout& l = f.layout();
    char fps[32];
    std::snprintf(fps, sizeof fps, "%.1f", f.fps());
    return {
        {"X-Frame", std::to_string(f.seq())},
        {"X-Window", client_window_text(w.x0, w.y0, w.dx, w.dy)},
        {"X-Step", std::to_string(w.incrx) + "," + std::to_string(w.incry)},
        {"X-Image-Size", std::to_string(client_shown_width(l)) + "x" + std::to_string(client_shown_height(l))},
        {"X-Image", l.attached ? client_planes_text(l.planes) + ", " + std::to_string(8 * l.bytes_per_sample) + "-bit"
                               : "placeholder"},
        {"X-Fps", fps},
    };
}

void refuse(httplib::Response& res, int status, const std::string& msg) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(msg + "\n", "text/plain; charset=utf-8");
}

// A snapshot's or frame.bin's wait that brought no frame.
void refuse_no_frame(httplib::Response& res, const Bridge::WaitResult& r) {
    refuse(res, r.what == Bridge::Wait::Failed ? 400 : 503,
           r.what == Bridge::Wait::Failed ? "the image server cannot serve this view: " + r.message
                                          : std::string("no frame from the image server in time"));
}

// Parses the query, subscribes and checks the view against the image as the server holds it now.
// Null after a refusal already put into res.
std::shared_ptr<Bridge::Subscription> open_view(Bridge& bridge, const httplib::Params& params, httplib::Response& res,
                                                bool stream, ViewQuery* q) {
    std::string err;
    if (!parse_view_query(params, stream, q, &err)) {
        refuse(res, 400, err);
        return nullptr;
    }
    std::shared_ptr<Bridge::Subscription> sub = bridge.subscribe(q->key);
    ClientLayout layout;
    if (!bridge.wait_layout(kLayoutWait, &layout, &err)) {
        refuse(res, 503, "image server unavailable: " + err);
        return nullptr;
    }
    ClientWindow w;
    if (ClientStatus st = plan_view(q->key, layout, &w); !st.ok()) {
        refuse(res, 400, "the image server cannot serve this view: " + st.message);
        return nullptr;
    }
    return sub;
}

// One browser's stream: its subscription, the last part it got, and its place in the stream count.
// It keeps the part's header and JPEG, not the frame: a browser that takes its time holds no more than
// that, whatever size the frame's samples have.
struct Stream {
    Stream(std::shared_ptr<Bridge::Subscription> s, int q, std::atomic<int>* c) : sub(std::move(s)), quality(q), count(c) {}
    ~Stream() { --*count; }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    std::shared_ptr<Bridge::Subscription> sub;
    int quality;
    std::atomic<int>* count;
    uint64_t lastSeq = 0;
    std::string lastHead;
    std::shared_ptr<const std::string> lastJpeg;
};

std::string part_head(const Frame& f, const std::string& jpeg) {
    std::string head = std::string("--") + kBoundary + "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                       std::to_string(jpeg.size()) + "\r\n";
    for (const auto& [k, v] : frame_headers(f)) head += k + ": " + v + "\r\n";
    return head + "\r\n";
}

// Writes frames until the browser goes, the view fails or the bridge stops. Each wait takes the newest
// frame, however many were published while the browser was still taking the last one.
bool run_stream(Bridge& bridge, Stream& s, httplib::DataSink& sink) {
    for (;;) {
        Bridge::WaitResult r = bridge.wait_frame(*s.sub, s.lastSeq, kKeepAlive);
        if (r.what == Bridge::Wait::Stopped || r.what == Bridge::Wait::Failed) {
            sink.done();
            return true;
        }
        if (r.what == Bridge::Wait::Frame) {
            std::string err;
            auto jpeg = r.frame->jpeg(s.quality, &err);
            if (!jpeg) {
                std::fprintf(stderr, "%s: %s\n", kProg, err.c_str());
                sink.done();
                return true;
            }
            s.lastSeq = r.frame->seq();
            s.lastHead = part_head(*r.frame, *jpeg);
            s.lastJpeg = std::move(jpeg);
        }
        if (s.lastJpeg && !(sink.write(s.lastHead.data(), s.lastHead.size()) &&
                            sink.write(s.lastJpeg->data(), s.lastJpeg->size()) && sink.write("\r\n", 2)))
            return false;
    }
}

// frame.bin: a held frame by number without subscribing (a frame gone is gone: 410), or the view's
// newest, waiting for its first like a snapshot does.
void serve_frame_bin(Bridge& bridge, const httplib::Request& req, httplib::Response& res) {
    httplib::Params params = req.params;
    std::optional<uint64_t> seq;
    std::string err;
    if (!framebin_take_seq(&params, &seq, &err)) {
        refuse(res, 400, err);
        return;
    }
    std::shared_ptr<const Frame> frame;
    if (seq) {
        ViewQuery q;
        if (!parse_view_query(params, false, &q, &err)) {
            refuse(res, 400, err);
            return;
        }
        frame = bridge.held_frame(q.key, *seq);
        if (!frame) {
            refuse(res, 410, "frame " + std::to_string(*seq) + " of this view is no longer held (the last " +
                                 std::to_string(kFrameBinKept) + " frames of a watched view are)");
            return;
        }
    } else {
        ViewQuery q;
        auto sub = open_view(bridge, params, res, false, &q);
        if (!sub) return;
        Bridge::WaitResult r = bridge.wait_frame(*sub, 0, kSnapshotWait);
        if (r.what != Bridge::Wait::Frame) {
            refuse_no_frame(res, r);
            return;
        }
        frame = r.frame;
    }
    for (const auto& [k, v] : frame_headers(*frame)) res.set_header(k, v);
    res.set_header("Cache-Control", "no-store");
    res.set_content(framebin_reply(*frame), "application/octet-stream");
}

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
    return set;
}

}  // namespace

int main(int argc, char** argv) {
    BridgeOptions bo;
    std::string listenHost = "127.0.0.1";
    int listenPort = 8080;
    static const option longOpts[] = {{"server", required_argument, nullptr, 's'},
                                      {"listen", required_argument, nullptr, 'l'},
                                      {"linger", required_argument, nullptr, 'g'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {"version", no_argument, nullptr, 'V'},
                                      {nullptr, 0, nullptr, 0}};
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":h", longOpts, nullptr)) != -1) {
        switch (c) {
        case 's':
            if (!parse_host_port(optarg, false, &bo.host, &bo.port))
                return usage_error(std::string("bad --server (HOST:PORT, port 1 to 65535): ") + optarg);
            break;
        case 'l':
            if (!parse_host_port(optarg, true, &listenHost, &listenPort))
                return usage_error(std::string("bad --listen (ADDR:PORT, port 0 to 65535): ") + optarg);
            break;
        case 'g': {
            char* end = nullptr;
            errno = 0;
            const long ms = std::strtol(optarg, &end, 10);
            if (*optarg < '0' || *optarg > '9' || *end != '\0' || errno != 0 || ms > 600000)
                return usage_error(std::string("bad --linger (0 to 600000 ms): ") + optarg);
            bo.linger = std::chrono::milliseconds(ms);
            break;
        }
        case 'h':
            print_usage(stdout);
            return 0;
        case 'V':
            cli_print_version(kProg);
            return 0;
        case ':':
            return usage_error(cli_missing_value(argv[optind - 1]));
        default:
            return usage_error(cli_unknown_option(argv[optind - 1]));
        }
    }
    if (optind < argc) return usage_error(std::string("unexpected argument: ") + argv[optind]);

    // Frames and their pictures are megabytes, made and freed by whichever stream thread encodes them.
    // glibc would raise its mmap threshold after the first such free and from then on keep these
    // blocks in each thread's arena, so that memory grew with the number of streams; a fixed threshold
    // keeps them mapped apart and given back when freed.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);

    // A browser that goes away mid-write must not end the process; stop signals are taken by one
    // thread, so every other thread runs with them blocked.
    std::signal(SIGPIPE, SIG_IGN);
    const sigset_t stops = stop_signals();
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    httplib::Server svr;
    svr.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    svr.set_keep_alive_timeout(2);
    svr.set_write_timeout(10, 0);
    svr.set_tcp_nodelay(true);
    // The library's default adds SO_REUSEPORT, with which a second instance on the same port starts
    // without a word and the kernel shares the browsers between the two: reuse the address only.
    svr.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });

    Bridge bridge(bo);
    std::atomic<int> streams{0};

    for (size_t i = 0; i < kWebFileCount; ++i) {
        const WebFile& f = kWebFiles[i];
        auto serve = [&f](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-cache");
            res.set_content(reinterpret_cast<const char*>(f.data), f.size, f.type);
        };
        svr.Get(f.path, serve);
        if (std::strcmp(f.path, "/index.html") == 0) svr.Get("/", serve);
    }
    svr.Get("/status", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(status_json(bridge.status(), bo), "application/json");
    });
    svr.Get("/stream.mjpg", [&](const httplib::Request& req, httplib::Response& res) {
        if (++streams > kMaxStreams) {
            --streams;
            refuse(res, 503, "too many streams (at most " + std::to_string(kMaxStreams) + ")");
            return;
        }
        ViewQuery q;
        auto sub = open_view(bridge, req.params, res, true, &q);
        if (!sub) {
            --streams;
            return;
        }
        auto s = std::make_shared<Stream>(std::move(sub), q.quality, &streams);
        res.set_header("Cache-Control", "no-store");
        res.set_content_provider(std::string("multipart/x-mixed-replace; boundary=") + kBoundary,
                                 [&bridge, s](size_t, httplib::DataSink& sink) { return run_stream(bridge, *s, sink); });
    });
    svr.Get("/snapshot.png", [&](const httplib::Request& req, httplib::Response& res) {
        ViewQuery q;
        auto sub = open_view(bridge, req.params, res, false, &q);
        if (!sub) return;
        // A frame asked for after this request came in, not one a stream of the same view got before.
        const uint64_t after = bridge.newest_seq(*sub);
        Bridge::WaitResult r = bridge.wait_frame(*sub, after, kSnapshotWait);
        if (r.what != Bridge::Wait::Frame) {
            refuse_no_frame(res, r);
            return;
        }
        std::vector<uint8_t> png;
        std::string err;
        if (!picture_encode_png(r.frame->picture(), &png, &err)) {
            refuse(res, 500, err);
            return;
        }
        for (const auto& [k, v] : frame_headers(*r.frame)) res.set_header(k, v);
        res.set_header("Cache-Control", "no-store");
        res.set_content(reinterpret_cast<const char*>(png.data()), png.size(), "image/png");
    });

    svr.Get("/frame.bin", [&](const httplib::Request& req, httplib::Response& res) { serve_frame_bin(bridge, req, res); });

    int port = listenPort;
    const bool bound = listenPort == 0 ? (port = svr.bind_to_any_port(listenHost)) > 0
                                       : svr.bind_to_port(listenHost, listenPort);
    if (!bound) {
        std::fprintf(stderr, "%s: cannot listen on %s:%d: %s\n", kProg, listenHost.c_str(), listenPort,
                     std::strerror(errno));
        return kExitFailure;
    }
    bridge.start();

    std::atomic<bool> listenEnded{false};
    std::thread stopper([&] {
        int sig = 0;
        sigwait(&stops, &sig);
        // The bridge first: its waits end, so the streams end and the server's workers can be joined.
        bridge.stop();
        // svr.stop() does nothing until listen_after_bind has begun, and a signal can come sooner (while
        // the address line is being written, say): wait for the listening to begin, unless it ended.
        while (!svr.is_running() && !listenEnded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        svr.stop();
    });

    const bool v6 = listenHost.find(':') != std::string::npos;
    std::printf("teskimgnet-web: http://%s%s%s:%d/ showing the image server at %s:%d\n", v6 ? "[" : "",
                listenHost.c_str(), v6 ? "]" : "", port, bo.host.c_str(), bo.port);
    std::fflush(stdout);
    const bool ok = svr.listen_after_bind();
    listenEnded = true;
    if (!ok) {
        // listen_after_bind only comes back early on a failure: wake the stopper ourselves.
        pthread_kill(stopper.native_handle(), SIGTERM);
    }
    stopper.join();
    return ok ? 0 : kExitFailure;
}
