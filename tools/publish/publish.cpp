// teskimgnet-publish: hands a picture file, or a moving test pattern, to a running teskimgnetsrv
// through shared memory, and holds it until SIGINT, SIGTERM, SIGHUP or SIGQUIT.
#include <fcntl.h>
#include <getopt.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cli.h"
#include "stamp.h"
#include "imagefile.h"
#include "core/image_names.h"
#include "producer.h"
#include "core/record.h"
#include "core/image.h"
#ifdef TESKIMGNET_HAVE_TIFF
#include "recording.h"
#endif

namespace {

constexpr const char* kProg = "teskimgnet-publish";
constexpr int kMaxSide = 65535;
// --wait's bound: a day.
constexpr long kMaxWaitS = 86400;
// How often the announcement is checked: a restarted server gets the image again within this time.
constexpr long kKeepEveryNs = 200000000L;

volatile sig_atomic_t gStop = 0;

void on_stop_signal(int) { gStop = 1; }

void print_usage(FILE* out) {
    std::fprintf(out,
                 "Usage: %s [--name /NAME] [--replace] [--type T] [--wait [SECONDS]] IMAGE\n"
                 "       %s [--name /NAME] [--replace] [--type T] [--wait [SECONDS]] --pattern WxH [--fps F]\n"
                 "       %s [--name /NAME] [--replace] [--wait [SECONDS]] --replay FILE.tiff [--rate R] [--loop]\n"
                 "\n"
                 "Publishes IMAGE (PNG, JPEG, binary PGM or PPM) or a moving test pattern to a running\n"
                 "teskimgnetsrv through POSIX shared memory, prints \"published NAME WxH type T\" and holds\n"
                 "the image until SIGINT, SIGTERM, SIGHUP or SIGQUIT, then withdraws it and exits 0.\n"
                 "A server that restarts meanwhile gets the image again by itself.\n"
                 "\n"
                 "  --name /NAME     shared-memory name (default /teskimgnet-publish-PID)\n"
                 "  --replace        take the name even while another process holds it; that\n"
                 "                   process keeps its own image, which is no longer served\n"
                 "  --type T         image type to announce, by name or number (decimal or 0x...).\n"
                 "                   A picture file takes a type of its plane count with full-size\n"
                 "                   planes: grey 0, 1, 7, 9, 10, 11, 14 or a type with bit 7 set;\n"
                 "                   RGB 2, 3, 5, 6. Samples are rescaled to the type's sample\n"
                 "                   width. Default: gray8 for 8-bit grey, gray16 for 16-bit grey,\n"
                 "                   rgb for RGB (16-bit RGB is reduced to 8 bits). The pattern takes\n"
                 "                   these and planes2 (default gray8); not 4 or 13, whose further\n"
                 "                   planes begin inside the one before. Named types:\n"
                 "%s"
                 "  --wait [SECONDS] when no server runs yet, wait for one (at most SECONDS, 1 to %ld,\n"
                 "                   when given) instead of failing; says so once on stderr\n"
                 "  --pattern WxH    publish a W x H test pattern instead of a file (1 to %d each):\n"
                 "                   colour bars (white, yellow, cyan, green, magenta, red, blue,\n"
                 "                   black), a grey ramp with a bar that moves every frame, the\n"
                 "                   frame number and time in digits, and a stamp of both at the\n"
                 "                   top left, which teskimgnet-grab --stamp reads back (lag,\n"
                 "                   dropped frames)\n"
                 "  --fps F          pattern redraws per second, above 0 and at most 1000 (default 10)\n"
                 "  --replay FILE    publish the pages of a TIFF file (a teskimgnet-record recording,\n"
                 "                   or any TIFF of one or two grey planes of 8 bits, one of 16 or 32,\n"
                 "                   or 8-bit RGB) one after another, each with its own size and type,\n"
                 "                   then withdraw the image and exit 0%s\n"
                 "  --rate R         with --replay: recorded (default: at the recorded capture times;\n"
                 "                   10 a second for a file without them), a number of pages per\n"
                 "                   second (at most 1000), or max (as fast as they can be read)\n"
                 "  --loop           with --replay: start again after the last page, until stopped\n"
                 "  -h, --help       show this text\n"
                 "  --version        show the version\n"
                 "\n"
                 "Exit status: 0 after a stop signal, 1 on a failure (no server, the name in use, a\n"
                 "file that cannot be read), 2 on bad usage.\n",
                 kProg, kProg, kProg, img_type_help("                     ").c_str(), kMaxWaitS, kMaxSide,
#ifdef TESKIMGNET_HAVE_TIFF
                 ""
#else
                 " (this build has no libtiff:\n                   not available)"
#endif
    );
}

int usage_error(const std::string& msg) { return cli_usage_error(kProg, msg); }

int runtime_error(const std::string& msg) { return cli_failure(kProg, msg); }

struct Options {
    std::string name;
    bool replace = false;
    bool haveType = false;
    U32 type = 0;
    bool pattern = false;
    int width = 0, height = 0;
    double fps = 10.0;
    bool wait = false;
    std::string replay;
    enum class Rate { Recorded, Fps, Max } rate = Rate::Recorded;
    double rateFps = 0;
    bool loop = false;
    long waitSeconds = 0;  // 0: no bound
    std::string file;
};

bool parse_size(const char* s, int* w, int* h) {
    std::string text(s);
    for (char& c : text)
        if (c == 'X') c = 'x';
    long v[2] = {0, 0};
    if (!cli_parse_list(text.c_str(), 'x', 2, 1, kMaxSide, v)) return false;
    *w = static_cast<int>(v[0]);
    *h = static_cast<int>(v[1]);
    return true;
}

bool parse_fps(const char* s, double* out) { return cli_parse_real(s, 0.0, 1000.0, out); }

enum LongOpt { kOptName = 1000, kOptReplace, kOptType, kOptPattern, kOptFps, kOptWait, kOptReplay, kOptRate, kOptLoop,
               kOptVersion };

// --wait takes its seconds as an optional argument, which getopt_long only finds in "--wait=S": a
// number right after a lone --wait is joined to it.
std::vector<std::string> join_wait_seconds(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    long n = 0;
    for (size_t i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "--") break;
        if (args[i] == "--wait" && cli_parse_int(args[i + 1].c_str(), 1, kMaxWaitS, &n)) {
            args[i] += "=" + args[i + 1];
            args.erase(args.begin() + static_cast<long>(i) + 1);
        }
    }
    return args;
}

// 0 when parsed, 1 when --help or --version was shown, else the exit status of a usage error.
int parse_args(int argc, char** argv, Options* o) {
    static const option longOpts[] = {
        {"name", required_argument, nullptr, kOptName},       {"replace", no_argument, nullptr, kOptReplace},
        {"type", required_argument, nullptr, kOptType},       {"pattern", required_argument, nullptr, kOptPattern},
        {"fps", required_argument, nullptr, kOptFps},         {"wait", optional_argument, nullptr, kOptWait},
        {"replay", required_argument, nullptr, kOptReplay},   {"rate", required_argument, nullptr, kOptRate},
        {"loop", no_argument, nullptr, kOptLoop},
        {"version", no_argument, nullptr, kOptVersion},       {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0}};
    bool haveFps = false, haveRate = false;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":h", longOpts, nullptr)) != -1) {
        const std::string v = optarg != nullptr ? optarg : "";
        switch (c) {
        case 'h':
            print_usage(stdout);
            return 1;
        case kOptVersion:
            cli_print_version(kProg);
            return 1;
        case kOptReplace:
            o->replace = true;
            break;
        case kOptName: {
            std::string err;
            if (!SharedImage::name_valid(v, &err)) return usage_error(err);
            o->name = v;
            break;
        }
        case kOptType: {
            if (!img_type_parse(v, &o->type)) return usage_error("bad image type \"" + v + "\"");
            I32 bpp = 0, clss = 0;
            if (check_image_type(static_cast<I32>(o->type), &bpp, &clss) < 0)
                return usage_error("image type " + v + " is not a known type");
            o->haveType = true;
            break;
        }
        case kOptPattern:
            if (!parse_size(optarg, &o->width, &o->height))
                return usage_error("bad pattern size \"" + v + "\" (WxH, each 1 to " + std::to_string(kMaxSide) +
                                   ")");
            o->pattern = true;
            break;
        case kOptFps:
            if (!parse_fps(optarg, &o->fps)) return usage_error("bad frame rate \"" + v + "\" (0 < F <= 1000)");
            haveFps = true;
            break;
        case kOptReplay:
            if (v.empty()) return usage_error("--replay needs a file name");
            o->replay = v;
            break;
        case kOptRate:
            if (v == "recorded") o->rate = Options::Rate::Recorded;
            else if (v == "max") o->rate = Options::Rate::Max;
            else if (cli_parse_real(optarg, 0.0, 1000.0, &o->rateFps)) o->rate = Options::Rate::Fps;
            else return usage_error("bad --rate \"" + v + "\" (recorded, max, or pages per second, 0 < R <= 1000)");
            haveRate = true;
            break;
        case kOptLoop:
            o->loop = true;
            break;
        case kOptWait: {
            long n = 0;
            if (optarg != nullptr && !cli_parse_int(optarg, 1, kMaxWaitS, &n))
                return usage_error("bad --wait \"" + v + "\" (whole seconds, 1 to " + std::to_string(kMaxWaitS) +
                                   ")");
            o->wait = true;
            o->waitSeconds = n;
            break;
        }
        case ':':
            return usage_error(cli_missing_value(cli_option_name(optopt, argv[optind - 1])));
        default:
            return usage_error(cli_unknown_option(cli_option_name(optopt, argv[optind - 1])));
        }
    }
    for (; optind < argc; ++optind) {
        if (!o->file.empty()) return usage_error("more than one IMAGE given");
        o->file = argv[optind];
    }
    if (!o->replay.empty()) {
        if (o->pattern || !o->file.empty()) return usage_error("--replay takes the place of IMAGE and --pattern");
        if (o->haveType) return usage_error("--replay takes each page's type from the file: no --type");
    } else if ((haveRate || o->loop)) {
        return usage_error(std::string(haveRate ? "--rate" : "--loop") + " applies to --replay only");
    }
    if (!o->replay.empty() && haveFps) return usage_error("--fps applies to --pattern only (--replay takes --rate)");
    if (o->pattern && !o->file.empty()) return usage_error("give either IMAGE or --pattern, not both");
    if (!o->pattern && o->file.empty() && o->replay.empty()) return usage_error("no IMAGE given");
    if (haveFps && !o->pattern) return usage_error("--fps applies to --pattern only");
    if (o->pattern && o->haveType) {
        I32 bpp = 0, clss = 0;
        check_image_type(static_cast<I32>(o->type), &bpp, &clss);
        // The plane rule starts each further plane of classes 4 and 5 inside the one before, so whole
        // planes cannot be drawn without overwriting each other.
        if (clss == 4 || clss == 5)
            return usage_error("image type " + std::to_string(o->type) + " (channel class " +
                               std::to_string(clss) + ") cannot carry the pattern: its second and third " +
                               "planes begin inside the plane before them");
    }
    if (o->name.empty()) o->name = "/teskimgnet-publish-" + std::to_string(getpid());
    return 0;
}

struct TypeInfo {
    I32 bpp = 8;
    I32 clss = 1;
};

TypeInfo type_info(U32 type) {
    TypeInfo t;
    check_image_type(static_cast<I32>(type), &t.bpp, &t.clss);
    return t;
}

// Stores an 8- or 16-bit sample of depth `depth` into a sample of the type's width, native-endian.
void put_sample(U8* plane, size_t index, I32 bpp, uint32_t v, int depth) {
    if (bpp == 8) {
        plane[index] = static_cast<U8>(depth == 16 ? v >> 8 : v);
    } else if (bpp == 16) {
        const uint16_t s = static_cast<uint16_t>(depth == 16 ? v : v * 257u);
        std::memcpy(plane + 2 * index, &s, sizeof s);
    } else {
        const uint32_t s = depth == 16 ? v * 0x10001u : v * 0x01010101u;
        std::memcpy(plane + 4 * index, &s, sizeof s);
    }
}

void draw_picture(const SharedImage& img, const Picture& pic) {
    const TypeInfo t{img.layout().bpp, img.layout().clss};
    const I32 pitch = img.descriptor().pitch;
    for (int c = 0; c < pic.channels; ++c) {
        U8* plane = img.plane(c);
        for (int y = 0; y < pic.height; ++y)
            for (int x = 0; x < pic.width; ++x)
                put_sample(plane, size_t(y) * pitch + x, t.bpp,
                           pic.samples[(size_t(y) * pic.width + x) * pic.channels + c], pic.depth);
    }
}

// Digits, ':' and '.' of a 3 x 5 font, one row of three bits (left bit first) per entry.
constexpr uint8_t kGlyphs[12][5] = {{7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7},
                                    {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1},
                                    {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}, {0, 2, 0, 2, 0}, {0, 0, 0, 0, 2}};

// text (digits, ':' and '.') in white on a black box at (x0, y0), glyphs scaled by `scale`, cut at
// the image's edges: the frame number and the time for a person to read, beside the stamp.
void draw_text(const SharedImage& img, const std::string& text, int x0, int y0, int scale) {
    const image d = img.descriptor();
    const I32 bpp = img.layout().bpp;
    const int boxW = (static_cast<int>(text.size()) * 4 + 1) * scale, boxH = 7 * scale;
    for (int y = std::max(y0, 0); y < std::min(y0 + boxH, d.dy); ++y) {
        for (int x = std::max(x0, 0); x < std::min(x0 + boxW, d.dx); ++x) {
            const int gx = (x - x0) / scale - 1, gy = (y - y0) / scale - 1;
            const size_t ch = static_cast<size_t>(gx / 4);
            bool on = false;
            if (gx >= 0 && gy >= 0 && gy < 5 && gx % 4 < 3 && ch < text.size()) {
                const char c = text[ch];
                const int glyph = c == ':' ? 10 : c == '.' ? 11 : c - '0';
                on = (kGlyphs[glyph][gy] >> (2 - gx % 4) & 1) != 0;
            }
            for (int p = 0; p < img.layout().planes; ++p)
                put_sample(img.plane(p), size_t(y) * d.pitch + x, bpp, on ? 255 : 0, 8);
        }
    }
}

// The test pattern: eight colour bars over the top two thirds (white, yellow, cyan, green, magenta,
// red, blue, black: the planes' colour order shows at a glance), a grey ramp below with a bright bar
// that moves one step per frame and the frame number and time in digits, and the stamp (frame number and time, stamp.h) at the top left.
// Three planes get red, green and blue, two red and green, one the bars' luma.
void draw_pattern(const SharedImage& img, unsigned frame) {
    static constexpr uint8_t kBars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                            {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    const image d = img.descriptor();
    const TypeInfo t{img.layout().bpp, img.layout().clss};
    const int planes = img.layout().planes;
    const int w = d.dx, h = d.dy;
    // The stamp's strip is left to the stamp alone, written last: a reader that meets a frame being
    // drawn finds the last whole stamp there, not bars.
    StampGeometry g;
    const bool stamped = stamp_geometry(w, h, &g);
    const int stampW = stamped ? g.per_row * g.cell : 0, stampH = stamped ? g.rows * g.cell : 0;
    const int barsEnd = h * 2 / 3;
    const int barW = w / 16 > 2 ? w / 16 : 2;
    const int step = w / 64 > 1 ? w / 64 : 1;
    const int barX = static_cast<int>((uint64_t{frame} * step) % static_cast<uint64_t>(w));
    for (int p = 0; p < planes; ++p) {
        U8* plane = img.plane(p);
        for (int y = 0; y < h; ++y) {
            for (int x = y < stampH ? stampW : 0; x < w; ++x) {
                uint32_t v = 0;
                if (y < barsEnd) {
                    const uint8_t* rgb = kBars[static_cast<int64_t>(x) * 8 / w];
                    v = planes == 1 ? (299u * rgb[0] + 587u * rgb[1] + 114u * rgb[2]) / 1000 : rgb[p];
                } else {
                    v = w > 1 ? uint32_t(x) * 255 / (w - 1) : 128;
                    if ((x - barX + w) % w < barW) v = 255 - v / 4;
                }
                put_sample(plane, size_t(y) * d.pitch + x, t.bpp, v, 8);
            }
        }
    }
    const Stamp stamp{frame, stamp_now_ms()};
    // Frame number and time of day (UTC, to the millisecond) in the ramp's band.
    const int scale = std::max(1, (h - barsEnd) / 24);
    const time_t secs = static_cast<time_t>(stamp.ms / 1000);
    tm utc{};
    gmtime_r(&secs, &utc);
    char clock[32];
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d.%03d", utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(stamp.ms % 1000));
    draw_text(img, std::to_string(frame), scale, barsEnd + scale, scale);
    draw_text(img, clock, scale, barsEnd + 9 * scale, scale);
    if (!stamped) return;
    for (int i = 0; i < g.per_row * g.rows; ++i) {
        const uint32_t v = i < kStampBits && stamp_bit(stamp, i) ? 255 : 0;  // cells past the 96th are black
        const int x0 = (i % g.per_row) * g.cell, y0 = (i / g.per_row) * g.cell;
        for (int p = 0; p < planes; ++p)
            for (int y = y0; y < y0 + g.cell; ++y)
                for (int x = x0; x < x0 + g.cell; ++x)
                    put_sample(img.plane(p), size_t(y) * d.pitch + x, t.bpp, v, 8);
    }
}

// The file's picture decides the default type; an explicit type must carry as many planes as the
// picture has channels, all of full size (classes 1 and 3; 4 and 5 lay out smaller further planes).
int pick_file_type(const Options& o, const Picture& pic, U32* type) {
    if (!o.haveType) {
        *type = pic.channels == 3 ? 2 : (pic.depth == 16 ? 9 : 0);
        return 0;
    }
    const TypeInfo t = type_info(o.type);
    const int wantClss = pic.channels == 3 ? 3 : 1;
    if (t.clss != wantClss)
        return usage_error("image type " + std::to_string(o.type) + " does not fit a " +
                           (pic.channels == 3 ? "RGB" : "grey") + " picture (" + o.file + ")");
    *type = o.type;
    return 0;
}

enum class Fifo { Present, Missing, NotAFifo };

Fifo fifo_state(std::string* err) {
    struct stat st {};
    if (stat(kTeskImgNetCtlPath, &st) != 0) {
        *err = std::string("no server running (no control FIFO at ") + kTeskImgNetCtlPath + ")";
        return Fifo::Missing;
    }
    if (!S_ISFIFO(st.st_mode)) {
        *err = std::string(kTeskImgNetCtlPath) + " is not a FIFO";
        return Fifo::NotAFifo;
    }
    return Fifo::Present;
}

constexpr long kNsPerS = 1000000000L;

// Both nanosecond parts are below one second, so their sum fits a 32-bit long and carries at most once.
timespec ts_add(timespec a, const timespec& b) {
    a.tv_sec += b.tv_sec;
    a.tv_nsec += b.tv_nsec;
    if (a.tv_nsec >= kNsPerS) {
        a.tv_nsec -= kNsPerS;
        ++a.tv_sec;
    }
    return a;
}

// The time between frames as seconds and nanoseconds: below 1 fps a period in nanoseconds alone no
// longer fits the 32-bit long of the target. Rates so low that the period would pass 10^8 s (three
// years) get that period, which keeps deadlines far from the end of a 32-bit time_t.
timespec frame_period(double fps) {
    constexpr double kMaxPeriodS = 1e8;
    const double period = 1.0 / fps;
    if (!(period < kMaxPeriodS)) return timespec{static_cast<time_t>(kMaxPeriodS), 0};
    timespec t{};
    t.tv_sec = static_cast<time_t>(period);
    t.tv_nsec = static_cast<long>((period - static_cast<double>(t.tv_sec)) * 1e9);
    if (t.tv_nsec >= kNsPerS) {  // rounding of the fraction
        t.tv_nsec -= kNsPerS;
        ++t.tv_sec;
    }
    return t;
}

bool ts_before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Waits until `deadline` or a stop signal, with the stop signals unblocked only inside pselect, so
// that a signal arriving between the flag test and the wait cannot be missed.
void wait_until(const timespec& deadline, const sigset_t& waitMask) {
    for (timespec now{}; !gStop;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (!ts_before(now, deadline)) return;
        timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_nsec += kNsPerS;
            --left.tv_sec;
        }
        pselect(0, nullptr, nullptr, nullptr, &left, &waitMask);
    }
}

// True when no server reads the control FIFO: it is missing, or opening it to write without
// blocking finds no reader. Other failures (no permission, say) are no reason to wait.
bool server_absent() {
    const int fd = open(kTeskImgNetCtlPath, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const int e = errno;
    if (fd >= 0) {
        close(fd);
        return false;
    }
    return e == ENOENT || e == ENXIO;
}

// Announces img; with --wait, while no server reads the FIFO, tries again every kKeepEveryNs until
// one does, the bound passes or a stop signal comes (0 then, nothing announced). 0 or the exit status.
int announce_or_wait(SharedImage& img, const Options& o, const sigset_t& waitMask) {
    std::string err;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const timespec deadline = ts_add(now, timespec{static_cast<time_t>(o.waitSeconds), 0});
    bool told = false, retried = false;
    for (;;) {
        if (fifo_state(&err) == Fifo::NotAFifo) return runtime_error(err);
        if (img.announce(&err) == 0) return 0;
        if (!o.wait) return runtime_error(err);
        // A server there now, yet the announcement failed: once more, in case it came in between.
        if (!server_absent()) {
            if (retried) return runtime_error(err);
            retried = true;
            continue;
        }
        retried = false;
        if (!told) {
            std::fprintf(stderr, "%s: waiting for a server (%s)\n", kProg, err.c_str());
            told = true;
        }
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (o.waitSeconds > 0 && !ts_before(now, deadline))
            return runtime_error("no server appeared within " + std::to_string(o.waitSeconds) + " s");
        timespec next = ts_add(now, timespec{0, kKeepEveryNs});
        if (o.waitSeconds > 0 && ts_before(deadline, next)) next = deadline;
        wait_until(next, waitMask);
        if (gStop) return 0;
    }
}


// Creates img under the options' name, saying who holds the name when that is why it fails. 0 or
// the exit status of the failure reported.
int create_image(SharedImage& img, const Options& o, U32 type, int width, int height) {
    std::string err;
    const TypeInfo t = type_info(type);
    if (img.create(o.name, type, width, height, img_default_pitch(width, img_planes(t.clss)), &err,
                   o.replace ? ExistingName::Replace : ExistingName::Refuse) == 0)
        return 0;
    std::vector<pid_t> holders;
    std::string ignored;
    if (!o.replace && shm_name_holders(o.name, &holders, &ignored) == 0 && !holders.empty())
        err += "; choose another --name, or take it over with --replace";
    return runtime_error(err);
}

void print_published(const Options& o, int width, int height, U32 type) {
    std::printf("published %s %dx%d type %u\n", o.name.c_str(), width, height, static_cast<unsigned>(type));
    std::fflush(stdout);
}

#ifdef TESKIMGNET_HAVE_TIFF
// Pages of a recording read one ahead of the one shown, and when each is due.
struct Replay {
    RecordingReader reader;
    RecPage page;                 // the page to show next
    U32 type = 0;                 // its image type
    uint64_t index = 0;           // its number in this pass through the file
    int64_t firstUs = 0;          // the capture time of this pass's first page
    bool timed = true;            // every page so far had a capture time
    timespec base{};              // when this pass's first page was shown
    timespec lastDue{};
    int64_t lastOffsetUs = 0;
    int64_t gapUs = 100000;       // the last interval between pages, for the wrap and the end
    bool ended = false;
    timespec endAt{};

    // Reads the next page, from the start again with --loop. False at the end (*err empty) or on a
    // failure or a page no type takes (*err set).
    bool read(const Options& o, std::string* err) {
        if (!reader.next(&page, err)) {
            if (!err->empty() || !o.loop || reader.position() == 0) return false;
            if (!reader.rewind(err) || !reader.next(&page, err)) return false;
            index = 0;
            base = ts_add(lastDue, us_timespec(gapUs));
        }
        if (!recording_image_type(page.planes, page.bytes_per_sample, &type)) {
            *err = "page " + std::to_string(reader.position() - 1) + " fits no image type";
            return false;
        }
        RecPageInfo info;
        const bool hasTime = recording_parse_page_json(page.description, &info);
        if (index == 0) firstUs = info.time_us;
        if (!hasTime && timed && o.rate == Options::Rate::Recorded) {
            timed = false;
            cli_warning(kProg, "page " + std::to_string(reader.position() - 1) +
                                   " has no capture time: played at 10 pages a second");
        }
        int64_t off = 0;
        if (o.rate == Options::Rate::Fps) off = static_cast<int64_t>(static_cast<double>(index) * 1e6 / o.rateFps);
        else if (o.rate == Options::Rate::Recorded) off = timed ? info.time_us - firstUs : static_cast<int64_t>(index) * 100000;
        // Times that go back (a file from elsewhere) show the page at once, not earlier.
        if (index > 0) {
            off = std::max(off, lastOffsetUs);
            gapUs = off - lastOffsetUs;
        }
        lastOffsetUs = off;
        ++index;
        return true;
    }

    // When the page just read is due; a replay more than a second behind (suspended, a slow disk)
    // takes up the pace from now rather than racing to catch up.
    timespec due(const timespec& now) {
        timespec t = ts_add(base, us_timespec(lastOffsetUs));
        const timespec late = ts_add(t, timespec{1, 0});
        if (ts_before(late, now)) {
            base = ts_add(base, timespec{now.tv_sec - t.tv_sec, 0});
            t = ts_add(base, us_timespec(lastOffsetUs));
        }
        return t;
    }

    static timespec us_timespec(int64_t us) {
        if (us < 0) us = 0;
        return timespec{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    }
};

bool same_shape(const SharedImage& img, const RecPage& p, U32 type) {
    const image d = img.descriptor();
    return d.type == type && d.dx == p.width && d.dy == p.height;
}

void draw_page(const SharedImage& img, const RecPage& p) {
    const image d = img.descriptor();
    const size_t rowBytes = size_t(p.width) * p.bytes_per_sample;
    const size_t planeBytes = rowBytes * p.height;
    for (int c = 0; c < p.planes; ++c)
        for (int y = 0; y < p.height; ++y)
            std::memcpy(img.plane(c) + size_t(y) * d.pitch * p.bytes_per_sample,
                        p.samples.data() + c * planeBytes + y * rowBytes, rowBytes);
}

// Shows the replay's page: drawn into img, or into an image made anew when its size or type
// differs (announced at once, and said on stdout like the first). 0 or the exit status.
int show_page(SharedImage& img, const Options& o, const Replay& r) {
    if (same_shape(img, r.page, r.type)) {
        draw_page(img, r.page);
        return 0;
    }
    img.withdraw();
    img = SharedImage();
    if (const int rc = create_image(img, o, r.type, r.page.width, r.page.height); rc != 0) return rc;
    draw_page(img, r.page);
    std::string err;
    if (img.announce(&err) != 0) return runtime_error(err);
    print_published(o, r.page.width, r.page.height, r.type);
    return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args = join_wait_seconds(argc, argv);
    std::vector<char*> argp;
    for (std::string& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    Options o;
    if (const int r = parse_args(static_cast<int>(args.size()), argp.data(), &o); r != 0) return r == 1 ? 0 : r;

    Picture pic;
    std::string err;
    U32 type = o.haveType ? o.type : 0;
    const bool replaying = !o.replay.empty();
#ifdef TESKIMGNET_HAVE_TIFF
    Replay replay;
    if (replaying && (!replay.reader.open(o.replay, &err) || !replay.read(o, &err)))
        return runtime_error(err.empty() ? o.replay + " holds no page" : err);
    if (replaying) type = replay.type;
#else
    if (replaying) return runtime_error("--replay: this build has no TIFF support (libtiff was not found)");
#endif
    if (!o.pattern && !replaying) {
        if (!picture_read(o.file, &pic, &err)) return runtime_error(err);
        if (pic.alpha_dropped)
            cli_warning(kProg, o.file + " has an alpha channel or transparency, which is dropped (not composited)");
        if (const int r = pick_file_type(o, pic, &type); r != 0) return r;
    }
    // Before any object exists, so that a missing server leaves nothing behind; with --wait the
    // object is made and drawn, and announced once a server is there.
    if (const Fifo f = fifo_state(&err); f == Fifo::NotAFifo || (f == Fifo::Missing && !o.wait))
        return runtime_error(err);

    // Every way a terminal stops a program withdraws the image: SIGHUP (the terminal closed) and
    // SIGQUIT as well as SIGINT and SIGTERM. A SIGHUP ignored from the start (nohup) stays ignored.
    std::vector<int> stopSignals{SIGINT, SIGTERM, SIGQUIT};
    struct sigaction hup {};
    if (sigaction(SIGHUP, nullptr, &hup) != 0 || hup.sa_handler != SIG_IGN) stopSignals.push_back(SIGHUP);

    // Stop signals stay blocked but while waiting; a write into a FIFO whose reader has just gone
    // must fail with EPIPE rather than end the process with the object still named.
    sigset_t stopSet, waitMask;
    sigemptyset(&stopSet);
    for (int sig : stopSignals) sigaddset(&stopSet, sig);
    sigprocmask(SIG_BLOCK, &stopSet, &waitMask);
    for (int sig : stopSignals) sigdelset(&waitMask, sig);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the wait ends on the signal
    for (int sig : stopSignals) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int width = o.pattern ? o.width : pic.width;
    int height = o.pattern ? o.height : pic.height;
#ifdef TESKIMGNET_HAVE_TIFF
    if (replaying) {
        width = replay.page.width;
        height = replay.page.height;
    }
#endif
    SharedImage img;
    if (const int r = create_image(img, o, type, width, height); r != 0) return r;
    if (o.pattern)
        draw_pattern(img, 0);
#ifdef TESKIMGNET_HAVE_TIFF
    else if (replaying)
        draw_page(img, replay.page);
#endif
    else
        draw_picture(img, pic);
    pic = Picture{};  // the samples live on in the shared object only
    // img withdraws itself on every way out.
    if (const int r = announce_or_wait(img, o, waitMask); r != 0 || gStop) return r;

    print_published(o, width, height, type);

    // One loop for the pattern's frames and for keeping the image announced: a server that restarts
    // gets the record again within kKeepEveryNs.
    const timespec period = frame_period(o.fps);
    const timespec keepEvery{0, kKeepEveryNs};
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec nextFrame = ts_add(now, period);
    timespec nextKeep = ts_add(now, keepEvery);
    unsigned frame = 1;
    AnnounceState lastState = AnnounceState::Kept;
    int rc = 0;
#ifdef TESKIMGNET_HAVE_TIFF
    // The first page is up; the second is due by its time.
    if (replaying) {
        replay.lastDue = replay.base = now;
        if (replay.read(o, &err)) {
            nextFrame = replay.due(now);
        } else if (!err.empty()) {
            img.withdraw();
            return runtime_error(err);
        } else {
            replay.ended = true;
            replay.endAt = ts_add(now, Replay::us_timespec(replay.gapUs));
        }
    }
#endif
    while (!gStop) {
        timespec next = nextKeep;
        if ((o.pattern || replaying) && ts_before(nextFrame, next)) next = nextFrame;
#ifdef TESKIMGNET_HAVE_TIFF
        if (replaying && replay.ended) next = ts_before(replay.endAt, nextKeep) ? replay.endAt : nextKeep;
#endif
        wait_until(next, waitMask);
        if (gStop) break;
        clock_gettime(CLOCK_MONOTONIC, &now);
#ifdef TESKIMGNET_HAVE_TIFF
        if (replaying && replay.ended && !ts_before(now, replay.endAt)) break;
        if (replaying && !replay.ended && !ts_before(now, nextFrame)) {
            if ((rc = show_page(img, o, replay)) != 0) break;
            replay.lastDue = nextFrame;
            if (replay.read(o, &err)) {
                nextFrame = replay.due(now);
            } else if (!err.empty()) {
                rc = runtime_error(err);
                break;
            } else {
                // The last page stays up for as long as the one before it did.
                replay.ended = true;
                replay.endAt = ts_add(replay.lastDue, Replay::us_timespec(replay.gapUs));
            }
        }
#endif
        if (o.pattern && !ts_before(now, nextFrame)) {
            draw_pattern(img, frame++);
            // Behind schedule (suspended, say): pick up from now instead of racing to catch up.
            if (ts_before(ts_add(nextFrame, period), now)) nextFrame = now;
            nextFrame = ts_add(nextFrame, period);
        }
        if (!ts_before(now, nextKeep)) {
            nextKeep = ts_add(now, keepEvery);
            const AnnounceState st = img.keep_announced(&err);
            // Taken over with --replace: the image is no longer ours to announce.
            if (st == AnnounceState::NameLost) {
                rc = runtime_error(err);
                break;
            }
            if (st == AnnounceState::Failed && lastState != AnnounceState::Failed)
                cli_warning(kProg, err + " (trying again)");
            lastState = st;
        }
    }

    img.withdraw();
    return rc;
}
