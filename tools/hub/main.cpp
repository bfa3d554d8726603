// teskimgnet-hub: the one client of a device's server that every other client goes through. Native
// clients speak the unchanged protocol to the hub's port and get the replies the server would give;
// browsers get the HTTP front; the server sees one connection, with requests that cannot end it.
#include <arpa/inet.h>
#include <getopt.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "budget.h"
#include "cli.h"
#include "core.h"
#include "devices.h"
#include "teskimgnetsrv/eventlog.h"
#ifdef TESKIMGNET_HUB_HTTP
#include "hub_http.h"
#endif

namespace {

constexpr const char* kProg = "teskimgnet-hub";
// Both the name shown in messages and the one called_as_web looks for in argv[0], so changing it
// changes which file name selects the web mode.
constexpr const char* kWebProg = "teskimgnet-web";

void print_usage(FILE* out) {
    // The text is a printf format whose two %s both take kProg; a literal percent sign added to it
    // would have to be doubled.
    std::fprintf(out,
                 "Usage: %s [--server HOST:PORT] [--listen ADDR:PORT] [--http ADDR:PORT] [--linger MS]\n"
                 "       %s --device NAME=HOST:PORT[,listen=ADDR:PORT]... | --devices FILE  [--http ...]\n"
                 "\n"
                 "Stands in front of image servers so that any number of clients share each one: native\n"
                 "clients (teskimgnet-grab, Python, anything speaking the protocol) connect to the hub's\n"
                 "port and get byte for byte the replies the server would give; browsers get the viewer,\n"
                 "MJPEG streams and snapshots over HTTP. The server sees one connection, held while anyone\n"
                 "watches, whose requests no change of the image can make fatal.\n"
                 "\n"
                 "  --server HOST:PORT   the image server (default 127.0.0.1:2002)\n"
                 "  --listen ADDR:PORT   native clients of that server (default 127.0.0.1:2003)\n"
                 "  --device NAME=HOST:PORT[,listen=ADDR:PORT]\n"
                 "                       one device of a fleet, with its own native port (repeatable)\n"
                 "  --devices FILE       devices, one 'NAME HOST:PORT [native-listen ADDR:PORT]' a line;\n"
                 "                       re-read on SIGHUP\n"
                 "  --http ADDR:PORT     browsers (default 127.0.0.1:8080); 'none' for no HTTP side\n"
                 "  --host-name NAME     a Host header to accept besides localhost names (repeatable)\n"
                 "  --linger MS          keep a device this long after its last client (default 2000)\n"
                 "  --timeout MS         a device silent this long is away (default 4000)\n"
                 "  --max-memory MIB     memory held for clients at once: stream parts, snapshots,\n"
                 "                       frames, native replies (default 256); beyond, HTTP gets 503\n"
                 "                       and native requests wait\n"
                 "  --max-per-address N  connections from one client address, native and HTTP\n"
                 "                       together (default 256)\n"
                 "  --trust-proxy ADDR   HTTP from ADDR is a proxy's: its X-Forwarded-For names the client\n"
                 "  --max-fps N          parts a browser stream gets a second at most (default 30; a\n"
                 "                       stream's fps= lowers its own); a device watched only by\n"
                 "                       browsers is fetched no faster; 0: no cap\n"
                 "  -h, --help           show this text\n"
                 "  --version            show the version\n"
                 "\n"
                 "TESKIMGNET_LOG=1 logs clients, the upstream connections and refused requests on stderr.\n"
                 "Exit status: 0 after SIGINT or SIGTERM, 1 when an address cannot be served, 2 on bad usage.\n",
                 kProg, kProg);
}

// Milliseconds from 0 to 3600000, one hour. *out is written only on success, so a refused value
// leaves the default in place.
bool parse_ms(const char* s, int* out) {
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    // end == s catches text without digits and *end catches a tail such as "20s". Overflow needs
    // no errno check: strtol then returns LONG_MAX or LONG_MIN, which the range refuses.
    if (end == s || *end != '\0' || v < 0 || v > 3600 * 1000) return false;
    *out = static_cast<int>(v);
    return true;
}

// The defaults of both programs; parse and parse_web overwrite what the command line names. An
// empty listen means no native port, and http set to "none" means no HTTP side.
struct Options {
    std::string server = "127.0.0.1:2002";
    std::string listen = "127.0.0.1:2003";
    std::string http = "127.0.0.1:8080";
    std::vector<std::string> hostNames;
    std::vector<std::string> devices;
    std::string devicesFile;
    int linger = 2000;
    int timeout = 4000;
    // Kept in MiB as the option gives it: the default is shifted down from bytes here and main
    // shifts the final value up again.
    size_t maxMemoryMiB = kHubDefaultMaxMemory >> 20;
    size_t maxPerAddress = kHubDefaultMaxPerAddress;
    std::string trustProxy;
    size_t maxFps = 30;
};

// A whole number from lo to hi.
bool parse_count(const char* s, size_t lo, size_t hi, size_t* out) {
    char* end = nullptr;
    // strtoull reports overflow through errno but does not clear it on success, so a value left by
    // an earlier call would refuse a good number.
    errno = 0;
    const unsigned long long v = std::strtoull(s, &end, 10);
    // strtoull takes a minus sign and wraps the value round, so "-1" would come out as the largest
    // number; the sign is therefore looked for in the text itself.
    if (end == s || *end != '\0' || errno != 0 || s[0] == '-' || v < lo || v > hi) return false;
    *out = static_cast<size_t>(v);
    return true;
}

// 0 to run, or the exit status.
int parse(int argc, char** argv, Options* o) {
    // Starting at 256 keeps these codes above every character getopt_long can return, such as 'h',
    // ':' and '?'.
    enum { kServer = 256, kListen, kHttp, kHost, kDevice, kDevices, kLinger, kTimeout, kMaxMemory, kPerAddress,
           kTrustProxy, kMaxFps, kVersion };
    static const option longs[] = {
        {"server", required_argument, nullptr, kServer},   {"listen", required_argument, nullptr, kListen},
        {"http", required_argument, nullptr, kHttp},       {"host-name", required_argument, nullptr, kHost},
        {"device", required_argument, nullptr, kDevice},   {"devices", required_argument, nullptr, kDevices},
        {"linger", required_argument, nullptr, kLinger},   {"timeout", required_argument, nullptr, kTimeout},
        {"max-memory", required_argument, nullptr, kMaxMemory},
        {"max-per-address", required_argument, nullptr, kPerAddress},
        {"trust-proxy", required_argument, nullptr, kTrustProxy},
        {"max-fps", required_argument, nullptr, kMaxFps},
        {"help", no_argument, nullptr, 'h'},               {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0}};
    // getopt_long's own messages are turned off, since the cases below word them through the cli
    // helpers.
    opterr = 0;
    int c;
    // The leading colon in ":h" makes a missing value come back as ':' instead of '?', which lets
    // the two errors be told apart.
    while ((c = getopt_long(argc, argv, ":h", longs, nullptr)) != -1) {
        switch (c) {
        case kServer: o->server = optarg; break;
        case kListen: o->listen = optarg; break;
        case kHttp: o->http = optarg; break;
        case kHost: o->hostNames.push_back(optarg); break;
        case kDevice: o->devices.push_back(optarg); break;
        case kDevices: o->devicesFile = optarg; break;
        case kLinger:
            if (!parse_ms(optarg, &o->linger)) return cli_usage_error(kProg, "bad --linger: " + std::string(optarg));
            break;
        case kTimeout:
            // parse_ms alone would let 0 to 99 through; those are refused here, after o->timeout
            // has been written, which does no harm as the program then ends.
            if (!parse_ms(optarg, &o->timeout) || o->timeout < 100)
                return cli_usage_error(kProg, "bad --timeout: " + std::string(optarg));
            break;
        case kMaxMemory:
            // The upper bound of 1048576 MiB also keeps main's shift in range: it becomes 2 to the
            // power 40 bytes, which fits a 64-bit size_t.
            if (!parse_count(optarg, 16, 1 << 20, &o->maxMemoryMiB))
                return cli_usage_error(kProg, "bad --max-memory (16 to 1048576 MiB): " + std::string(optarg));
            break;
        case kPerAddress:
            if (!parse_count(optarg, 1, 1 << 20, &o->maxPerAddress))
                return cli_usage_error(kProg, "bad --max-per-address: " + std::string(optarg));
            break;
        // The braces give the case's variables a scope of their own; without them the later labels
        // would jump past their initialisation, which C++ forbids.
        case kTrustProxy: {
            // An address as the hub shows a peer: numeric, IPv6 in brackets.
            in6_addr a6{};
            const std::string a = optarg;
            in_addr a4{};
            // inet_pton knows no brackets, so they are cut off first: "[::1]" has 5 characters and
            // substr(1, 3) leaves "::1". A bare "::1" fails here and as IPv4, and is refused.
            const bool v6 = a.size() > 2 && a.front() == '[' && a.back() == ']' &&
                            inet_pton(AF_INET6, a.substr(1, a.size() - 2).c_str(), &a6) == 1;
            if (!v6 && inet_pton(AF_INET, a.c_str(), &a4) != 1)
                return cli_usage_error(kProg, "bad --trust-proxy (an IPv4 address or [IPv6]): " + a);
            // Stored as typed, brackets included, not in the binary form that inet_pton made only
            // to check it.
            o->trustProxy = a;
            break;
        }
        case kMaxFps:
            // Zero is let through on purpose: it stands for no cap, not for no frames.
            if (!parse_count(optarg, 0, 1000, &o->maxFps))
                return cli_usage_error(kProg, "bad --max-fps (0 to 1000): " + std::string(optarg));
            break;
        // -1 tells main to stop with status 0, as the text asked for has been printed; the options
        // after this one are not looked at.
        case 'h': print_usage(stdout); return -1;
        case kVersion: cli_print_version(kProg); return -1;
        // getopt_long has already stepped past the option, so the word at fault is the one before
        // optind.
        case ':': return cli_usage_error(kProg, cli_missing_value(argv[optind - 1]));
        default: return cli_usage_error(kProg, cli_unknown_option(argv[optind - 1]));
        }
    }
    // Whatever is left after the options is an operand, and the program takes none.
    if (optind < argc) return cli_usage_error(kProg, "unexpected argument '" + std::string(argv[optind]) + "'");
    return 0;
}

// The devices to serve: the fleet's, or the one --server with --listen.
int devices_of(const Options& o, HubCoreConfig* cfg) {
    std::string err;
    // Devices of the command line go in before those of the file, so a clash that hubdev_add finds
    // between the two is reported against the file.
    for (const std::string& d : o.devices) {
        HubDevice dev;
        if (!hubdev_parse_option(d, &dev, &err) || !hubdev_add(&cfg->devices, dev, &err))
            return cli_usage_error(kProg, "--device " + d + ": " + err);
    }
    if (!o.devicesFile.empty()) {
        HubDeviceList file;
        // Trouble with the file ends through cli_failure, not cli_usage_error: the command line
        // itself was well formed.
        if (!hubdev_read_file(o.devicesFile, &file, &err)) return cli_failure(kProg, err);
        for (HubDevice& d : file)
            if (!hubdev_add(&cfg->devices, d, &err)) return cli_failure(kProg, o.devicesFile + ": " + err);
        // Handed on only once the whole file has been read and added; the core needs the path to
        // read it again on SIGHUP.
        cfg->devices_file = o.devicesFile;
    }
    // A devices file without entries still counts as a fleet: the hub starts with no device
    // instead of falling back to --server. Once --device or --devices is given, --server and
    // --listen play no part.
    if (!cfg->devices.empty() || !o.devicesFile.empty()) return 0;
    HubDevice one;
    if (!hubdev_parse_endpoint(o.server, &one.server, &err)) return cli_usage_error(kProg, "--server: " + err);
    // No --listen (teskimgnet-web): no native port.
    if (!o.listen.empty() && !hubdev_parse_endpoint(o.listen, &one.listen, &err))
        return cli_usage_error(kProg, "--listen: " + err);
    cfg->devices.push_back(one);
    return 0;
}

// ---- teskimgnet-web: the same program with only its HTTP side, under the bridge's old name and options ----

void print_web_usage(FILE* out) {
    // A printf format like the hub's, here with a single %s for kWebProg.
    std::fprintf(out,
                 "Usage: %s [--server HOST:PORT] [--listen ADDR:PORT] [--linger MS] [--host-name NAME]\n"
                 "\n"
                 "Serves the image of a teskimgnetsrv to browsers: a viewer page at /, an MJPEG stream\n"
                 "at /stream.mjpg, PNG and JPEG snapshots at /snapshot.png and /snapshot.jpg, the exact\n"
                 "reply of a recent frame at /frame.bin and the connection's state as JSON at /status.\n"
                 "All browsers share one connection to the image server, held only while somebody\n"
                 "watches. It is teskimgnet-hub without the native port.\n"
                 "\n"
                 "  --server HOST:PORT  the image server (default 127.0.0.1:2002)\n"
                 "  --listen ADDR:PORT  where to serve HTTP (default 127.0.0.1:8080; port 0 picks one)\n"
                 "  --linger MS         keep the image server this long after the last viewer left\n"
                 "                      (default 2000), then let other clients have it\n"
                 "  --host-name NAME    a Host header to accept besides localhost names (repeatable)\n"
                 "  -h, --help          show this text\n"
                 "  --version           show the version\n"
                 "\n"
                 "Stream and snapshots take window=X,Y,W,H (default: the whole image) and step=S or\n"
                 "step=SX,SY (default 1); the stream and the JPEG snapshot also quality=Q, 1 to 100\n"
                 "(default 80); the stream also fps=N, parts a second at most (default and cap 30);\n"
                 "frame.bin also frame=SEQ, the X-Frame number of one of the view's last frames (410\n"
                 "once it is gone; the newest without it).\n"
                 "\n"
                 "TESKIMGNET_LOG=1 logs browsers, the upstream connection and refused requests on stderr.\n"
                 "Exit status: 0 after SIGINT, SIGTERM, SIGHUP or SIGQUIT, 1 when the address cannot be\n"
                 "served, 2 on bad usage.\n",
                 kWebProg);
}

// "HOST:PORT" or "[V6]:PORT"; the port 1 to 65535 (0 too when allowZero).
bool web_host_port(const std::string& s, bool allowZero) {
    // The last colon splits host from port, so the colons of an IPv6 address stay in the host:
    // "[::1]:8080" gives "[::1]" and "8080".
    const size_t colon = s.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == s.size()) return false;
    const std::string h = s.substr(0, colon);
    // A host that opens a bracket must close it and hold something between, so "[]" with its two
    // characters is refused.
    if (h.front() == '[' && (h.size() < 3 || h.back() != ']')) return false;
    const std::string p = s.substr(colon + 1);
    // At most five characters, all digits, and not empty by the check above: std::stoi can then
    // neither throw nor overflow, its largest input being 99999.
    if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    const int v = std::stoi(p);
    return v <= 65535 && (v != 0 || allowZero);
}

// The bridge's command line into the hub's options: --listen is the HTTP address, no native port.
int parse_web(int argc, char** argv, Options* o) {
    enum { kServer = 256, kListen, kHost, kLinger, kVersion };
    static const option longs[] = {
        {"server", required_argument, nullptr, kServer}, {"listen", required_argument, nullptr, kListen},
        {"linger", required_argument, nullptr, kLinger}, {"host-name", required_argument, nullptr, kHost},
        {"help", no_argument, nullptr, 'h'},             {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0}};
    // Clears the default native address, which devices_of takes as no native port. The --listen
    // option below fills o->http instead.
    o->listen.clear();
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":h", longs, nullptr)) != -1) {
        // optarg is null for options without a value, and a std::string must not be built from a
        // null pointer.
        const std::string arg = optarg != nullptr ? optarg : "";
        switch (c) {
        case kServer:
            if (!web_host_port(arg, false))
                return cli_usage_error(kWebProg, "bad --server (HOST:PORT, port 1 to 65535): " + arg);
            o->server = arg;
            break;
        case kListen:
            // Port 0 is accepted only here, where the system can pick a free port to listen on;
            // for a server to connect to it would mean nothing.
            if (!web_host_port(arg, true))
                return cli_usage_error(kWebProg, "bad --listen (ADDR:PORT, port 0 to 65535): " + arg);
            o->http = arg;
            break;
        case kHost: o->hostNames.push_back(arg); break;
        case kLinger:
            // The first character must be a digit because strtol, inside parse_ms, would also take
            // leading blanks or a sign. The limit is ten minutes, against the hour that parse_ms
            // allows.
            if (arg.empty() || arg[0] < '0' || arg[0] > '9' || !parse_ms(optarg, &o->linger) || o->linger > 600000)
                return cli_usage_error(kWebProg, "bad --linger (0 to 600000 ms): " + arg);
            break;
        case 'h': print_web_usage(stdout); return -1;
        case kVersion: cli_print_version(kWebProg); return -1;
        case ':': return cli_usage_error(kWebProg, cli_missing_value(argv[optind - 1]));
        default: return cli_usage_error(kWebProg, cli_unknown_option(argv[optind - 1]));
        }
    }
    if (optind < argc) return cli_usage_error(kWebProg, "unexpected argument: " + std::string(argv[optind]));
    return 0;
}

// Only the last part of the path counts, so "/usr/bin/teskimgnet-web" matches, as does a link of
// that name to the hub's binary.
bool called_as_web(const char* argv0) {
    const char* slash = std::strrchr(argv0, '/');
    return std::strcmp(slash != nullptr ? slash + 1 : argv0, kWebProg) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Every buffer of frame or reply size in a mapping of its own, so that freeing it gives it back to
    // the system: glibc would otherwise raise this threshold to the largest block freed so far and keep
    // such blocks in its arenas, holding every peak (the frames' own buffers are reused, upstream.cpp).
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    evlog_init();
    // A descriptor per client: take every one the hard limit allows.
    rlimit rl{};
    // Raising the soft limit up to the hard one needs no privilege. Failure is passed over: the
    // program then runs with the limit it was given.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    // argv[0] may be null when argc is 0, so the count is checked before the name is read.
    const bool web = argc > 0 && called_as_web(argv[0]);
    const char* prog = web ? kWebProg : kProg;
    if (web) {
        // A stop signal that comes before the loop takes them still ends it with status 0.
        sigset_t stops;
        sigemptyset(&stops);
        for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&stops, sig);
        // A blocked signal stays pending until something takes it, and threads started later
        // inherit the mask, so this has to come before any is created.
        pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    }
    Options o;
    // Three outcomes of parsing: 0 goes on, a negative value (help or version shown) becomes exit
    // status 0, and a positive one is itself the exit status.
    if (const int r = web ? parse_web(argc, argv, &o) : parse(argc, argv, &o); r != 0) return r < 0 ? 0 : r;
    HubCoreConfig cfg;
    if (const int r = devices_of(o, &cfg); r != 0) return r;
    // For the web program SIGHUP is a stop signal; the hub reads its devices file again on it.
    cfg.hangup_stops = web;
    if (web) cfg.notice_prog = kWebProg;
    // Decided by how the devices were named, not by their number: one --device alone already makes
    // a fleet, and single is then false.
    const bool single = o.devices.empty() && o.devicesFile.empty();
    cfg.linger_ms = o.linger;
    cfg.timeout_ms = o.timeout;
    cfg.watch_fps = static_cast<double>(o.maxFps);
    // Both limits are set before the core opens its ports, so they hold from the first client on.
    // The default of 256 MiB becomes 268435456 bytes.
    hub_budget().set_limit(o.maxMemoryMiB << 20);
    hub_addresses().set_limit(o.maxPerAddress);
    HubCore core(cfg);
    std::string err;
    // Opening comes before the HTTP side starts, because hub_http_start is handed this core.
    if (!core.open(&err)) return cli_failure(prog, err);
#ifdef TESKIMGNET_HUB_HTTP
    std::unique_ptr<HubHttp> http;
    // The web program cannot switch HTTP off this way: its --listen must contain a colon, which
    // "none" lacks.
    if (o.http != "none") {
        HubHttpConfig hc;
        hc.listen = o.http;
        hc.host_names = o.hostNames;
        hc.single = single;
        hc.trust_proxy = o.trustProxy;
        hc.max_fps = static_cast<double>(o.maxFps);
        http = hub_http_start(core, hc, &err);
        if (!http) return cli_failure(prog, err);
        std::printf("%s\n", http->banner(prog).c_str());
    }
#else
    (void)single;
#endif
    // Into a pipe or file stdout is fully buffered, and run() does not return until the hub stops;
    // unflushed, the banner would not be seen until then.
    std::fflush(stdout);
    core.run();
#ifdef TESKIMGNET_HUB_HTTP
    // The HTTP side was given a reference to core, so it must go while core still exists. With
    // "none" the pointer is null and the reset does nothing.
    http.reset();
#endif
    return 0;
}
