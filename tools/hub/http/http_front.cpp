// The routes of the hub's HTTP front and the shared renderings behind them.
//
// Every (device, view, format) that somebody watches is a slot: it holds the interest in the view
// (so the core fetches it), the newest rendering (the JPEG part of a stream, a PNG, or the exact
// native reply), and the connections waiting for it. A slot renders each new frame once, on a worker,
// whatever the number of its viewers; a frame that comes while the slot renders is not queued: when
// the worker is done the slot renders the newest frame there is.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "budget.h"
#include "view.h"
#include "client.h"
#include "core/window.h"
#include "devices.h"
#include "hub_http.h"
#include "hub_impl.h"
#include "teskimgnetsrv/eventlog.h"
#include "http_pages.h"
#include "http_server.h"
#include "imagefile.h"
#include "jpeg.h"
#include "levels.h"
#include "query.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

constexpr const char* kBoundary = "teskimgnetframe";
// A stream or snapshot waits this long for a device's first frame before it is refused.
constexpr Ms kFirstFrameWait{4000};
// A snapshot or frame waits this long for a rendering of a frame it asked for.
constexpr Ms kRenderWait{10000};
// A stream whose view brings no new frame this long is sent its last part again: it keeps a video
// player's picture and tells a viewer that left from one that stays.
constexpr Ms kRepeat{1000};
// A slot nobody has used this long lets its interest go (the cache of a snapshot URL lives as long).
constexpr Ms kSlotIdle{5000};
constexpr int kTickMs = 100;
// Distinct (device, view, format) renderings at once; beyond, new views are refused with 503. Each
// holds at most one JPEG; PNGs and replies are not kept once sent.
constexpr size_t kMaxSlots = 256;

enum class Format { Jpeg, Png, Raw, Histogram };

struct SlotKey {
    std::string device;
    ViewKey view;
    Format format = Format::Jpeg;
    int quality = 0;
    Levels levels;  // JPEG and histogram; Default until the device's sample width is known
    Cmap cmap = Cmap::Grey;
    auto operator<=>(const SlotKey&) const = default;
};

// What a worker made of one frame for one slot.
struct Rendering {
    enum Kind { Ok, NotHeld, Failed } kind = Failed;
    int status = 0;            // with Failed
    std::string why;           // with Failed
    uint64_t seq = 0;
    HttpBody body;             // the JPEG, PNG or reply
    HttpBody part;             // a stream's part: boundary, headers, JPEG, CRLF (JPEG only)
    std::vector<std::pair<std::string, std::string>> headers;  // X-Frame and the rest
    int64_t arrivedMs = 0;     // the frame's arrival, Unix milliseconds
};

struct Waiter {
    uint64_t conn;
    Clock::time_point until;
    std::string etag;  // If-None-Match
};

struct Slot {
    SlotKey key;
    std::shared_ptr<void> watch;
    std::set<uint64_t> streams;        // streaming
    std::vector<Waiter> starting;      // streams waiting for their first part
    std::vector<Waiter> waiters;       // snapshots and frames
    bool busy = false;
    bool dirty = false;
    bool cached = false;               // a snapshot or frame was asked of it: kept kSlotIdle for its URL
    HubReplyBuffer buf;                // the worker's while busy
    std::shared_ptr<const Rendering> last;
    Clock::time_point lastSent{}, lastUsed{};
};

struct DeviceStats {
    uint64_t renders = 0;  // JPEG encodes, PNG encodes and cuts made for HTTP clients
    uint64_t jpegs = 0;
    uint64_t frames = 0;   // frames published while somebody watched over HTTP
};

std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (const unsigned char c : s) {
        if (c == '"' || c == '\\') out += {'\\', static_cast<char>(c)};
        else if (c >= 0x20) out += static_cast<char>(c);
        else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        }
    }
    return out + "\"";
}

ClientLayout layout_of(const HubFrame& f) {
    ClientLayout l;
    l.attached = f.attached;
    l.width = f.attached ? f.width : 0;
    l.height = f.attached ? f.height : 0;
    l.planes = f.planes;
    l.bytes_per_sample = f.bits / 8;
    return l;
}

std::string image_text(const HubFrame& f) {
    if (!f.attached) return "placeholder";
    return std::to_string(f.planes) + (f.planes == 1 ? " plane, " : " planes, ") + std::to_string(f.bits) + "-bit";
}

std::string size_text(const HubFrame& f) {
    return f.attached ? std::to_string(f.width) + "x" + std::to_string(f.height)
                      : std::to_string(kClientPlaceholderWidth) + "x" + std::to_string(kClientPlaceholderHeight);
}

int64_t unix_ms(Clock::time_point t) {
    const auto now = std::chrono::system_clock::now();
    return std::chrono::duration_cast<Ms>((now - (Clock::now() - t)).time_since_epoch()).count();
}

// The view's samples after the clip and the step, planes counted.
uint64_t view_samples(const ClientWindow& w) {
    return static_cast<uint64_t>(w.xcnt) * static_cast<uint64_t>(w.ycnt) * static_cast<uint64_t>(w.planes);
}

// Plans a view under a frame: begins inside, safe for the server, and not larger than the limit.
bool plan_checked(const ViewKey& v, const HubFrame& f, size_t maxSamples, ClientWindow* w, std::string* why) {
    if (ClientStatus st = plan_view(v, layout_of(f), w); !st.ok()) {
        *why = "the image server cannot serve this view: " + st.message;
        return false;
    }
    if (view_samples(*w) > maxSamples) {
        *why = "a view of " + std::to_string(view_samples(*w)) + " samples is larger than this hub serves (" +
               std::to_string(maxSamples) + "): choose a larger step or a smaller window";
        return false;
    }
    return true;
}

// What rendering a view of w takes at most while it runs: the cut reply and, for a picture, the
// encoder's copy and its output. Charged to the budget before the work starts.
size_t render_bytes(Format fmt, const ClientWindow& w) {
    const size_t reply = kImgNetReplyHeaderSize + w.payload_bytes();
    return fmt == Format::Raw ? reply : reply + 2 * w.payload_bytes() + (64u << 10);
}

// Renders frame f for the slot's key; runs on a worker. work is the charge taken for it: what the
// rendering keeps (the reply in buf, the part, the picture) takes its share along, the rest goes.
Rendering render(const SlotKey& k, const HubFrame& f, double fps, size_t maxSamples, HubReplyBuffer* buf,
                 HubCharge work) {
    Rendering r;
    r.seq = f.seq;
    r.arrivedMs = unix_ms(f.arrived);
    ClientWindow w;
    if (!plan_checked(k.view, f, maxSamples, &w, &r.why)) {
        r.status = 400;
        return r;
    }
    const ImgNetRequest req = k.view.request(layout_of(f));
    // The placeholder's marker steps with the frame number: a frame asked for by number and as the
    // newest are the same bytes.
    buf->nr = static_cast<I32>(f.seq & 0x7fffffff);
    HubReplyPtr reply;
    const char* why = "";
    switch (hub_cut(f, req, buf, &reply, &why)) {
    case HubCut::Reply: break;
    case HubCut::NotHeld: r.kind = Rendering::NotHeld; return r;
    case HubCut::End:
    case HubCut::Refused:
        r.status = 400;
        r.why = std::string("the image server cannot serve this view: ") + why;
        return r;
    }
    if (!reply || reply->size() != kImgNetReplyHeaderSize + w.payload_bytes()) {
        r.status = 500;
        r.why = "the cut reply does not have the planned size";
        return r;
    }
    if (buf->last == reply) {  // kept for the next placeholder: counted while kept
        buf->last = hub_charged(reply, work.split(reply->size()));
        reply = buf->last;
    } else if (k.format == Format::Raw) {
        reply = hub_charged(reply, work.split(reply->size()));
    }
    char fpsText[32];
    std::snprintf(fpsText, sizeof fpsText, "%.1f", fps);
    const std::string window = std::to_string(w.x0) + "," + std::to_string(w.y0) + "," + std::to_string(w.dx) + "," +
                               std::to_string(w.dy);
    const std::string step = std::to_string(w.incrx) + "," + std::to_string(w.incry);
    r.headers = {{"X-Frame", std::to_string(f.seq)},
                 {"X-Window", window},
                 {"X-Step", step},
                 {"X-Image-Size", size_text(f)},
                 {"X-Image", image_text(f)},
                 {"X-Fps", fpsText},
                 {"X-Frame-Time", std::to_string(r.arrivedMs)}};
    const U8* payload = reply->data() + kImgNetReplyHeaderSize;
    const size_t plane = static_cast<size_t>(w.xcnt) * static_cast<size_t>(w.ycnt);
    // The levels of this frame: auto reads the view's own samples, which the histogram shows too.
    const Levels levels = levels_resolve(k.levels, w.bytes_per_sample);
    std::optional<SampleStats> stats;
    if (k.format == Format::Histogram || (k.format == Format::Jpeg && (levels.mode == Levels::Auto || w.bytes_per_sample > 1)))
        stats = sample_stats(payload, plane * static_cast<size_t>(w.planes), w.bytes_per_sample);
    const LevelRange range = levels_range(levels, stats ? &*stats : nullptr, w.bytes_per_sample);
    if (k.format == Format::Jpeg || k.format == Format::Histogram) {
        r.headers.emplace_back("X-Levels", std::to_string(range.lo) + "," + std::to_string(range.hi));
        if (stats) r.headers.emplace_back("X-Data-Bits", std::to_string(stats->data_bits()));
    }
    if (k.format == Format::Histogram) {
        std::string j = "{\"frame\":" + std::to_string(f.seq) + ",\"window\":[" + window + "],\"step\":[" + step + "]," +
                        histogram_json(*stats, levels, range, 256) + "}";
        r.body = HttpBody(std::make_shared<const std::string>(std::move(j)));
    } else if (k.format == Format::Raw) {
        r.body = HttpBody(reply);
    } else if (k.format == Format::Png) {
        std::vector<uint8_t> png;
        std::string err;
        if (!picture_encode_png(picture_from_planes(payload, w.xcnt, w.ycnt, w.planes, w.bytes_per_sample, false), &png,
                                &err)) {
            r.status = 500;
            r.why = err;
            return r;
        }
        const size_t n = png.size();
        r.body = HttpBody(hub_charged(std::make_shared<const std::vector<uint8_t>>(std::move(png)), work.split(n)));
    } else {
        std::string jpeg, err;
        if (!jpeg_encode_planes(payload, w.xcnt, w.ycnt, w.planes, w.bytes_per_sample, range, k.cmap, k.quality, &jpeg,
                                &err)) {
            r.status = 500;
            r.why = err;
            return r;
        }
        // One buffer for the stream's part; the snapshot's body is the JPEG inside it.
        std::string head = std::string("--") + kBoundary + "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                           std::to_string(jpeg.size()) + "\r\n";
        for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
        head += "\r\n";
        auto part = std::make_shared<std::string>();
        part->reserve(head.size() + jpeg.size() + 2);
        *part += head;
        *part += jpeg;
        *part += "\r\n";
        HttpBytes shared = hub_charged(HttpBytes(part), work.split(part->size()));
        r.part = HttpBody(shared);
        r.body = HttpBody(shared);
        r.body.data += head.size();
        r.body.size = jpeg.size();
    }
    r.kind = Rendering::Ok;
    return r;
}

// The addresses of this machine's interfaces that are up, for a wildcard listen address (0.0.0.0 or
// ::), the loopback last; the address itself otherwise.
std::vector<std::string> reachable_hosts(const std::string& host) {
    const bool any4 = host == "0.0.0.0", any6 = host == "::";
    if (!any4 && !any6) return {host};
    std::vector<std::string> out, loop;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
            if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
            const int family = i->ifa_addr->sa_family;
            // An IPv6 socket on :: takes IPv4 too; link-local addresses need a zone, left out.
            if (family != AF_INET && (family != AF_INET6 || !any6)) continue;
            char text[INET6_ADDRSTRLEN] = "";
            const void* a = family == AF_INET ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr)
                                              : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr);
            if (family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr))
                continue;
            if (inet_ntop(family, a, text, sizeof text) == nullptr) continue;
            auto& to = (i->ifa_flags & IFF_LOOPBACK) != 0 ? loop : out;
            if (std::find(to.begin(), to.end(), text) == to.end()) to.emplace_back(text);
        }
        freeifaddrs(list);
    }
    out.insert(out.end(), loop.begin(), loop.end());
    if (out.empty()) out.push_back(any4 ? "127.0.0.1" : "::1");
    return out;
}

// ADDR:PORT as a device's address is written, port 0 (any free port) allowed too.
bool parse_listen(const std::string& text, HubEndpoint* out, std::string* err) {
    const bool any = text.size() > 2 && text.compare(text.size() - 2, 2, ":0") == 0;
    if (!hubdev_parse_endpoint(any ? text.substr(0, text.size() - 1) + "1" : text, out, err)) return false;
    if (any) out->port = 0;
    return true;
}

class HttpFront final : public HubHttp {
public:
    HttpFront(HubFrames& frames, const HubHttpConfig& cfg, HttpServerOptions so)
        : frames_(frames), cfg_(cfg), srv_(std::move(so), [this](const HttpConn& c, const HttpRequest& r) { route(c, r); },
                                           [this](uint64_t id) { closed(id); }) {
        boot_ = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
    }

    ~HttpFront() override {
        sub_.reset();
        srv_.stop();
    }

    bool start(std::string* err) {
        if (!srv_.bind(err)) return false;
        srv_.every(kTickMs, [this] { tick(); });
        srv_.on_ended([this](uint64_t id) { ended(id); });
        // The core calls on its own thread: hand the frame's device over to the loop.
        sub_ = frames_.subscribe([this](const std::string& device, const HubFramePtr&) {
            srv_.post([this, device] { on_frame(device); });
        });
        srv_.start();
        return true;
    }

    int port() const override { return srv_.port(); }

    // "teskimgnet-web: http://127.0.0.1:8080/ showing the image server at 127.0.0.1:2002", or of a fleet
    // "teskimgnet-hub: http://10.0.0.5:8080/ (also http://127.0.0.1:8080/), the dashboard of 3 devices:
    // cam1 (10.218.1.2:2002), ..."; a wildcard address named by the addresses it can be reached at.
    std::string banner(const std::string& prog) const override {
        std::string err;
        HubEndpoint ep;
        parse_listen(cfg_.listen, &ep, &err);
        ep.port = static_cast<uint16_t>(port());
        std::string urls;
        const std::vector<std::string> hosts = reachable_hosts(ep.host);
        for (size_t i = 0; i < hosts.size(); ++i) {
            const std::string url = "http://" + hubdev_endpoint_text(HubEndpoint{hosts[i], ep.port}) + "/";
            urls += i == 0 ? url : (i == 1 ? " (also " : ", ") + url;
        }
        if (hosts.size() > 1) urls += ")";
        const std::vector<HubDeviceInfo> ds = frames_.devices();
        if (root_device()) return prog + ": " + urls + " showing the image server at " + (ds.empty() ? "" : ds.front().server);
        std::string list;
        for (const HubDeviceInfo& d : ds) list += (list.empty() ? "" : ", ") + d.name + " (" + d.server + ")";
        return prog + ": " + urls + ", the dashboard of " + std::to_string(ds.size()) + " devices: " + list;
    }

private:
    // ---- routing ------------------------------------------------------------------------------

    void route(const HttpConn& c, const HttpRequest& req) {
        // /d/NAME/REST is device NAME's; any other path is the root's: the single device's, or in a
        // fleet the dashboard's (device nullopt).
        std::optional<std::string> device;
        std::string rest = req.path;
        if (req.path.rfind("/d/", 0) == 0) {
            const size_t slash = req.path.find('/', 3);
            const std::string name = req.path.substr(3, slash == std::string::npos ? std::string::npos : slash - 3);
            if (name.empty() || !known(name)) {
                reply(c, http_text_reply(404, "no such device: " + name));
                return;
            }
            if (slash == std::string::npos) {  // the page's relative URLs need the slash
                HttpReply r = http_text_reply(301, "see " + req.path + "/");
                r.headers.emplace_back("Location", req.path + "/");
                reply(c, r);
                return;
            }
            device = name;
            rest = req.path.substr(slash);
        } else {
            device = root_device();
        }
        if (rest == "/devices.json" || (rest == "/status" && !device)) return devices_json(c);
        const bool view = rest == "/stream.mjpg" || rest == "/snapshot.jpg" || rest == "/snapshot.png" ||
                          rest == "/frame.bin" || rest == "/histogram.json";
        if (!device && view) {
            reply(c, http_text_reply(404, "this hub serves several devices: ask for /d/NAME" + rest));
            return;
        }
        if (rest == "/status") return status(c, *device);
        if (rest == "/stream.mjpg") return view_request(c, req, *device, Format::Jpeg, true);
        if (rest == "/snapshot.jpg") return view_request(c, req, *device, Format::Jpeg, false);
        if (rest == "/snapshot.png") return view_request(c, req, *device, Format::Png, false);
        if (rest == "/frame.bin") return frame_request(c, req, *device);
        if (rest == "/histogram.json") return view_request(c, req, *device, Format::Histogram, false);
        page(c, !device, rest);
    }

    bool known(const std::string& name) const {
        for (const HubDeviceInfo& d : frames_.devices())
            if (d.name == name) return true;
        return false;
    }

    // The device the root paths stand for: the --server device, or the only one; none in a fleet.
    std::optional<std::string> root_device() const {
        const std::vector<HubDeviceInfo> ds = frames_.devices();
        if (cfg_.single || ds.size() == 1) return ds.empty() ? std::string() : ds.front().name;
        return std::nullopt;
    }

    void reply(const HttpConn& c, const HttpReply& r) { srv_.reply(c.id(), r); }

    void page(const HttpConn& c, bool dash, const std::string& rest) {
        // The root of a fleet is the dashboard; a device's root (or a single device's) its viewer.
        const HttpPageFile* f = dash ? http_dashboard_file(rest) : http_viewer_file(rest);
        if (f == nullptr) {
            reply(c, http_text_reply(404, "no such page: " + rest));
            return;
        }
        HttpReply r;
        r.type = f->type;
        r.headers.emplace_back("Cache-Control", "no-cache");
        r.body = f->body;
        reply(c, r);
    }

    // ---- views ----------------------------------------------------------------------------------

    // Reads the query of a stream, snapshot or frame; answers 400 and returns false when it is bad.
    bool read_query(const HttpConn& c, const HttpRequest& req, unsigned takes, ViewQuery* q, uint64_t* seq,
                    double* fps = nullptr) {
        std::multimap<std::string, std::string> params;
        std::string err;
        if (!httpreq_query_params(req.query, &params)) {
            reply(c, http_text_reply(400, "bad percent escape in the query"));
            return false;
        }
        if (fps != nullptr) {
            *fps = cfg_.max_fps;
            if (auto it = params.find("fps"); it != params.end()) {
                char* end = nullptr;
                const double v = std::strtod(it->second.c_str(), &end);
                if (it->second.empty() || *end != '\0' || !(v > 0 && v <= 1000) || params.count("fps") > 1) {
                    reply(c, http_text_reply(400, "bad fps '" + it->second + "': give parts a second, above 0"));
                    return false;
                }
                if (cfg_.max_fps <= 0 || v < cfg_.max_fps) *fps = v;
                params.erase(it);
            }
        }
        if (seq != nullptr) {
            *seq = 0;
            if (auto it = params.find("frame"); it != params.end()) {
                char* end = nullptr;
                errno = 0;
                const unsigned long long v = std::strtoull(it->second.c_str(), &end, 10);
                if (it->second.empty() || *end != '\0' || errno != 0 || v == 0 || it->second[0] == '-' ||
                    params.count("frame") > 1) {
                    reply(c, http_text_reply(400, "bad frame '" + it->second + "': give a frame number from X-Frame"));
                    return false;
                }
                *seq = v;
                params.erase(it);
            }
        }
        if (!parse_view_query(params, takes, q, &err)) {
            reply(c, http_text_reply(400, err));
            return false;
        }
        return true;
    }

    void view_request(const HttpConn& c, const HttpRequest& req, const std::string& device, Format fmt, bool stream) {
        ViewQuery q;
        const unsigned takes = fmt == Format::Jpeg        ? unsigned{kViewQuality | kViewLevels}
                               : fmt == Format::Histogram ? unsigned{kViewLevels}
                                                          : 0u;
        double fps = 0;
        if (!read_query(c, req, takes, &q, nullptr, stream ? &fps : nullptr)) return;
        // The levels as asked: the default stays the default (resolved per frame, by its sample width),
        // so that streams opened before and after a device's first frame share their slot.
        SlotKey key{device, q.key, fmt, fmt == Format::Jpeg ? q.quality : 0, q.levels,
                    fmt == Format::Jpeg ? q.cmap : Cmap::Grey};
        if (stream && fps > 0) pace_[c.id()] = Pace{std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(1.0 / fps)), Clock::time_point{}};
        if (stream && c.head_only()) {  // HEAD of an endless reply: its head alone
            HttpReply r;
            r.type = std::string("multipart/x-mixed-replace; boundary=") + kBoundary;
            r.headers.emplace_back("Cache-Control", "no-store");
            reply(c, r);
            return;
        }
        open_view(c, req, key, stream);
    }

    void frame_request(const HttpConn& c, const HttpRequest& req, const std::string& device) {
        ViewQuery q;
        uint64_t seq = 0;
        if (!read_query(c, req, 0, &q, &seq)) return;
        SlotKey key{device, q.key, Format::Raw, 0, {}, Cmap::Grey};
        // Frames by number are what a viewer's readout asks for: keep the device's last second.
        frames_.hold_frames(device, Clock::now() + kSlotIdle);
        if (seq == 0) return open_view(c, req, key, false);
        // A frame by number: cut it on a worker, exact as the server would have sent it then.
        HubFramePtr f = frames_.frame(device, seq);
        if (!f) {
            reply(c, http_text_reply(410, "frame " + std::to_string(seq) + " is no longer held (those of the last " +
                                              std::to_string(kHubFramesHeld.count()) + " ms are): ask for the newest"));
            return;
        }
        ClientWindow w;
        std::string why;
        if (!plan_checked(key.view, *f, cfg_.max_view_samples, &w, &why)) {
            reply(c, http_text_reply(400, why));
            return;
        }
        HubCharge work;
        if (c.crowded() || !work.take(render_bytes(Format::Raw, w))) {
            busy(c);
            return;
        }
        if (!slot_for(key)) {  // the interest keeps later frames covering this view
            busy(c);
            return;
        }
        const uint64_t id = c.id();
        const double fps = fps_of(device);
        const size_t maxSamples = cfg_.max_view_samples;
        auto charge = std::make_shared<HubCharge>(std::move(work));
        srv_.work([this, id, key, f, fps, maxSamples, charge] {
            HubReplyBuffer buf;
            auto r = std::make_shared<const Rendering>(render(key, *f, fps, maxSamples, &buf, std::move(*charge)));
            srv_.post([this, id, r] {
                if (r->kind == Rendering::NotHeld)
                    srv_.reply(id, http_text_reply(410, "frame " + std::to_string(r->seq) +
                                                            " did not fetch this view: ask for the newest"));
                else
                    answer(id, *r, {}, Format::Raw);
            });
        });
    }

    void busy(const HttpConn& c) { busy(c.id()); }
    void busy(uint64_t id) {
        HttpReply r = http_text_reply(503, "the hub holds all the memory or connections it may for views: try again");
        r.headers.emplace_back("Retry-After", "1");
        srv_.reply(id, r);
    }

    // Null when the front already renders kMaxSlots views (answer 503).
    std::shared_ptr<Slot> slot_for(const SlotKey& key) {
        if (slots_.size() >= kMaxSlots && slots_.find(key) == slots_.end()) return nullptr;
        auto& s = slots_[key];
        if (!s) {
            s = std::make_shared<Slot>();
            s->key = key;
            s->watch = frames_.watch(key.device, watch_request(key));
        }
        s->lastUsed = Clock::now();
        return s;
    }

    // The request the core is asked to cover: the view's window at step 1 is what it must fetch.
    ImgNetRequest watch_request(const SlotKey& key) const {
        HubFramePtr f = frames_.latest(key.device);
        ClientLayout l = f ? layout_of(*f) : ClientLayout{};
        return key.view.request(l);
    }

    void open_view(const HttpConn& c, const HttpRequest& req, const SlotKey& key, bool stream) {
        HubFramePtr f = frames_.latest(key.device);
        if (f) {
            ClientWindow w;
            std::string why;
            if (!plan_checked(key.view, *f, cfg_.max_view_samples, &w, &why)) {
                reply(c, http_text_reply(400, why));
                return;
            }
            // A new request that would pass the memory bound is answered 503 at once, rendered never.
            auto it = slots_.find(key);
            const bool shared = it != slots_.end() && (stream ? it->second->last != nullptr : it->second->busy);
            if (c.crowded() || (!shared && !hub_budget().fits(render_bytes(key.format, w)))) {
                busy(c);
                return;
            }
        } else if (c.crowded()) {
            busy(c);
            return;
        }
        std::shared_ptr<Slot> s = slot_for(key);
        if (!s) {
            busy(c);
            return;
        }
        const std::string* inm = req.header("if-none-match");
        Waiter wt{c.id(), Clock::now() + (f ? kRenderWait : kFirstFrameWait), inm ? *inm : std::string()};
        if (stream) {
            uses_[c.id()] = key;
            // A part older than a second (a device idle or away a while) is not shown as live: the
            // stream waits for a fresh one.
            const bool fresh = s->last && unix_ms(Clock::now()) - s->last->arrivedMs < 1000;
            if (s->last && s->last->kind == Rendering::Ok && fresh) {
                begin_stream(c.id(), *s);
            } else {
                s->starting.push_back(wt);
            }
        } else if (s->last && s->last->kind == Rendering::Ok && s->last->body.size > 0 && f && s->last->seq == f->seq) {
            answer(c.id(), *s->last, wt.etag, key.format);  // a rendering of the newest frame: shared
            return;
        } else {
            uses_[c.id()] = key;
            s->waiters.push_back(wt);
            // A histogram is asked for beside a stream of its view and has no URL to cache: its slot
            // goes with its last answer, and holds the device no longer than the stream does.
            s->cached = key.format != Format::Histogram;
        }
        schedule(s);
    }

    void begin_stream(uint64_t id, Slot& s) {
        HttpReply head;
        head.type = std::string("multipart/x-mixed-replace; boundary=") + kBoundary;
        head.headers.emplace_back("Cache-Control", "no-store");
        srv_.start_stream(id, head);
        s.streams.insert(id);
        srv_.offer({id}, s.last->part);
        paced(id, Clock::now());
    }

    // ---- stream rates -------------------------------------------------------------------------------

    struct Pace {
        Clock::duration every{};
        Clock::time_point next{};  // the stream takes no new frame before
    };

    // Whether stream id takes a new frame at now (it may be late by a tick's share of its period).
    bool due(uint64_t id, Clock::time_point now) const {
        auto it = pace_.find(id);
        return it == pace_.end() || now + it->second.every / 8 >= it->second.next;
    }
    void paced(uint64_t id, Clock::time_point now) {
        auto it = pace_.find(id);
        if (it == pace_.end()) return;
        // Kept on its grid so that the rate holds, but never owed more than one period.
        it->second.next = std::max(it->second.next + it->second.every, now);
    }

    // A finished snapshot or frame: the rendering with its frame's headers, cacheable for a frame's
    // time (whole seconds are what caches count in), with the frame number as its tag.
    void answer(uint64_t id, const Rendering& r, const std::string& inm, Format fmt) {
        if (r.kind != Rendering::Ok) {
            srv_.reply(id, http_text_reply(r.status ? r.status : 500, r.why));
            return;
        }
        HttpReply out;
        const std::string etag = "\"" + boot_ + "-" + std::to_string(r.seq) + "\"";
        out.status = !inm.empty() && inm == etag ? 304 : 200;
        out.type = fmt == Format::Raw         ? "application/octet-stream"
                   : fmt == Format::Png       ? "image/png"
                   : fmt == Format::Histogram ? "application/json"
                                              : "image/jpeg";
        out.headers = r.headers;
        out.headers.emplace_back("ETag", etag);
        out.headers.emplace_back("Cache-Control", fmt == Format::Raw ? "no-store" : "public, max-age=1");
        if (out.status == 200) out.body = r.body;
        srv_.reply(id, out);
    }

    // ---- rendering --------------------------------------------------------------------------------

    void schedule(const std::shared_ptr<Slot>& s) {
        if (s->busy) {
            s->dirty = true;
            return;
        }
        HubFramePtr f = frames_.latest(s->key.device);
        if (!f || (s->last && s->last->seq >= f->seq)) return;
        // The rendering is charged before it starts. Without room the requests waiting for a first
        // rendering get 503; streams that have one keep it and try again with the next frame.
        ClientWindow w;
        std::string why;
        HubCharge work;
        if (plan_checked(s->key.view, *f, cfg_.max_view_samples, &w, &why)) {
            const size_t replaced = s->buf.last && s->buf.last.use_count() == 1 ? s->buf.last->size() : 0;
            if (!work.take(render_bytes(s->key.format, w), false, false, replaced)) {
                for (const Waiter& wt : s->waiters) busy(wt.conn);
                for (const Waiter& wt : s->starting) busy(wt.conn);
                for (const Waiter& wt : s->waiters) uses_.erase(wt.conn);
                for (const Waiter& wt : s->starting) uses_.erase(wt.conn);
                s->waiters.clear();
                s->starting.clear();
                return;
            }
        }
        s->busy = true;
        s->dirty = false;
        const double fps = fps_of(s->key.device);
        const size_t maxSamples = cfg_.max_view_samples;
        auto charge = std::make_shared<HubCharge>(std::move(work));
        srv_.work([this, s, f, fps, maxSamples, charge] {
            auto r = std::make_shared<const Rendering>(render(s->key, *f, fps, maxSamples, &s->buf, std::move(*charge)));
            srv_.post([this, s, r] { rendered(s, r); });
        });
    }

    void rendered(const std::shared_ptr<Slot>& s, const std::shared_ptr<const Rendering>& r) {
        s->busy = false;
        if (r->kind == Rendering::NotHeld) {
            // The core fetches this view from the next frame on: render that one.
            if (s->dirty) schedule(s);
            return;
        }
        DeviceStats& st = stats_[s->key.device];
        ++st.renders;
        if (s->key.format == Format::Jpeg && r->kind == Rendering::Ok) ++st.jpegs;
        if (s->key.format == Format::Jpeg || s->key.format == Format::Histogram || r->kind != Rendering::Ok) {
            s->last = r;
        } else {
            // A PNG or a reply can be tens of megabytes: only its frame number is kept, so that the
            // same frame is not rendered again, and a later request waits for the next frame.
            auto stub = std::make_shared<Rendering>(*r);
            stub->body = HttpBody();
            s->last = stub;
        }
        for (const Waiter& w : s->waiters) answer(w.conn, *r, w.etag, s->key.format);
        for (const Waiter& w : s->waiters) uses_.erase(w.conn);
        s->waiters.clear();
        if (r->kind == Rendering::Ok) {
            for (const Waiter& w : s->starting) begin_stream(w.conn, *s);
            s->starting.clear();
            const auto now = Clock::now();
            std::vector<uint64_t> take;
            for (uint64_t id : s->streams)
                if (due(id, now)) {
                    take.push_back(id);
                    paced(id, now);
                }
            srv_.offer(take, r->part);
            s->lastSent = now;
        } else {
            // The image changed so that the view cannot be served: its streams end, as the bridge's did.
            for (const Waiter& w : s->starting) srv_.reply(w.conn, http_text_reply(r->status, r->why));
            s->starting.clear();
            for (uint64_t id : s->streams) srv_.end_stream(id);
        }
        if (s->dirty) schedule(s);
    }

    void on_frame(const std::string& device) {
        if (srv_.stopping()) return;
        bool any = false;
        const auto now = Clock::now();
        for (auto& [key, s] : slots_) {
            if (key.device != device) continue;
            // A frame no stream of the slot takes now (all have had their share) is not encoded.
            bool wanted = !s->waiters.empty() || !s->starting.empty();
            for (auto it = s->streams.begin(); !wanted && it != s->streams.end(); ++it) wanted = due(*it, now);
            if (wanted) {
                any = true;
                schedule(s);
            }
        }
        if (any) ++stats_[device].frames;
    }

    // A stream's client left before its first part: answered now, so that its interest goes at once
    // (snapshots still get theirs; they come within a frame's time).
    void ended(uint64_t id) {
        auto it = uses_.find(id);
        if (it == uses_.end()) return;
        auto sit = slots_.find(it->second);
        if (sit == slots_.end()) return;
        auto& starting = sit->second->starting;
        if (std::erase_if(starting, [id](const Waiter& w) { return w.conn == id; }) == 0) return;
        uses_.erase(it);
        pace_.erase(id);
        srv_.reply(id, http_text_reply(503, "the client ended the connection before the stream began"));
    }

    void closed(uint64_t id) {
        pace_.erase(id);
        auto it = uses_.find(id);
        if (it == uses_.end()) return;
        auto sit = slots_.find(it->second);
        if (sit != slots_.end()) {
            Slot& s = *sit->second;
            s.streams.erase(id);
            std::erase_if(s.starting, [id](const Waiter& w) { return w.conn == id; });
            std::erase_if(s.waiters, [id](const Waiter& w) { return w.conn == id; });
        }
        uses_.erase(it);
    }

    // Repeats, time-outs and the end of idle slots.
    void tick() {
        const auto now = Clock::now();
        for (auto it = slots_.begin(); it != slots_.end();) {
            Slot& s = *it->second;
            if (!s.streams.empty() && s.last && now - s.lastSent >= kRepeat) {
                srv_.offer(std::vector<uint64_t>(s.streams.begin(), s.streams.end()), s.last->part);
                s.lastSent = now;
            }
            expire(s.starting, now, s.key.device);
            expire(s.waiters, now, s.key.device);
            if (!s.streams.empty() || !s.starting.empty() || !s.waiters.empty()) s.lastUsed = now;
            // A slot only streams used lets go once they left, so that the linger alone decides when
            // the server is given back.
            if (!s.busy && now - s.lastUsed > (s.cached ? kSlotIdle : Ms(0))) it = slots_.erase(it);
            else ++it;
        }
    }

    void expire(std::vector<Waiter>& ws, Clock::time_point now, const std::string& device) {
        for (auto it = ws.begin(); it != ws.end();) {
            if (now < it->until) {
                ++it;
                continue;
            }
            std::string why = "no frame from the image server in time";
            for (const HubDeviceInfo& d : frames_.devices())
                if (d.name == device && !d.up) why = "image server unavailable: " + (d.reason.empty() ? "away" : d.reason);
            HttpReply r = http_text_reply(503, why);
            r.headers.emplace_back("Retry-After", "1");
            srv_.reply(it->conn, r);
            uses_.erase(it->conn);
            it = ws.erase(it);
        }
    }

    double fps_of(const std::string& device) const {
        for (const HubDeviceInfo& d : frames_.devices())
            if (d.name == device) return d.fps;
        return 0;
    }

    // ---- state as JSON --------------------------------------------------------------------------

    std::string device_json(const HubDeviceInfo& d) {
        const DeviceStats& st = stats_[d.name];
        size_t viewers = 0;
        for (const auto& [key, s] : slots_)
            if (key.device == d.name) viewers += s->streams.size();
        char fps[32];
        std::snprintf(fps, sizeof fps, "%.1f", d.fps);
        std::string j = "{\"name\":" + json_text(d.name) + ",\"path\":" +
                        json_text(d.name.empty() ? "/" : "/d/" + d.name + "/") + ",\"server\":" + json_text(d.server) +
                        ",\"state\":" + json_text(d.up ? "up" : "away") + ",\"reason\":" + json_text(d.reason) +
                        ",\"upstream\":" + json_text(d.up ? "up" : d.reason == "idle" ? "idle" : "down") +
                        ",\"message\":" + json_text(d.reason == "idle" ? "" : d.reason) + ",\"fps\":" + fps +
                        ",\"clients\":" + std::to_string(static_cast<size_t>(d.native_clients) + viewers) +
                        ",\"native_clients\":" + std::to_string(d.native_clients) +
                        ",\"viewers\":" + std::to_string(viewers) + ",\"frames\":" + std::to_string(st.frames) +
                        ",\"renders\":" + std::to_string(st.renders) + ",\"jpeg_encodes\":" + std::to_string(st.jpegs) +
                        ",\"attempts\":" + std::to_string(d.attempts) +
                        ",\"connections\":" + std::to_string(d.connections);
        if (d.latest) {
            const HubFrame& f = *d.latest;
            const std::string size = size_text(f);
            j += ",\"frame\":" + std::to_string(f.seq) + ",\"attached\":" + (f.attached ? "true" : "false") +
                 ",\"width\":" + size.substr(0, size.find('x')) + ",\"height\":" + size.substr(size.find('x') + 1) +
                 ",\"planes\":" + std::to_string(f.planes) + ",\"bits\":" + std::to_string(f.bits) +
                 ",\"image\":" + json_text(image_text(f)) + ",\"last_seen_ms\":" + std::to_string(unix_ms(f.arrived));
        }
        return j + "}";
    }

    void json_reply(const HttpConn& c, std::string body) {
        HttpReply r;
        r.type = "application/json";
        r.headers.emplace_back("Cache-Control", "no-store");
        r.body = HttpBody(std::make_shared<const std::string>(std::move(body)));
        reply(c, r);
    }

    void status(const HttpConn& c, const std::string& device) {
        for (const HubDeviceInfo& d : frames_.devices())
            if (d.name == device) return json_reply(c, device_json(d));
        reply(c, http_text_reply(404, "no such device"));
    }

    void devices_json(const HttpConn& c) {
        std::string j = "{\"devices\":[";
        bool first = true;
        for (const HubDeviceInfo& d : frames_.devices()) {
            j += (first ? "" : ",") + device_json(d);
            first = false;
        }
        json_reply(c, j + "],\"http_connections\":" + std::to_string(srv_.connections()) + "}");
    }

    HubFrames& frames_;
    const HubHttpConfig cfg_;
    HttpServer srv_;
    std::shared_ptr<void> sub_;
    std::string boot_;
    std::map<SlotKey, std::shared_ptr<Slot>> slots_;
    std::unordered_map<uint64_t, SlotKey> uses_;  // connection -> the slot it streams or waits on
    std::unordered_map<uint64_t, Pace> pace_;     // stream connection -> its rate
    std::map<std::string, DeviceStats> stats_;
};

}  // namespace

std::unique_ptr<HubHttp> hub_http_start(HubFrames& frames, const HubHttpConfig& cfg, std::string* err) {
    HttpServerOptions so;
    HubEndpoint ep;
    if (!parse_listen(cfg.listen, &ep, err)) {
        *err = "bad --http: " + *err;
        return nullptr;
    }
    so.listen_fd = hub_listen(ep, err);
    if (so.listen_fd < 0) return nullptr;
    so.host_names = cfg.host_names;
    so.head_timeout_ms = cfg.head_timeout_ms;
    so.max_connections = cfg.max_connections;
    so.trust_proxy = cfg.trust_proxy;
    so.log = [](const std::string& line) {
        if (evlog_enabled()) evlog_line("%s", line.c_str());
    };
    // A viewer that goes away mid-write must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    auto front = std::make_unique<HttpFront>(frames, cfg, std::move(so));
    if (!front->start(err)) return nullptr;
    return front;
}
