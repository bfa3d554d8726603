// teskimgnet-hub: the one client of a device's server that every other client goes through. Native
// clients speak the unchanged protocol to the hub's port and get the replies the server would give;
// browsers get the HTTP front; the server sees one connection, with requests that cannot end it.
#include <getopt.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "core.h"
#include "devices.h"
#include "teskimgnetsrv/eventlog.h"
#ifdef TESKIMGNET_HUB_HTTP
#include "hub_http.h"
#endif

namespace {

constexpr const char* kProg = "teskimgnet-hub";

void print_usage(FILE* out) {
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
                 "  -h, --help           show this text\n"
                 "  --version            show the version\n"
                 "\n"
                 "TESKIMGNET_LOG=1 logs clients, the upstream connections and refused requests on stderr.\n"
                 "Exit status: 0 after SIGINT or SIGTERM, 1 when an address cannot be served, 2 on bad usage.\n",
                 kProg, kProg);
}

bool parse_ms(const char* s, int* out) {
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (end == s || *end != '\0' || v < 0 || v > 3600 * 1000) return false;
    *out = static_cast<int>(v);
    return true;
}

struct Options {
    std::string server = "127.0.0.1:2002";
    std::string listen = "127.0.0.1:2003";
    std::string http = "127.0.0.1:8080";
    std::vector<std::string> hostNames;
    std::vector<std::string> devices;
    std::string devicesFile;
    int linger = 2000;
    int timeout = 4000;
};

// 0 to run, or the exit status.
int parse(int argc, char** argv, Options* o) {
    enum { kServer = 256, kListen, kHttp, kHost, kDevice, kDevices, kLinger, kTimeout, kVersion };
    static const option longs[] = {
        {"server", required_argument, nullptr, kServer},   {"listen", required_argument, nullptr, kListen},
        {"http", required_argument, nullptr, kHttp},       {"host-name", required_argument, nullptr, kHost},
        {"device", required_argument, nullptr, kDevice},   {"devices", required_argument, nullptr, kDevices},
        {"linger", required_argument, nullptr, kLinger},   {"timeout", required_argument, nullptr, kTimeout},
        {"help", no_argument, nullptr, 'h'},               {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0}};
    opterr = 0;
    int c;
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
            if (!parse_ms(optarg, &o->timeout) || o->timeout < 100)
                return cli_usage_error(kProg, "bad --timeout: " + std::string(optarg));
            break;
        case 'h': print_usage(stdout); return -1;
        case kVersion: cli_print_version(kProg); return -1;
        case ':': return cli_usage_error(kProg, cli_missing_value(argv[optind - 1]));
        default: return cli_usage_error(kProg, cli_unknown_option(argv[optind - 1]));
        }
    }
    if (optind < argc) return cli_usage_error(kProg, "unexpected argument '" + std::string(argv[optind]) + "'");
    return 0;
}

// The devices to serve: the fleet's, or the one --server with --listen.
int devices_of(const Options& o, HubCoreConfig* cfg) {
    std::string err;
    for (const std::string& d : o.devices) {
        HubDevice dev;
        if (!hubdev_parse_option(d, &dev, &err) || !hubdev_add(&cfg->devices, dev, &err))
            return cli_usage_error(kProg, "--device " + d + ": " + err);
    }
    if (!o.devicesFile.empty()) {
        HubDeviceList file;
        if (!hubdev_read_file(o.devicesFile, &file, &err)) return cli_failure(kProg, err);
        for (HubDevice& d : file)
            if (!hubdev_add(&cfg->devices, d, &err)) return cli_failure(kProg, o.devicesFile + ": " + err);
        cfg->devices_file = o.devicesFile;
    }
    if (!cfg->devices.empty() || !o.devicesFile.empty()) return 0;
    HubDevice one;
    if (!hubdev_parse_endpoint(o.server, &one.server, &err)) return cli_usage_error(kProg, "--server: " + err);
    if (!hubdev_parse_endpoint(o.listen, &one.listen, &err)) return cli_usage_error(kProg, "--listen: " + err);
    cfg->devices.push_back(one);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Frames and replies of a few MiB each are allocated and freed all the time: keep them on the heap
    // rather than in fresh mappings (a page fault per 4 KiB on every reply otherwise).
    mallopt(M_MMAP_THRESHOLD, 512 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
    evlog_init();
    // A descriptor per client: take every one the hard limit allows.
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    Options o;
    if (const int r = parse(argc, argv, &o); r != 0) return r < 0 ? 0 : r;
    HubCoreConfig cfg;
    if (const int r = devices_of(o, &cfg); r != 0) return r;
    const bool single = o.devices.empty() && o.devicesFile.empty();
    cfg.linger_ms = o.linger;
    cfg.timeout_ms = o.timeout;
    HubCore core(cfg);
    std::string err;
    if (!core.open(&err)) return cli_failure(kProg, err);
#ifdef TESKIMGNET_HUB_HTTP
    std::unique_ptr<HubHttp> http;
    if (o.http != "none") {
        HubHttpConfig hc;
        hc.listen = o.http;
        hc.host_names = o.hostNames;
        hc.single = single;
        http = hub_http_start(core, hc, &err);
        if (!http) return cli_failure(kProg, err);
        std::printf("%s\n", http->banner(kProg).c_str());
    }
#else
    (void)single;
#endif
    std::fflush(stdout);
    core.run();
#ifdef TESKIMGNET_HUB_HTTP
    http.reset();
#endif
    return 0;
}
