// teskimgnet-record: records the served image, frame after frame, into a multi-page TIFF file, every
// frame exact at its own sample width, with its capture time and the reply's header on its page.
//
// One thread receives replies, another writes pages, with a bounded queue of reply buffers between
// them: a disk that falls behind costs frames, counted and reported, never the pace of the replies.
#include <getopt.h>
#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "client.h"
#include "notice.h"
#include "recording.h"
#include "stamp_reply.h"
#include "core/wire.h"

namespace {

constexpr const char* kProg = "teskimgnet-record";
// The statuses and the exit paragraph in print_usage must agree, since scripts tell a lost server
// from a full disk by them. Status 1 is kCliExitFailure, and 2 comes back through usage_error.
constexpr int kExitServerGone = 3;
constexpr int kExitWriteFailed = 4;
// The server pauses after every reply and serves one client at a time: be patient with replies.
constexpr int kIoTimeoutMs = 30000;
// Replies waiting for the disk: at most this many bytes, and never fewer than two frames.
constexpr uint64_t kQueueBytes = uint64_t{128} << 20;
// Bounds the buffer count for small frames, where the byte budget alone would allow thousands of
// them.
constexpr size_t kQueueMaxFrames = 64;
// For --duration without --frames or --every, the rate taken to bound the file's size up front.
constexpr double kRateBound = 1000.0;
// With --until-detached, a probe this often shows a producer gone whose replies still fit.
constexpr double kDetachProbeS = 0.5;
// The upper bound for --duration and --every. 1e7 seconds is 1e16 nanoseconds, well inside a
// signed 64-bit count, so the casts to Clock::duration in main cannot overflow.
constexpr double kMaxSeconds = 1e7;

// The handler does nothing but set this flag, of a type a signal handler may write. The main loop
// and wait_until poll it, so the orderly end runs in ordinary code.
volatile sig_atomic_t gStop = 0;
void on_stop_signal(int) { gStop = 1; }

void print_usage(FILE* out) {
    // The arguments follow the conversions in order: the name, then a width and an empty string
    // that indent the second usage line by the name's length, the default port, and the zstd
    // addition, which appears only when the codec is there. A change to the text has to keep that
    // order.
    std::fprintf(out,
                 "Usage: %s [--server HOST:PORT] [-w X,Y,W,H] [-s SX,SY] [--frames N] [--duration SECONDS]\n"
                 "       %*s [--every SECONDS] [--until-detached] [--compress C] [--bigtiff] -o FILE.tiff\n"
                 "\n"
                 "Records the image a teskimgnetsrv (or a teskimgnet-hub) serves into a multi-page TIFF\n"
                 "file, one page per reply, every sample exact at its own width (8, 16 or 32 bits; one\n"
                 "or two grey planes, or RGB). Each page's ImageDescription holds one line of JSON: the\n"
                 "capture time in microseconds, the window served, the step, the image's size or the\n"
                 "placeholder, and the test pattern's frame stamp where there is one.\n"
                 "Without --frames, --duration or --until-detached it records until Ctrl-C.\n"
                 "\n"
                 "  --server HOST:PORT  server or hub to record from (default 127.0.0.1:%d)\n"
                 "  -w X,Y,W,H          window (default: the whole image)\n"
                 "  -s SX,SY            horizontal and vertical step between samples (default 1,1)\n"
                 "  --frames N          stop after N frames\n"
                 "  --duration SECONDS  stop after SECONDS\n"
                 "  --every SECONDS     time-lapse: one frame each SECONDS instead of every reply\n"
                 "  --until-detached    stop when the producer lets go of its image\n"
                 "  --compress C        none (default), deflate%s: lossless, page by page\n"
                 "  --bigtiff           write BigTIFF (chosen by itself when the file may pass 4 GiB)\n"
                 "  -o FILE             the recording to write\n"
                 "  -h, --help          show this text\n"
                 "  --version           show the version\n"
                 "\n"
                 "On a terminal a progress line shows frames, rate, bytes, time and, for the test\n"
                 "pattern, frames the server showed that no reply carried. SIGINT or SIGTERM ends the\n"
                 "file in order. Replies the disk could not keep up with are not recorded, and counted.\n"
                 "\n"
                 "Exit status: 0 when the recording ended as asked (or on SIGINT or SIGTERM), 1 on a\n"
                 "failure before recording, 2 on bad usage, 3 when the server went away (FILE holds what\n"
                 "was recorded), 4 when writing failed, a full disk say (FILE holds the pages before).\n",
                 kProg, static_cast<int>(std::strlen(kProg)), "", kImgNetPort,
                 teskimgnet::recording_zstd_supported() ? ", zstd" : "");
}

int usage_error(const std::string& msg) { return cli_usage_error(kProg, msg); }
int failure(const std::string& msg) { return cli_failure(kProg, msg); }

// What the command line asked for, filled by parse_args apart from throughHub, which main adds.
// The limits combine: with both --frames and --duration, whichever is reached first ends the
// recording.
struct Options {
    std::string host = "127.0.0.1";
    int port = kImgNetPort;
    std::string throughHub;  // this command through a teskimgnet-hub on this machine, for the busy notice
    bool haveWindow = false;
    // X, Y, W, H in the order of -w; plan_for reads them only when haveWindow is set.
    long window[4] = {0, 0, 0, 0};
    long step[2] = {1, 1};
    long frames = 0;       // 0: no bound
    double duration = 0;   // 0: no bound
    double every = 0;      // 0: every reply
    bool untilDetached = false;
    teskimgnet::RecCompression compression = teskimgnet::RecCompression::None;
    // False leaves the choice to main, which still turns BigTIFF on when the estimated size asks
    // for it.
    bool bigtiff = false;
    std::string out;
};

// HOST:PORT, HOST alone, or [V6ADDRESS]:PORT.
bool parse_server(const std::string& s, std::string* host, int* port) {
    // The outputs are written only on success. "[::1]:7000" gives host "::1" and port 7000,
    // "[::1]" or a plain name keeps the default port, and "::1" is refused because its colons
    // cannot be told from the one before a port.
    std::string h = s, p;
    if (!s.empty() && s[0] == '[') {
        const size_t close = s.find(']');
        if (close == std::string::npos) return false;
        h = s.substr(1, close - 1);
        if (close + 1 < s.size()) {
            if (s[close + 1] != ':') return false;
            p = s.substr(close + 2);
        }
    } else if (const size_t colon = s.find(':'); colon != std::string::npos) {
        if (s.find(':', colon + 1) != std::string::npos) return false;  // a bare IPv6 address needs brackets
        h = s.substr(0, colon);
        p = s.substr(colon + 1);
    }
    long v = kImgNetPort;
    // An empty p means either that no port was given, which is fine, or that the text ends in a
    // colon, as in "host:", which is refused. The test of h comes first, so s.back() never runs on
    // an empty string.
    if (h.empty() || (!p.empty() && !cli_parse_int(p.c_str(), 1, 65535, &v)) || (p.empty() && s.back() == ':'))
        return false;
    *host = h;
    *port = static_cast<int>(v);
    return true;
}

// This command through a teskimgnet-hub on this machine, for the busy notice: --server gives way to
// the hub's native port.
std::string command_through_hub(int argc, char** argv) {
    // For example "-s 2,2 --server cam:9 -o a.tiff" keeps "-s 2,2 -o a.tiff" behind the new
    // --server. Both spellings are dropped: "--server VALUE" as two words, hence the extra step of
    // i, and "--server=VALUE" as one.
    std::vector<std::string> words = {kProg, "--server", "127.0.0.1:" + std::to_string(kNoticeHubPort)};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--server") {
            ++i;
        } else if (a.rfind("--server=", 0) != 0) {
            words.push_back(a);
        }
    }
    return notice_shell_words(words);
}

// The values start at 1000 to stay clear of the character codes that getopt_long returns for the
// short options, as both kinds meet in one switch.
enum LongOpt { kOptServer = 1000, kOptFrames, kOptDuration, kOptEvery, kOptUntilDetached, kOptCompress,
               kOptBigtiff, kOptVersion };

// 0 to go on, -1 after --help or --version, otherwise the exit status of a usage error reported.
int parse_args(int argc, char** argv, Options* o) {
    static const option longOpts[] = {
        {"server", required_argument, nullptr, kOptServer},   {"frames", required_argument, nullptr, kOptFrames},
        {"duration", required_argument, nullptr, kOptDuration}, {"every", required_argument, nullptr, kOptEvery},
        {"until-detached", no_argument, nullptr, kOptUntilDetached},
        {"compress", required_argument, nullptr, kOptCompress}, {"bigtiff", no_argument, nullptr, kOptBigtiff},
        {"version", no_argument, nullptr, kOptVersion},       {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0}};
    std::string bad;
    opterr = 0;
    int c;
    // The leading colon in the option string makes a missing value come back as ':' instead of
    // '?', so the two mistakes get different messages. With opterr at 0, getopt_long prints
    // nothing itself.
    while ((c = getopt_long(argc, argv, ":w:s:o:h", longOpts, nullptr)) != -1) {
        // optarg is null for options without a value; the copy lets the messages below append v
        // without a test.
        const std::string v = optarg != nullptr ? optarg : "";
        switch (c) {
        case kOptServer:
            if (!parse_server(v, &o->host, &o->port)) return usage_error("bad --server (HOST:PORT): " + v);
            break;
        case 'w':
            if (!cli_parse_window(optarg, o->window, &bad)) return usage_error(bad);
            o->haveWindow = true;
            break;
        case 's':
            if (!cli_parse_step(optarg, o->step, &bad)) return usage_error(bad);
            break;
        case kOptFrames:
            if (!cli_parse_int(optarg, 1, LONG_MAX, &o->frames)) return usage_error("bad --frames (at least 1): " + v);
            break;
        case kOptDuration:
            if (!cli_parse_real(optarg, 0.0, kMaxSeconds, &o->duration))
                return usage_error("bad --duration (seconds above 0): " + v);
            break;
        case kOptEvery:
            if (!cli_parse_real(optarg, 0.0, kMaxSeconds, &o->every))
                return usage_error("bad --every (seconds above 0): " + v);
            break;
        case kOptUntilDetached:
            o->untilDetached = true;
            break;
        case kOptCompress:
            if (!teskimgnet::recording_parse_compression(v, &o->compression))
                return usage_error("bad --compress (none, deflate or zstd): " + v);
            // Refused here, before main connects or creates the output file, because whether zstd
            // exists depends on the libtiff in use.
            if (o->compression == teskimgnet::RecCompression::Zstd && !teskimgnet::recording_zstd_supported())
                return usage_error("this libtiff has no zstd codec: use --compress deflate");
            break;
        case kOptBigtiff:
            o->bigtiff = true;
            break;
        case 'o':
            if (v.empty()) return usage_error("-o needs a file name");
            o->out = v;
            break;
        case kOptVersion:
            cli_print_version(kProg);
            return -1;
        case 'h':
            print_usage(stdout);
            return -1;
        case ':':
            // For a long option optopt does not hold its spelling, so the word just scanned,
            // argv[optind - 1], is passed along to name it.
            return usage_error(cli_missing_value(cli_option_name(optopt, argv[optind - 1])));
        default:
            return usage_error(cli_unknown_option(cli_option_name(optopt, argv[optind - 1])));
        }
    }
    // getopt_long has stepped over all options by now; whatever remains is a stray word, such as a
    // file name given without -o.
    if (optind < argc) return usage_error(std::string("unexpected argument: ") + argv[optind]);
    if (o->out.empty()) return usage_error("no output file: give -o FILE");
    return 0;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A reply waiting for the disk, with what its page says about it.
struct Job {
    // The job owns the buffer until the page is written, and carries its own window and
    // description. The receiving thread may therefore replace its plan after a change of image
    // while older replies still wait.
    std::unique_ptr<teskimgnet::ClientReply> reply;
    teskimgnet::ClientWindow window;
    std::string description;
};

// The writer thread and the queue in front of it. Buffers go round: free -> received -> queued ->
// written -> free; a reply that finds no free buffer is received into a spare one and dropped.
class PageWriter {
public:
    // The thread starts last, once the members and buffers it uses exist. From here until finish()
    // returns, file belongs to the writer thread, and it must outlive this object; main declares
    // it first and closes it only after finish().
    PageWriter(teskimgnet::RecordingWriter& file, size_t buffers) : file_(file) {
        for (size_t i = 0; i < buffers; ++i) free_.push_back(std::make_unique<teskimgnet::ClientReply>());
        thread_ = std::thread([this] { run(); });
    }
    ~PageWriter() { finish(); }

    // A free buffer, or null when every one waits for the disk.
    std::unique_ptr<teskimgnet::ClientReply> take() {
        std::lock_guard<std::mutex> lock(mu_);
        if (free_.empty()) return nullptr;
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
    }
    // Called from both threads: by the writer after a page, and by the receiver when a request
    // failed. Nobody is notified, because take() returns null instead of waiting for a buffer.
    void give_back(std::unique_ptr<teskimgnet::ClientReply> b) {
        std::lock_guard<std::mutex> lock(mu_);
        free_.push_back(std::move(b));
    }
    // Never waits for room. Each job holds a buffer that came from take(), so the queue cannot
    // grow beyond the number of buffers made in the constructor.
    void queue(Job job) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            jobs_.push_back(std::move(job));
        }
        cv_.notify_all();
    }
    // Writes what is queued, then ends the thread.
    void finish() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Set under the lock so that the change cannot fall between the writer's test of the
            // condition and its sleep, where the wake-up would be lost and the join would hang.
            closing_ = true;
        }
        cv_.notify_all();
        // The test makes a second call harmless: main calls finish() itself and the destructor
        // calls it again.
        if (thread_.joinable()) thread_.join();
    }
    // Once true it stays true. The main loop polls it, so a failed write also ends the receiving.
    bool failed() const { return failed_.load(); }
    // After finish(): why writing failed, and whether the disk was full.
    const std::string& error() const { return error_; }
    bool disk_full() const { return diskFull_; }
    uint64_t written() const { return written_.load(); }

private:
    void run() {
        // Stop signals are for the receiving thread.
        sigset_t all;
        // The mask applies to this thread alone. A Ctrl-C delivered here would set gStop but leave
        // the receiving thread asleep in pselect until its deadline.
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock, [this] { return !jobs_.empty() || closing_; });
                // The wait ends with an empty queue only when closing_ is set. Jobs still queued
                // at closing are thus written before the thread ends.
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // The lock is already released, so take() and queue() do not wait for the disk. After
            // a failure the remaining jobs are taken off without being written, and their buffers
            // still go back.
            if (!failed_.load()) {
                const teskimgnet::ClientWindow& w = job.window;
                // The frame only points into the reply's payload, so the buffer may return to the
                // free list only after write_page is done.
                const teskimgnet::RecFrame frame{w.xcnt, w.ycnt, w.planes, w.bytes_per_sample,
                                                 job.reply->payload.data()};
                bool full = false;
                std::string err;
                if (file_.write_page(frame, job.description, &err, &full)) {
                    written_.fetch_add(1);
                } else {
                    // The reason is stored before the flag: a thread that sees failed_ true also
                    // sees error_ and diskFull_ complete, though no lock guards them.
                    error_ = err;
                    diskFull_ = full;
                    failed_.store(true);
                }
            }
            give_back(std::move(job.reply));
        }
    }

    teskimgnet::RecordingWriter& file_;
    // Guards jobs_, free_ and closing_, which both threads touch. file_ needs no lock as long as
    // only the writer thread uses it.
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    std::vector<std::unique_ptr<teskimgnet::ClientReply>> free_;
    bool closing_ = false;
    std::atomic<bool> failed_{false};
    std::atomic<uint64_t> written_{0};
    std::string error_;
    bool diskFull_ = false;
    std::thread thread_;
};

// Waits until `deadline` or a stop signal, the signals unblocked only inside pselect so that one
// arriving between the test and the wait is not missed.
void wait_until(Clock::time_point deadline, const sigset_t& stopSet) {
    sigset_t waitMask;
    // The previous mask is saved in waitMask, and the two stop signals are taken out of it.
    // pselect installs that mask and sleeps in one step, so a signal held back since this line
    // interrupts it at once.
    pthread_sigmask(SIG_BLOCK, &stopSet, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);
    while (!gStop) {
        // Worked out anew on each turn, since pselect may return early. A deadline already past
        // means no wait at all.
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) break;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        // timespec wants whole seconds and a remainder below one second: 1.5 s becomes 1 and
        // 500000000.
        const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        pselect(0, nullptr, nullptr, nullptr, &ts, &waitMask);
    }
    pthread_sigmask(SIG_UNBLOCK, &stopSet, nullptr);
}

// The three belong together: replies are checked against layout and req, and window gives the
// payload size. plan_for replaces them as a set when the image changes.
struct Plan {
    teskimgnet::ClientLayout layout;
    teskimgnet::ImgNetRequest req{};
    teskimgnet::ClientWindow window;
};

// The request for the options' window (or the whole image) under layout. False with *err when it
// cannot be served.
bool plan_for(const Options& o, const teskimgnet::ClientLayout& layout, Plan* out, std::string* err) {
    // The outputs are overwritten before the check, so after a false return *out is no longer a
    // usable plan. Both callers stop recording in that case.
    out->layout = layout;
    out->req = teskimgnet::client_whole_request(layout, static_cast<I32>(o.step[0]), static_cast<I32>(o.step[1]));
    if (o.haveWindow) {
        out->req.x0 = static_cast<I32>(o.window[0]);
        out->req.y0 = static_cast<I32>(o.window[1]);
        out->req.dx = static_cast<I32>(o.window[2]);
        out->req.dy = static_cast<I32>(o.window[3]);
    }
    const teskimgnet::ClientStatus st = teskimgnet::client_plan_window(layout, out->req, &out->window);
    if (!st.ok()) *err = st.message;
    return st.ok();
}

std::string human_bytes(double b) {
    char buf[32];
    // Decimal units: 25000000 gives "25.0 MB" and 1500000000 gives "1.50 GB".
    if (b >= 1e9) std::snprintf(buf, sizeof buf, "%.2f GB", b / 1e9);
    else std::snprintf(buf, sizeof buf, "%.1f MB", b / 1e6);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // Help and version come back as -1 and end the program with status 0; a usage error keeps its
    // own status.
    if (const int rc = parse_args(argc, argv, &o); rc != 0) return rc < 0 ? 0 : rc;
    o.throughHub = command_through_hub(argc, argv);

    sigset_t stopSet;
    sigemptyset(&stopSet);
    sigaddset(&stopSet, SIGINT);
    sigaddset(&stopSet, SIGTERM);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    // A second Ctrl-C ends the recorder at once, for a server that keeps a reply waiting (the pages
    // written stay readable).
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Writing to a connection the server has closed would otherwise kill the process by signal,
    // before the pages are finished and the file closed. Ignored, it becomes an ordinary error of
    // the call.
    signal(SIGPIPE, SIG_IGN);

    teskimgnet::ClientConnection conn;
    teskimgnet::ClientStatus st = conn.connect(o.host, o.port);
    if (!st.ok()) return failure(st.message);
    conn.set_io_timeout(kIoTimeoutMs);
    teskimgnet::ClientLayout layout;
    {
        // The enclosing block ends the timer's life right after the probe, so the notice concerns
        // this first wait alone and not the replies later on.
        NoticeTimer quiet(kNoticeQuietMs, [&o] {
            std::fprintf(stderr, "%s: %s\n", kProg, notice_busy_text(o.host, o.port, o.throughHub).c_str());
        });
        st = conn.probe(&layout);
    }
    if (!st.ok()) return failure("probe: " + st.message);
    if (o.untilDetached && !layout.attached)
        return failure("no image published: with --until-detached there is nothing to record");
    Plan plan;
    std::string err;
    // Planned before the file is opened, so a window that cannot be served leaves the output path
    // untouched. A bad -w is the user's mistake, status 2; without one it is a failure, status 1.
    if (!plan_for(o, layout, &plan, &err))
        return o.haveWindow ? usage_error(err) : failure("cannot record the whole image: " + err);

    // BigTIFF up front when the recording may pass what 32-bit offsets reach.
    double maxFrames = INFINITY;
    // With neither --frames nor --duration the bound stays infinite, and BigTIFF is chosen.
    // --duration 10 --every 3 gives floor(3.33) + 1 = 4, the shots at 0, 3, 6 and 9 s; --duration
    // 60 alone gives 60000. Sizes are taken before compression.
    if (o.frames > 0) maxFrames = static_cast<double>(o.frames);
    else if (o.duration > 0 && o.every > 0) maxFrames = std::floor(o.duration / o.every) + 1;
    else if (o.duration > 0) maxFrames = o.duration * kRateBound;
    const double pageBytes = static_cast<double>(plan.window.payload_bytes()) + 1024;
    const bool bigtiff = o.bigtiff || maxFrames * pageBytes > static_cast<double>(teskimgnet::kRecClassicLimit);

    teskimgnet::RecordingWriter file;
    if (!file.open(o.out, bigtiff, o.compression, std::string(kProg) + " " + cli_version(), &err))
        return failure(err);
    // At least 1, as it divides the byte budget on the next line. Frames of 4 MiB get 128 / 4 = 32
    // buffers, frames of 1 MiB are held to 64, and frames of 100 MiB still get 2, one to write
    // while another is received.
    const size_t frameBytes = std::max<size_t>(plan.window.payload_bytes(), 1);
    PageWriter writer(file, std::clamp<size_t>(kQueueBytes / frameBytes, 2, kQueueMaxFrames));

    // Capture times: the wall clock once, then the monotonic clock, so that they never go back.
    const int64_t wall0 =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The common zero for capture times, --duration, the --every schedule and the progress rate.
    const auto t0 = Clock::now();
    const bool progress = isatty(STDERR_FILENO) != 0;
    bool progressShown = false;
    double lastShown = 0;
    // frames counts replies handed to the writer, not pages on disk. After a write failure the two
    // can differ, which is why the closing messages use writer.written().
    uint64_t frames = 0, dropped = 0, stampSkipped = 0, bytes = 0;
    std::optional<uint32_t> lastStamp;
    // Takes the reply when all buffers wait for the disk. The reply still has to be read off the
    // connection, and its frame stamp is still looked at; the next dropped reply overwrites it.
    teskimgnet::ClientReply spare;
    auto nextShot = t0;
    auto lastProbe = t0;
    int rc = 0;
    std::string endMessage;

    // The progress line is redrawn with a carriage return and has no newline, so this must run
    // before any other message or the two would share a line.
    auto end_progress = [&] {
        if (progressShown) std::fputc('\n', stderr);
        progressShown = false;
    };
    auto log_change = [&](const teskimgnet::ClientLayout& from, const teskimgnet::ClientLayout& to) {
        end_progress();
        std::fprintf(stderr, "%s: frame %llu: the image changed from %s to %s\n", kProg,
                     static_cast<unsigned long long>(frames), teskimgnet::client_layout_text(from).c_str(),
                     teskimgnet::client_layout_text(to).c_str());
    };
    // A new layout from a probe: logged, the window planned again. False when recording must end.
    auto take_layout = [&](const teskimgnet::ClientLayout& now) {
        // Also the way on after a mismatch whose probe shows the layout already planned for: true,
        // and the same request goes out again.
        if (teskimgnet::client_same_layout(plan.layout, now)) return true;
        log_change(plan.layout, now);
        // The ending the user asked for: rc stays 0 and no message is left. Without
        // --until-detached a detached image is planned like any other change, and its pages say so
        // through info.attached.
        if (o.untilDetached && !now.attached) {
            endMessage.clear();
            return false;
        }
        if (!plan_for(o, now, &plan, &err)) {
            endMessage = "the window cannot be recorded from the new image: " + err;
            rc = kCliExitFailure;
            return false;
        }
        return true;
    };

    while (!gStop && !writer.failed()) {
        if (o.frames > 0 && frames >= static_cast<uint64_t>(o.frames)) break;
        if (o.duration > 0 && seconds_since(t0) >= o.duration) break;
        if (o.every > 0) {
            auto deadline = nextShot;
            // With --every 10 --duration 25 the shots fall at 0, 10 and 20 s; the wait for the one
            // at 30 s is cut at 25 s, and the test after it ends the recording.
            if (o.duration > 0) deadline = std::min(deadline, t0 + std::chrono::duration_cast<Clock::duration>(
                                                                        std::chrono::duration<double>(o.duration)));
            wait_until(deadline, stopSet);
            if (gStop || (o.duration > 0 && seconds_since(t0) >= o.duration)) break;
            // Counted from the previous due time, not from now, so the time a request takes does
            // not add up to a drift: with 2 s the shots are due at 2, 4, 6.
            nextShot += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.every));
            // Behind (suspended, a slow server): the next shot an interval from now, not a burst.
            if (nextShot < Clock::now()) nextShot = Clock::now();
        }
        // The probe shares the connection with the requests and is sent between them. With --every
        // it comes after the wait, so a detached producer is noticed at the next shot.
        if (o.untilDetached && seconds_since(lastProbe) >= kDetachProbeS) {
            lastProbe = Clock::now();
            teskimgnet::ClientLayout now;
            st = conn.probe(&now);
            if (!st.ok()) {
                rc = kExitServerGone;
                endMessage = "the server went away (" + st.message + ")";
                break;
            }
            if (!take_layout(now)) break;
        }

        std::unique_ptr<teskimgnet::ClientReply> buf = writer.take();
        teskimgnet::ClientReply* reply = buf ? buf.get() : &spare;
        st = conn.request(plan.req, reply);
        // Taken as soon as the request returns, before the check and the queue, so a slow disk
        // does not shift a page's time.
        const int64_t captured =
            wall0 + std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        teskimgnet::ClientWindow w;
        if (st.ok()) st = teskimgnet::client_check_reply(plan.layout, plan.req, *reply, &w);
        if (!st.ok()) {
            // Without this each failed request would take a buffer out of circulation, and take()
            // would run dry although the disk keeps up.
            if (buf) writer.give_back(std::move(buf));
            if (st.err == teskimgnet::ClientErr::Mismatch && conn.is_open()) {
                // The image changed: find out into what, and go on with it.
                teskimgnet::ClientLayout now;
                st = conn.probe(&now);
                if (st.ok()) {
                    if (!take_layout(now)) break;
                    continue;
                }
            }
            // Reached by a failed request or by a failed probe after a mismatch; st then holds the
            // probe's status, so the message gives the latest cause. Pages already queued are
            // still written below.
            rc = kExitServerGone;
            endMessage = "the server went away (" + st.message + ")";
            break;
        }
        teskimgnet::RecPageInfo info;
        info.time_us = captured;
        info.attached = plan.layout.attached;
        info.image_width = plan.layout.width;
        info.image_height = plan.layout.height;
        info.x0 = w.x0;
        info.y0 = w.y0;
        info.dx = w.dx;
        info.dy = w.dy;
        info.incrx = w.incrx;
        info.incry = w.incry;
        Stamp stamp;
        std::string stampErr;
        if (stamp_from_reply(plan.layout, w, reply->payload, &stamp, &stampErr)) {
            info.stamped = true;
            info.stamp_frame = stamp.frame;
            info.stamp_ms = stamp.ms;
            // Stamps 10 and then 14 add 14 - 10 - 1 = 3. A repeated or lower stamp adds nothing.
            // Dropped replies move lastStamp too, so they count under dropped and not here as
            // well.
            if (lastStamp && stamp.frame > *lastStamp + 1) stampSkipped += stamp.frame - *lastStamp - 1;
            lastStamp = stamp.frame;
        }
        // Read before the buffer is queued: afterwards the writer owns it, and reply must not be
        // used again in this round. Dropped replies count here too, as this is what was received.
        bytes += static_cast<uint64_t>(reply->hdr.bytes);
        if (buf) {
            // Set only for replies that get a page, so the numbers run on without gaps; a dropped
            // reply shows only in the capture times.
            info.index = frames;
            writer.queue(Job{std::move(buf), w, teskimgnet::recording_page_json(info)});
            ++frames;
        } else {
            ++dropped;
        }
        if (progress) {
            const double t = seconds_since(t0);
            // Redrawn at most twice a second. The rate is the average since the start, rounded by
            // adding one half: 299 frames in 10 s give 29.9 + 0.5, shown as 30.
            if (t - lastShown >= 0.5) {
                lastShown = t;
                progressShown = true;
                std::string line = "\r" + std::to_string(frames) + " frames, " +
                                   std::to_string(static_cast<int>(t > 0 ? frames / t + 0.5 : 0)) + " frames/s, " +
                                   human_bytes(static_cast<double>(bytes)) + ", " +
                                   std::to_string(static_cast<long>(t)) + " s";
                if (lastStamp) line += ", " + std::to_string(stampSkipped) + " skipped by the stamp";
                if (dropped > 0) line += ", " + std::to_string(dropped) + " dropped (disk behind)";
                std::fprintf(stderr, "%s ", line.c_str());
            }
        }
    }
    end_progress();
    // The server serves one client at a time, so the connection is ended before the wait for the
    // disk and not after it.
    if (conn.is_open()) conn.end();
    // Has to come before the calls below: only once the thread has ended is the page count final
    // and the file free to be closed here.
    writer.finish();

    const uint64_t pages = writer.written();
    // A write failure takes precedence over an earlier ending such as a lost server, since it
    // decides what the file holds.
    if (writer.failed()) {
        rc = kExitWriteFailed;
        endMessage = (writer.disk_full() ? "the disk is full: " : "writing failed: ") + writer.error();
    }
    std::string closeErr;
    // close() runs in either case, being the left operand; its error becomes the exit status only
    // when nothing went wrong before it.
    if (!file.close(&closeErr) && rc == 0) {
        rc = kExitWriteFailed;
        endMessage = closeErr;
    }
    if (!endMessage.empty()) std::fprintf(stderr, "%s: %s\n", kProg, endMessage.c_str());
    if (dropped > 0)
        std::fprintf(stderr, "%s: %llu replies were not recorded: the disk could not keep up\n", kProg,
                     static_cast<unsigned long long>(dropped));
    if (pages == 0) {
        // A TIFF file without a page is no file a reader opens.
        std::remove(o.out.c_str());
        std::fprintf(stderr, "%s: nothing was recorded; %s not kept\n", kProg, o.out.c_str());
        // An ending that would count as a success, such as Ctrl-C before the first reply, still
        // reports failure here, because no recording exists.
        return rc != 0 ? rc : kCliExitFailure;
    }
    if (rc != 0)
        std::fprintf(stderr, "%s: %s holds the %llu frames recorded\n", kProg, o.out.c_str(),
                     static_cast<unsigned long long>(pages));
    return rc;
}
