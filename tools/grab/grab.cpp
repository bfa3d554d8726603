// teskimgnet-grab: asks a running teskimgnetsrv for a window of its image and writes what comes back
// to a picture file (PNG, PGM, PPM) or as the raw payload.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "client.h"
#include "imagefile.h"
#include "notice.h"
#include "stamp_reply.h"
#include "core/image_names.h"
#include "core/image.h"
#include "core/wire.h"

namespace {

constexpr const char* kProg = "teskimgnet-grab";
// The server served its placeholder: no producer has an image attached.
constexpr int kExitPlaceholder = 3;
// Whole grabs tried while the image keeps changing under them (stale announcements being taken).
constexpr int kGrabAttempts = 3;
// The server pauses after every reply and serves one client at a time: be patient with replies.
constexpr int kIoTimeoutMs = 30000;

void print_usage(FILE* out) {
    std::fprintf(out,
                 "Usage: %s [-H HOST] [-p PORT] [-w X,Y,W,H] [-s SX,SY] [-n COUNT] [--planes N] [--bpp B]\n"
                 "       %*s [--type T] [--stack] [--stats] [--stamp] -o FILE\n"
                 "       %s [-H HOST] [-p PORT] [-n COUNT] --stamp\n"
                 "\n"
                 "Requests a window of the image a teskimgnetsrv serves and writes the reply to FILE.\n"
                 "\n"
                 "  -H HOST        server host (default 127.0.0.1)\n"
                 "  -p PORT        server port (default %d)\n"
                 "  -w X,Y,W,H     window: left column, top row, width, height (default: the whole image,\n"
                 "                 or %d x %d while no producer is attached)\n"
                 "  -s SX,SY       horizontal and vertical step between samples (default 1,1)\n"
                 "  -n COUNT       number of replies to request (default 1)\n"
                 "  --planes N     take the payload as N planes (1 to 3) instead of asking the server;\n"
                 "                 needs --bpp too\n"
                 "  --bpp B        bits per sample: 8, 16 or 32; needs --planes too\n"
                 "  --type T       read the payload with the planes and bits per sample of image\n"
                 "                 type T, a name below or a number; instead of --planes and --bpp\n"
                 "%s"
                 "  --stack        write the planes one below the other as one grey picture\n"
                 "                 (two planes, and any .pgm file, are always stacked)\n"
                 "  --stats        print replies per second and MB/s on stderr at the end\n"
                 "  --stamp        read the stamp of teskimgnet-publish's test pattern from each reply\n"
                 "                 and print \"frame N lag MS ms\" on stdout: the frame's number and\n"
                 "                 its age in milliseconds (by this machine's clock); -o is optional\n"
                 "  -o FILE        output file; its extension picks the format:\n"
                 "                 .png  8-bit grey, RGB for three planes, 16-bit grey for 16-bit samples\n"
                 "                 .pgm / .ppm  binary netpbm (.ppm needs three planes)\n"
                 "                 .raw  the payload exactly as received (the only format for 32-bit)\n"
                 "                 With -n, a number in FILE such as frame-%%04d.png gives every reply its\n"
                 "                 own file, counted from 0; otherwise FILE holds the last reply.\n"
                 "                 %%%% in FILE stands for a '%%'.\n"
                 "  -h, --help     show this text\n"
                 "  --version      show the version\n"
                 "\n"
                 "A window must begin inside the image; one reaching beyond its edge is cut there.\n"
                 "The server serves one client at a time; when it has not answered within %d s,\n"
                 "grab says so once on stderr and goes on waiting (up to %d s).\n"
                 "While the image changes under the grab (records that waited for a client being\n"
                 "taken one per request), grab asks again, up to %d times.\n"
                 "\n"
                 "Exit status: 0 on success, 1 on a connection, protocol or file error, 2 on bad usage,\n"
                 "3 when no image is published and FILE holds the server's placeholder picture.\n",
                 kProg, static_cast<int>(std::strlen(kProg)), "", kProg, kImgNetPort, kClientPlaceholderWidth,
                 kClientPlaceholderHeight, img_type_help("                   ").c_str(), kNoticeQuietMs / 1000,
                 kIoTimeoutMs / 1000, kGrabAttempts);
}

int usage_error(const std::string& msg) { return cli_usage_error(kProg, msg); }

int failure(const std::string& msg) { return cli_failure(kProg, msg); }

// Widest number a file name may ask for: far beyond any series, and well inside NamePattern's buffer.
constexpr long kMaxNumberWidth = 32;

// FILE with at most one printf-style integer conversion (%d, %04d, %-5i, %u) at most kMaxNumberWidth
// characters wide; "%%" is a '%' everywhere.
struct NamePattern {
    bool numbered = false;
    std::string prefix, conversion, suffix;

    std::string name(long n) const {
        char num[64];  // the width or a long's 20 characters, and the terminating NUL
        static_assert(sizeof num > kMaxNumberWidth && sizeof num > 20);
        std::snprintf(num, sizeof num, conversion.c_str(), n);
        return prefix + num + suffix;
    }
};

bool parse_pattern(const std::string& file, NamePattern* out, std::string* err) {
    NamePattern p;
    std::string* part = &p.prefix;
    for (size_t i = 0; i < file.size(); ++i) {
        if (file[i] != '%') {
            *part += file[i];
            continue;
        }
        if (i + 1 < file.size() && file[i + 1] == '%') {
            *part += '%';
            ++i;
            continue;
        }
        size_t j = i + 1;
        while (j < file.size() && std::strchr("0-+ ", file[j]) != nullptr) ++j;
        const size_t flags = j - i - 1;
        const size_t widthAt = j;
        while (j < file.size() && file[j] >= '0' && file[j] <= '9') ++j;
        if (j >= file.size() || std::strchr("diu", file[j]) == nullptr || flags > 4) {
            *err = "FILE may hold only one number like %d or %04d (write %% for a '%'): " + file;
            return false;
        }
        if (j - widthAt > 2 || (j > widthAt && std::stol(file.substr(widthAt, j - widthAt)) > kMaxNumberWidth)) {
            *err = "the number in FILE may be at most " + std::to_string(kMaxNumberWidth) +
                   " characters wide: " + file;
            return false;
        }
        if (p.numbered) {
            *err = "FILE holds more than one number: " + file;
            return false;
        }
        p.numbered = true;
        p.conversion = file.substr(i, j - i) + "ld";
        part = &p.suffix;
        i = j;
    }
    *out = p;
    return true;
}

struct Options {
    std::string host = "127.0.0.1";
    int port = kImgNetPort;
    bool haveWindow = false;
    long window[4] = {0, 0, 0, 0};
    long step[2] = {1, 1};
    long count = 1;
    int planes = 0;    // 0: from the probe
    int bits = 0;      // 0: from the probe
    bool stack = false;
    bool stats = false;
    bool stamp = false;
    std::string out;
    std::string throughHub;  // this command through a teskimgnet-hub on this machine, for the busy notice
};

// The command line without its -H and -p, at the hub's native port: what the busy notice offers.
std::string command_through_hub(int argc, char** argv) {
    std::vector<std::string> words = {kProg, "-p", std::to_string(kNoticeHubPort)};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool shortWithValue = a.size() == 2 && a[0] == '-' && std::string("Hpwsno").find(a[1]) != std::string::npos;
        const bool longWithValue = a == "--planes" || a == "--bpp" || a == "--type";
        if (a == "--") {
            words.insert(words.end(), argv + i, argv + argc);
            break;
        }
        if (a == "-H" || a == "-p") {
            ++i;
        } else if (a.size() > 2 && (a.rfind("-H", 0) == 0 || a.rfind("-p", 0) == 0)) {
            continue;
        } else if ((shortWithValue || longWithValue) && i + 1 < argc) {
            words.push_back(a);
            words.emplace_back(argv[++i]);
        } else {
            words.push_back(a);
        }
    }
    return notice_shell_words(words);
}

enum LongOpt { kOptPlanes = 1000, kOptBpp, kOptType, kOptStack, kOptStats, kOptStamp, kOptVersion };

// 0 to go on, otherwise the exit status (after --help, or a usage error already reported).
int parse_args(int argc, char** argv, Options* o) {
    static const option longOpts[] = {
        {"planes", required_argument, nullptr, kOptPlanes}, {"bpp", required_argument, nullptr, kOptBpp},
        {"stack", no_argument, nullptr, kOptStack},         {"stats", no_argument, nullptr, kOptStats},
        {"stamp", no_argument, nullptr, kOptStamp},
        {"type", required_argument, nullptr, kOptType},     {"version", no_argument, nullptr, kOptVersion},
        {"help", no_argument, nullptr, 'h'},                {nullptr, 0, nullptr, 0}};
    bool haveType = false;
    bool byNumbers = false;
    std::string bad;
    opterr = 0;
    int c;
    long v = 0;
    while ((c = getopt_long(argc, argv, ":H:p:w:s:n:o:h", longOpts, nullptr)) != -1) {
        switch (c) {
        case 'H':
            if (*optarg == '\0') return usage_error("-H needs a host name or address");
            o->host = optarg;
            break;
        case 'p':
            if (!cli_parse_int(optarg, 1, 65535, &v)) return usage_error(std::string("bad port: ") + optarg);
            o->port = static_cast<int>(v);
            break;
        case 'w':
            if (!cli_parse_window(optarg, o->window, &bad)) return usage_error(bad);
            o->haveWindow = true;
            break;
        case 's':
            if (!cli_parse_step(optarg, o->step, &bad)) return usage_error(bad);
            break;
        case 'n':
            if (!cli_parse_int(optarg, 1, LONG_MAX, &o->count))
                return usage_error(std::string("bad count (at least 1): ") + optarg);
            break;
        case 'o':
            if (*optarg == '\0') return usage_error("-o needs a file name");
            o->out = optarg;
            break;
        case kOptPlanes:
            if (!cli_parse_int(optarg, 1, 3, &v)) return usage_error(std::string("bad --planes (1 to 3): ") + optarg);
            o->planes = static_cast<int>(v);
            byNumbers = true;
            break;
        case kOptBpp:
            if (!cli_parse_int(optarg, 8, 32, &v) || (v != 8 && v != 16 && v != 32))
                return usage_error(std::string("bad --bpp (8, 16 or 32): ") + optarg);
            o->bits = static_cast<int>(v);
            byNumbers = true;
            break;
        case kOptType: {
            U32 t = 0;
            I32 bpp = 0, clss = 0;
            if (!img_type_parse(optarg, &t) || check_image_type(static_cast<I32>(t), &bpp, &clss) < 0)
                return usage_error(std::string("bad --type (a name or the number of a listed type): ") + optarg);
            haveType = true;
            o->planes = img_planes(clss);
            o->bits = bpp;
            break;
        }
        case kOptVersion:
            cli_print_version(kProg);
            return -1;
        case kOptStack:
            o->stack = true;
            break;
        case kOptStats:
            o->stats = true;
            break;
        case kOptStamp:
            o->stamp = true;
            break;
        case 'h':
            print_usage(stdout);
            return -1;
        case ':':
            return usage_error(cli_missing_value(cli_option_name(optopt, argv[optind - 1])));
        default:
            return usage_error(cli_unknown_option(cli_option_name(optopt, argv[optind - 1])));
        }
    }
    if (optind < argc) return usage_error(std::string("unexpected argument: ") + argv[optind]);
    if (o->out.empty() && !o->stamp) return usage_error("no output file: give -o FILE (or --stamp)");
    if (haveType && byNumbers) return usage_error("--type stands for --planes and --bpp: give one or the other");
    if ((o->planes == 0) != (o->bits == 0)) return usage_error("--planes and --bpp go together");
    return 0;
}

// Refuses formats that cannot hold the payload, before anything is requested.
bool format_fits(ImageFormat fmt, int planes, int bytesPerSample, bool stack, std::string* err) {
    if (bytesPerSample == 4 && fmt != ImageFormat::Raw) {
        *err = "32-bit samples can only be written to a .raw file";
        return false;
    }
    if (fmt == ImageFormat::Ppm && (planes != 3 || stack)) {
        *err = stack ? "--stack writes a grey picture: use .pgm or .png, not .ppm"
                     : "a .ppm file needs three planes, this image has " + std::to_string(planes) +
                           ": use .pgm or .png";
        return false;
    }
    return true;
}

bool write_reply(const std::string& path, ImageFormat fmt, const ClientWindow& w, const std::vector<U8>& payload,
                 bool stack, std::string* err) {
    if (fmt == ImageFormat::Raw) return raw_write(path, payload, err);
    const bool stacked = stack || fmt == ImageFormat::Pgm;
    const Picture pic = picture_from_planes(payload.data(), w.xcnt, w.ycnt, w.planes, w.bytes_per_sample, stacked);
    return picture_write(path, pic, err);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// What one grab found: the layout it worked under, the last reply and its window, and, when the
// image changed under it, what the change was (empty otherwise).
struct Grab {
    ClientLayout layout;
    ClientReply reply;
    ClientWindow window;
    std::string changed;
    double elapsed = 0;
    long stamps = 0;  // replies whose stamp was read
    int64_t totalBytes = 0;
};

// Probes, requests the window o.count times and probes again. 0 with *g filled (g->changed set when
// the image changed and the grab should be made again), or the exit status of a failure reported.
int grab_once(ClientConnection& conn, const Options& o, ImageFormat fmt, const NamePattern& names, bool first,
              Grab* g) {
    std::string err;
    const bool byHand = o.planes != 0;
    // Always probed, even with a layout given by hand: the image's size decides the server's clip, and
    // a window it cannot serve ends the server. It also gives the default window.
    ClientLayout probed;
    ClientStatus st;
    {
        // Only the first exchange waits for another client: once answered, the server serves this one.
        std::optional<NoticeTimer> quiet;
        if (first)
            quiet.emplace(kNoticeQuietMs, [&o] {
                std::fprintf(stderr, "%s: %s\n", kProg, notice_busy_text(o.host, o.port, o.throughHub).c_str());
            });
        st = conn.probe(&probed);
    }
    if (!st.ok()) return failure("probe: " + st.message);
    // Planes and sample size given by hand decide how replies are read. They may split a reply's rows
    // into planes other than the server does, so a served window is then only checked to be no larger
    // than asked for.
    const ClientLayout layout = byHand ? ClientLayout{probed.attached, probed.width, probed.height, o.planes,
                                                      o.bits / 8, false}
                                       : probed;
    g->layout = probed;
    if (!byHand && !format_fits(fmt, layout.planes, layout.bytes_per_sample, o.stack, &err))
        return usage_error(err);

    ImgNetRequest req =
        client_whole_request(layout, static_cast<I32>(o.step[0]), static_cast<I32>(o.step[1]));
    if (o.haveWindow) {
        req.x0 = static_cast<I32>(o.window[0]);
        req.y0 = static_cast<I32>(o.window[1]);
        req.dx = static_cast<I32>(o.window[2]);
        req.dy = static_cast<I32>(o.window[3]);
    }
    // What the server will do, under the image as probed (a window that begins outside it is refused,
    // the one policy of the client library); with a layout by hand, also what reading the reply under
    // it will accept.
    ClientWindow plan;
    st = client_plan_window(probed, req, &plan);
    if (st.ok() && byHand) st = client_plan_window(layout, req, &plan);
    // A window the user gave is bad usage; the whole image, taken by default, is no fault of theirs.
    if (!st.ok())
        return o.haveWindow ? usage_error(st.message) : failure("cannot grab the whole image: " + st.message);

    const bool progress = o.count > 1 && isatty(STDERR_FILENO);
    bool progressShown = false;
    const auto t0 = std::chrono::steady_clock::now();
    double lastShown = 0;
    for (long i = 0; i < o.count; ++i) {
        st = conn.request(req, &g->reply);
        if (st.ok()) st = client_check_reply(layout, req, g->reply, &g->window);
        if (!st.ok()) {
            if (progressShown) std::fputc('\n', stderr);
            // A reply that no longer fits the layout: the image changed; grab again. The stream is
            // still in step after a mismatch, so the connection goes on.
            if (st.err == ClientErr::Mismatch && conn.is_open()) {
                // Under a layout given by hand a reply that does not fit may only mean a layout that
                // this image's replies cannot take: a change only when a probe shows one.
                if (byHand) {
                    ClientLayout now;
                    if (const ClientStatus again = conn.probe_once(&now); !again.ok())
                        return failure("probe: " + again.message);
                    if (client_same_layout(probed, now))
                        return usage_error("the replies do not fit " + std::to_string(o.planes) + " plane" +
                                           (o.planes > 1 ? "s" : "") + " of " + std::to_string(o.bits) +
                                           "-bit samples: the server serves " +
                                           (probed.attached ? client_layout_text(probed)
                                                            : "the placeholder picture, one plane of 8-bit samples"));
                }
                g->changed = client_layout_text(probed) + " at the start, then " + st.message;
                return 0;
            }
            return failure(o.count > 1 ? "reply " + std::to_string(i) + ": " + st.message : st.message);
        }
        g->totalBytes += g->reply.hdr.bytes;
        if (o.stamp) {
            Stamp stamp;
            if (stamp_from_reply(probed, g->window, g->reply.payload, &stamp, &err)) {
                std::printf("frame %u lag %lld ms\n", stamp.frame,
                            static_cast<long long>(stamp_now_ms()) - static_cast<long long>(stamp.ms));
                ++g->stamps;
            } else if (!err.empty()) {
                return failure("--stamp: " + err);
            } else {
                std::printf("no stamp\n");
            }
        }
        if (names.numbered && !write_reply(names.name(i), fmt, g->window, g->reply.payload, o.stack, &err)) {
            if (progressShown) std::fputc('\n', stderr);
            return failure(err);
        }
        if (progress) {
            const double t = seconds_since(t0);
            if (t - lastShown >= 0.5 || i + 1 == o.count) {
                lastShown = t;
                progressShown = true;
                std::fprintf(stderr, "\r%ld/%ld replies, %.1f replies/s, %.2f MB/s ", i + 1, o.count,
                             t > 0 ? (i + 1) / t : 0.0, t > 0 ? g->totalBytes / t / 1e6 : 0.0);
            }
        }
    }
    g->elapsed = seconds_since(t0);
    if (progressShown) std::fputc('\n', stderr);
    // Some changes of the image give replies that pass every check (client.h); one still in place now
    // shows in a second probe.
    ClientLayout after;
    st = conn.probe_once(&after);
    if (!st.ok()) return failure("probe after the last reply: " + st.message);
    if (!client_same_layout(probed, after))
        g->changed = client_layout_text(probed) + " at the start, " + client_layout_text(after) + " at the end";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (const int rc = parse_args(argc, argv, &o); rc != 0) return rc < 0 ? 0 : rc;
    o.throughHub = command_through_hub(argc, argv);

    // --stamp alone writes no file: the payload is only read.
    const ImageFormat fmt = o.out.empty() ? ImageFormat::Raw : image_format_from_path(o.out);
    if (fmt == ImageFormat::Unknown)
        return usage_error("cannot tell the format of " + o.out + ": use .png, .pgm, .ppm or .raw");
    if (fmt == ImageFormat::Png && !image_png_supported())
        return usage_error("this build has no PNG support: use .pgm, .ppm or .raw");
    NamePattern names;
    std::string err;
    if (!parse_pattern(o.out, &names, &err)) return usage_error(err);
    const bool byHand = o.planes != 0;
    if (byHand && !format_fits(fmt, o.planes, o.bits / 8, o.stack, &err)) return usage_error(err);

    ClientConnection conn;
    ClientStatus st = conn.connect(o.host, o.port);
    if (!st.ok()) return failure(st.message);
    conn.set_io_timeout(kIoTimeoutMs);

    // Records that producers wrote while no client was connected are taken one per request, so the
    // image may change under the first requests. The probe asks until the layout holds still, and a
    // grab whose replies or closing probe show a change is made again, up to kGrabAttempts times.
    std::string changes;
    for (int attempt = 1;; ++attempt) {
        Grab g;
        const int rc = grab_once(conn, o, fmt, names, attempt == 1, &g);
        if (rc != 0) return rc;
        if (g.changed.empty()) {
            conn.end();
            if (!o.out.empty() && !names.numbered && !write_reply(names.prefix, fmt, g.window, g.reply.payload, o.stack, &err))
                return failure(err);
            if (o.stats)
                std::fprintf(stderr, "%ld replies in %.3f s: %.1f replies/s, %.3f MB/s\n", o.count, g.elapsed,
                             g.elapsed > 0 ? o.count / g.elapsed : 0.0,
                             g.elapsed > 0 ? g.totalBytes / g.elapsed / 1e6 : 0.0);
            if (o.stamp && g.stamps == 0) return failure("--stamp: no reply held a readable stamp");
            if (!g.layout.attached) {
                std::fprintf(stderr, "%s: no image published: the placeholder picture was served\n", kProg);
                return kExitPlaceholder;
            }
            return 0;
        }
        changes += (changes.empty() ? "" : "; ") + g.changed;
        if (attempt == kGrabAttempts)
            return failure("the image changed during the grab, " + std::to_string(kGrabAttempts) +
                           " times: " + changes);
    }
}
