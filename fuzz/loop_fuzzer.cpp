// The connection loop fed arbitrary request bytes over a socketpair, either with no producer or with a
// producer's image attached. The image lies in a real shared-memory object held by this process (so
// the liveness check finds it held) and ends right where a PROT_NONE page begins: a sample read past
// the image faults at once, and under ASan the bytes before it are poisoned too.
//
// Input: one byte of mode (bit 0: a producer attached), for an image its type, width, pitch and height
// (one byte each, kept small), then the bytes the client sends, all in one send.
//
// Every outcome is checked against the documented behaviour: the loop's result, the number of replies,
// each header (the request echoed, or clipped to the image), each reply's length and, with a producer,
// every sample against the image. The oracle does not share the server's clip: it finds the served
// pixels one by one (served_axis), so a wrong clip in the core shows as a finding.
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "core/image.h"
#include "core/le32.h"
#include "core/placeholder.h"
#include "core/record.h"
#include "core/wire.h"
#include "teskimgnetsrv/attachment.h"
#include "teskimgnetsrv/imgsrv.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define FUZZ_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define FUZZ_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#endif
#endif
#ifndef FUZZ_POISON
#define FUZZ_POISON(p, n) ((void)(p), (void)(n))
#define FUZZ_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
constexpr int64_t kMaxFuzzedPlaceholderPixels = 1 << 18;

std::string gShmName;
int gShmFd = -1;
int gFifoRead = -1;  // an empty non-blocking pipe: the FIFO poll finds no record

// The sample byte at an offset of the object: a wrong offset shows as a wrong value.
U8 pattern(size_t off) { return static_cast<U8>(off * 131 + (off >> 8) * 7 + 1); }

// The producer's image, mapped so that it ends where a PROT_NONE page begins.
class GuardedImage {
public:
    GuardedImage(U32 type, I32 dx, I32 dy, I32 pitch, const img_layout_t& lay) : lay_(lay) {
        const size_t bytes = static_cast<size_t>(lay.bytes);
        pages_ = (bytes + kPage - 1) / kPage;
        region_ = static_cast<U8*>(mmap(nullptr, (pages_ + 2) * kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        FUZZ_CHECK(region_ != MAP_FAILED, "reserving %zu pages: %s", pages_ + 2, std::strerror(errno));
        FUZZ_CHECK(ftruncate(gShmFd, static_cast<off_t>(pages_ * kPage)) == 0, "ftruncate: %s", std::strerror(errno));
        U8* obj = static_cast<U8*>(mmap(region_ + kPage, pages_ * kPage, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                                        gShmFd, 0));
        FUZZ_CHECK(obj == region_ + kPage, "mapping the object: %s", std::strerror(errno));
        st_ = obj + pages_ * kPage - bytes;
        for (size_t i = 0; i < bytes; ++i) st_[i] = pattern(i);
        lead_ = static_cast<size_t>(st_ - obj);
        FUZZ_POISON(obj, lead_);
        img_ = image{st_, type, dx, dy, pitch, lay.offset[1] >= 0 ? st_ + lay.offset[1] : nullptr,
                     lay.offset[2] >= 0 ? st_ + lay.offset[2] : nullptr};
    }
    ~GuardedImage() {
        FUZZ_UNPOISON(region_ + kPage, lead_);
        munmap(region_, (pages_ + 2) * kPage);
    }
    const image& img() const { return img_; }
    const img_layout_t& layout() const { return lay_; }
    const U8* st() const { return st_; }

private:
    img_layout_t lay_;
    size_t pages_ = 0;
    size_t lead_ = 0;
    U8* region_ = nullptr;
    U8* st_ = nullptr;
    image img_{};
};

struct Got {
    ImgNetReplyHeader hdr{};
    std::vector<U8> payload;
};

// Reads replies until the server's end closes; trailing bytes that form no whole reply are a finding.
void read_replies(int fd, std::vector<Got>* out) {
    std::vector<U8> all;
    U8 chunk[65536];
    for (;;) {
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        // The server's end closed with requests left unread: a reset, after everything it sent.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) break;
        FUZZ_CHECK(n > 0, "client recv: %s", std::strerror(errno));
        all.insert(all.end(), chunk, chunk + n);
    }
    size_t at = 0;
    while (at < all.size()) {
        FUZZ_CHECK(all.size() - at >= kImgNetReplyHeaderSize, "%zu bytes after the last reply", all.size() - at);
        Got g;
        wire_decode_header(std::span<const U8, kImgNetReplyHeaderSize>(all.data() + at, kImgNetReplyHeaderSize), &g.hdr);
        FUZZ_CHECK(g.hdr.bytes >= static_cast<I32>(kImgNetReplyHeaderSize) &&
                       static_cast<size_t>(g.hdr.bytes) <= all.size() - at,
                   "reply length %d with %zu bytes left", g.hdr.bytes, all.size() - at);
        g.payload.assign(all.begin() + at + kImgNetReplyHeaderSize, all.begin() + at + g.hdr.bytes);
        at += static_cast<size_t>(g.hdr.bytes);
        out->push_back(std::move(g));
    }
}

// The client's side: one thread for the whole run reads the replies of each input in turn (a thread
// per input would grow the sanitizer's records of dead threads without end).
class ReplyReader {
public:
    ReplyReader() : thread_([this] { run(); }) {}
    // Reads replies from fd until its peer closes, into *out.
    void start(int fd, std::vector<Got>* out) {
        std::lock_guard<std::mutex> l(m_);
        fd_ = fd;
        out_ = out;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [this] { return fd_ < 0; });
    }

private:
    [[noreturn]] void run() {
        for (;;) {
            std::unique_lock<std::mutex> l(m_);
            cv_.wait(l, [this] { return fd_ >= 0; });
            const int fd = fd_;
            std::vector<Got>* out = out_;
            l.unlock();
            read_replies(fd, out);
            l.lock();
            fd_ = -1;
            cv_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    int fd_ = -1;
    std::vector<Got>* out_ = nullptr;
    std::thread thread_;
};
ReplyReader* gReader = nullptr;

// One axis of a window over an attached image, pixel by pixel: which of the image's pixels are
// served, and which of them are where a sample is read.
struct Axis {
    I32 corner = 0;       // the window's first pixel as served
    I32 served = 0;       // how many of the image's pixels the window covers
    std::vector<I32> at;  // the pixel of each sample, in order
};

// The definitions, not the clip's assignments: a corner beyond the image's extent is pulled back to
// its last pixel (one right on the extent is not); a pixel is served when it lies at or after the
// corner and fewer than len pixels from it; a sample is read at the first pixel of each whole step of
// served pixels counted from the corner.
Axis served_axis(I32 pos, I32 len, I32 step, I32 extent) {
    Axis a;
    a.corner = pos > extent ? extent - 1 : pos;
    std::vector<bool> served(static_cast<size_t>(extent), false);
    for (I32 p = 0; p < extent; ++p) {
        served[static_cast<size_t>(p)] = p >= a.corner && int64_t{p} - a.corner < len;
        a.served += served[static_cast<size_t>(p)] ? 1 : 0;
    }
    for (I32 p = std::max<I32>(a.corner, 0); p < extent && served[static_cast<size_t>(p)]; ++p) {
        const int64_t last = int64_t{p} + step - 1;  // the step's last pixel must be served too
        if ((p - a.corner) % step == 0 && last < extent && served[static_cast<size_t>(last)]) a.at.push_back(p);
    }
    return a;
}

// What the loop documents for one request: a reply with this header, or the end with a result.
struct Step {
    bool reply = false;
    int rc = 0;  // when !reply
    ImgNetReplyHeader hdr{};
    I32 xcnt = 0, ycnt = 0;
    Axis x, y;  // with a producer
};

Step expect(const ImgNetRequest& req, const GuardedImage* g) {
    Step s;
    const ImgNetRequest& w = req;
    if (w.dx == 0) return s;
    if (w.incrx <= 0 || w.incry <= 0 || w.dx < 0 || w.dy < 0) return s.rc = IMGSRV_ERR_REQUEST, s;
    I32 planes = 1, bpp = 8;
    ImgNetReplyHeader h{0, w.x0, w.y0, w.dx, w.dy, w.incrx, w.incry};  // the placeholder echoes the window
    if (g != nullptr) {
        if (w.x0 < 0 || w.y0 < 0) return s.rc = IMGSRV_ERR_REQUEST, s;
        s.x = served_axis(w.x0, w.dx, w.incrx, g->img().dx);
        s.y = served_axis(w.y0, w.dy, w.incry, g->img().dy);
        s.xcnt = static_cast<I32>(s.x.at.size());
        s.ycnt = static_cast<I32>(s.y.at.size());
        h = {0, s.x.corner, s.y.corner, s.x.served, s.y.served, w.incrx, w.incry};
        planes = g->layout().planes;
        bpp = g->layout().bpp;
    } else {
        s.xcnt = w.dx / w.incrx;
        s.ycnt = w.dy / w.incry;
    }
    if (s.xcnt == 0 || s.ycnt == 0) return s.rc = IMGSRV_ERR_EMPTY, s;
    const int64_t pixels = int64_t{s.xcnt} * s.ycnt;
    if (g == nullptr && pixels > kImgMaxPlaceholderPixels) return s.rc = IMGSRV_ERR_TOO_LARGE, s;
    // The header, then every sample of every plane (each type's samples are whole bytes).
    const int64_t bytes = int64_t{kImgNetReplyHeaderSize} + int64_t{planes} * pixels * (bpp / 8);
    FUZZ_CHECK(bytes <= INT32_MAX, "a reply of %lld bytes from a small image", static_cast<long long>(bytes));
    s.reply = true;
    s.hdr = h;
    s.hdr.bytes = static_cast<I32>(bytes);
    s.hdr.dy *= planes;
    return s;
}

void check_samples(const Got& got, const Step& s, const GuardedImage& g) {
    const img_layout_t& lay = g.layout();
    const size_t bps = static_cast<size_t>(lay.bpp / 8);
    const I32 pitch = g.img().pitch;
    size_t at = 0;
    for (I32 p = 0; p < lay.planes; ++p)
        for (const I32 yi : s.y.at)
            for (const I32 xi : s.x.at) {
                const size_t x = static_cast<size_t>(xi);
                const size_t y = static_cast<size_t>(yi);
                const size_t off = static_cast<size_t>(lay.offset[p]) + (y * pitch + x) * bps;
                for (size_t b = 0; b < bps; ++b, ++at)
                    FUZZ_CHECK(got.payload[at] == g.st()[off + b], "plane %d sample (%zu, %zu) byte %zu", p, x, y, b);
            }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::isolate_or_exit();
    gShmName = fuzz::unique_shm_name("loop");
    shm_unlink(gShmName.c_str());
    gShmFd = shm_open(gShmName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    FUZZ_CHECK(gShmFd >= 0, "shm_open %s: %s", gShmName.c_str(), std::strerror(errno));
    atexit([] { shm_unlink(gShmName.c_str()); });
    int p[2];
    FUZZ_CHECK(pipe2(p, O_NONBLOCK | O_CLOEXEC) == 0, "pipe2: %s", std::strerror(errno));
    gFifoRead = p[0];  // the write end stays open: the poll sees EAGAIN, never end-of-file
    gReader = new ReplyReader;  // after isolate_or_exit, which needs a single thread
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t mode = in.u8();
    std::unique_ptr<GuardedImage> g;
    if (mode & 1) {
        U32 type = in.u8();
        I32 bpp = 0, ch = 0;
        if (check_image_type(static_cast<I32>(type), &bpp, &ch) < 0) type = 0;
        const I32 dx = in.u8() % 48;
        const I32 pitch = std::max(1, dx + in.u8() % 5);
        const I32 dy = 1 + in.u8() % 48;
        img_layout_t lay;
        FUZZ_CHECK(img_layout(type, dx, dy, pitch, &lay) == IMG_LAYOUT_OK, "layout of a valid image");
        g = std::make_unique<GuardedImage>(type, dx, dy, pitch, lay);
    }
    const uint8_t* req = in.rest();
    const size_t reqLen = in.left();

    // The documented outcome, request by request.
    std::vector<Step> want;
    int wantRc = 0;
    for (size_t at = 0;; at += kImgNetRequestSize) {
        const size_t left = reqLen - at;
        if (left == 0) break;
        if (left < kImgNetRequestSize) {
            wantRc = IMGSRV_ERR_SHORT;
            break;
        }
        ImgNetRequest r;
        wire_decode_request(std::span<const U8, kImgNetRequestSize>(req + at, kImgNetRequestSize), &r);
        const Step s = expect(r, g.get());
        if (!s.reply) {
            wantRc = s.rc;
            break;
        }
        // Placeholders of millions of pixels cost the instrumented drawing a second each and reach
        // no other path; the tests cover them. Their limit (-13) needs no drawing and stays in.
        if (g == nullptr && int64_t{s.xcnt} * s.ycnt > kMaxFuzzedPlaceholderPixels) return -1;
        want.push_back(s);
    }
    ImgNetSrvCfg cfg;
    std::memset(&cfg, 0, sizeof cfg);
    cfg.port = kImgNetPort;
    cfg.fdCtl = gFifoRead;
    cfg.rest_ms = 0;  // no pause between replies
    ctl_reset(&cfg.ctl);
    if (g) {
        // Attached as the FIFO's record would be, with the guarded mapping kept by this process.
        TeskImgNetCtl fresh = cfg.ctl;
        fresh.pid = getpid();
        std::snprintf(fresh.shmId, sizeof fresh.shmId, "%s", gShmName.c_str());
        fresh.shmFd = gShmFd;
        fresh.img = g->img();
        struct stat st{};
        FUZZ_CHECK(fstat(gShmFd, &st) == 0, "fstat of the object: %s", std::strerror(errno));
        attach_adopt(&cfg.ctl, fresh, AttachedObject{ProcFileId{st.st_dev, st.st_ino, st.st_uid}, false});
    }

    int sv[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair: %s", std::strerror(errno));
    if (reqLen > 0) FUZZ_CHECK(send(sv[1], req, reqLen, 0) == static_cast<ssize_t>(reqLen), "queueing the requests");
    shutdown(sv[1], SHUT_WR);
    std::vector<Got> got;
    gReader->start(sv[1], &got);
    const int rc = imgsrv_teskimgnetclient(sv[0], &cfg);
    close(sv[0]);
    gReader->wait();
    close(sv[1]);

    FUZZ_CHECK(rc == wantRc, "loop result %d, documented %d", rc, wantRc);
    FUZZ_CHECK(got.size() == want.size(), "%zu replies, documented %zu", got.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) {
        const ImgNetReplyHeader& a = got[k].hdr;
        const ImgNetReplyHeader& b = want[k].hdr;
        FUZZ_CHECK(a.bytes == b.bytes && a.x0 == b.x0 && a.y0 == b.y0 && a.dx == b.dx && a.dy == b.dy &&
                       a.incrx == b.incrx && a.incry == b.incry,
                   "reply %zu header {%d %d %d %d %d %d %d}, documented {%d %d %d %d %d %d %d}", k, a.bytes, a.x0,
                   a.y0, a.dx, a.dy, a.incrx, a.incry, b.bytes, b.x0, b.y0, b.dx, b.dy, b.incrx, b.incry);
        if (g) check_samples(got[k], want[k], *g);
    }
    // The live record is the harness's: the loop must not have detached or replaced it.
    if (g) FUZZ_CHECK(cfg.ctl.pid == getpid() && cfg.ctl.img.st == g->img().st, "the attached image was released");
    return 0;
}
