#include "imgsrv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ctl.h"
#include "eventlog.h"
#include "guard.h"
#include "core/placeholder.h"
#include "reply.h"
#include "core/sample.h"
#include "shm.h"
#include "core/window.h"
#include "core/wire.h"

namespace {

bool same_image(const image& a, const image& b) {
    return a.st == b.st && a.type == b.type && a.dx == b.dx && a.dy == b.dy && a.pitch == b.pitch &&
           a.ccmp1 == b.ccmp1 && a.ccmp2 == b.ccmp2;
}

// The reply buffer of one connection: reallocated only when the reply length changes, cleared when
// new so that no byte the drawing leaves alone is undefined, released on every way out.
//
// Its payload is what the last reply of its length carried, as the placeholder drawing expects of a
// reused buffer. A window sent straight from the mapping leaves the payload alone; the buffer takes
// that window over only when the image is released, so the placeholder right after a producer has
// gone shows that producer's last window, as if it had been sampled into the buffer.
class ReplyBuffer {
public:
    ~ReplyBuffer() { std::free(data_); }
    // false if the allocation failed; the previous buffer is gone either way.
    bool reserve(I32 bytes) {
        if (bytes == lbytes_) return true;
        std::free(data_);
        lbytes_ = -1;
        hatchW_ = 0;
        pending_ = false;
        data_ = static_cast<U8*>(std::calloc(static_cast<size_t>(bytes), 1));
        if (data_ == nullptr) return false;
        lbytes_ = bytes;
        return true;
    }
    U8* data() const { return data_; }
    U8* payload() const { return data_ + kImgNetReplyHeaderSize; }

    // A producer that takes pages away under the reads gets zeros read instead of a SIGBUS.
    void sample(const image& img, I32 planes, I32 bps, const ImgWindow& w) {
        guard_arm();
        img_sample_planes(img, planes, bps, w, payload());
        guard_disarm();
        hatchW_ = 0;
        pending_ = false;
    }

    // The placeholder picture of w x h for frame nr. The hatch is the same in every frame, so over
    // the previous frame of the same picture only the box is drawn again.
    void draw_placeholder(I32 w, I32 h, I32 nr) {
        image pic{payload(), 0, w, h, w, nullptr, nullptr};
        if (hatchW_ == w && hatchH_ == h)
            img_print_unconnected_bar(&pic, nr);
        else
            img_print_unconnected(&pic, nr);
        hatchW_ = w;
        hatchH_ = h;
        pending_ = false;
    }

    // This reply's window went out straight from img.
    void sent_from(const image& img, I32 planes, I32 bps, const ImgWindow& w) {
        sentImg_ = img;
        sentPlanes_ = planes;
        sentBps_ = bps;
        sentWin_ = w;
        pending_ = true;
        hatchW_ = 0;
    }

    // img is about to be released: if the last reply went out straight from it, its window is
    // sampled into the payload now. (An image replaced through the FIFO needs nothing: a reply from
    // its successor always follows before the next release, and it sets or clears what is pending.)
    void take_over(const image& img) {
        if (pending_ && same_image(img, sentImg_)) sample(sentImg_, sentPlanes_, sentBps_, sentWin_);
        pending_ = false;
    }

private:
    U8* data_ = nullptr;
    I32 lbytes_ = -1;
    I32 hatchW_ = 0, hatchH_ = 0;  // the placeholder picture the payload holds; 0: none
    bool pending_ = false;         // the last reply went out from sentImg_, not from the buffer
    image sentImg_{};
    I32 sentPlanes_ = 0, sentBps_ = 0;
    ImgWindow sentWin_{};
};

bool attached(const ImgNetSrvCfg* cfg) { return cfg->ctl.pid >= 0; }

// The loop's result for a detach (or release) step that failed with d.
int detach_result(int d, int step) {
    if (d == 0) return 0;
    return step == SHM_DETACH_STEP_UNLINK ? IMGSRV_ERR_UNLINK : d * 100 - step;
}

// Brings the attached image up to date: a mapping the guard found broken is released, its name
// kept; otherwise the liveness check and, once the producer has let go, the detach. Before the image
// goes, the reply buffer takes over a window that went out straight from it. 0 or the loop's result.
int update_liveness(ImgNetSrvCfg* cfg, ReplyBuffer* buf) {
    // The step is read only after the call has set it: not in the same argument list.
    int step = 0;
    if (guard_broken()) {
        evlog_withdraw(cfg->ctl, "broken");
        buf->take_over(cfg->ctl.img);
        const int d = shm_release(&cfg->ctl, &step);
        return detach_result(d, step);
    }
    const int r = shm_check_user_closed(cfg->ctl.shmId, cfg->ctl.pid, cfg->ctl.shmFd);
    if (r < 0) return r * 100 - 1;
    if (r == 0) return 0;
    evlog_withdraw(cfg->ctl, "closed");
    buf->take_over(cfg->ctl.img);
    const int d = shm_detach(&cfg->ctl, &step);
    return detach_result(d, step);
}

int gIdleMs = kImgSrvIdleMs;

// The idle bound on the connection's receives: a receive that waits longer fails with EAGAIN. Set on
// each connection the loop serves; should it fail, the connection is served without a bound.
void bound_idle_receives(int sockC) {
    const timeval tv{gIdleMs / 1000, static_cast<suseconds_t>(gIdleMs % 1000) * 1000};
    (void)setsockopt(sockC, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The start-up failure of the listener in words, on standard error (standard output keeps only the
// fixed message that main prints).
int listen_failed(int code, const char* what, int port) {
    const int e = errno;
    if (code == IMGSRV_ERR_BIND || code == IMGSRV_ERR_LISTEN)
        std::fprintf(stderr, "teskimgnetsrv: cannot listen on 0.0.0.0:%d: %s\n", port, std::strerror(e));
    else
        std::fprintf(stderr, "teskimgnetsrv: cannot %s: %s\n", what, std::strerror(e));
    return code;
}

void pause_ms(I32 rest_ms) {
    if (rest_ms <= 0) return;
    timespec ts{rest_ms / 1000, static_cast<long>(rest_ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace

int imgsrv_loop(ImgNetSrvCfg* cfg) {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) return listen_failed(IMGSRV_ERR_SOCKET, "create the listening socket", cfg->port);
    const int y = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &y, sizeof y) != 0) {
        listen_failed(IMGSRV_ERR_REUSEADDR, "set SO_REUSEADDR on the listening socket", cfg->port);
        close(sock);
        return IMGSRV_ERR_REUSEADDR;
    }
    sockaddr_in servAddr{};
    servAddr.sin_family = AF_INET;
    servAddr.sin_port = htons(static_cast<uint16_t>(cfg->port));
    servAddr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(sock, reinterpret_cast<sockaddr*>(&servAddr), sizeof servAddr) != 0) {
        listen_failed(IMGSRV_ERR_BIND, nullptr, cfg->port);
        close(sock);
        return IMGSRV_ERR_BIND;
    }
    for (;;) {
        if (listen(sock, 1) != 0) {
            listen_failed(IMGSRV_ERR_LISTEN, nullptr, cfg->port);
            close(sock);
            return IMGSRV_ERR_LISTEN;
        }
        sockaddr_in cliAddr{};
        socklen_t len = sizeof cliAddr;
        const int sockC = accept(sock, reinterpret_cast<sockaddr*>(&cliAddr), &len);
        if (sockC < 0) continue;  // not a failure of the listener: listen and accept again
        evlog_accept(cliAddr.sin_addr.s_addr, cliAddr.sin_port);
        // Best effort: without it the connection still serves, it only waits longer for a lost peer.
        (void)imgsrv_keepalive(sockC);
        const int rc = imgsrv_interact(sockC, cfg);
        evlog_end(rc);
        close(sockC);
        if (rc < 0) {
            close(sock);
            return rc * 10 - 5;
        }
    }
}

void imgsrv_set_idle_ms(int ms) { gIdleMs = ms >= 1 && ms <= kImgSrvIdleMs ? ms : kImgSrvIdleMs; }

int imgsrv_idle_from_env() {
    const char* v = std::getenv(kImgSrvTestIdleEnv);
    char* end = nullptr;
    const long ms = v != nullptr ? std::strtol(v, &end, 10) : 0;
    imgsrv_set_idle_ms(v != nullptr && end != v && *end == '\0' && ms <= kImgSrvIdleMs ? static_cast<int>(ms) : 0);
    return gIdleMs;
}

int imgsrv_keepalive(int sockC) {
    const int on = 1;
    const int idle = kImgSrvKeepIdleS, intvl = kImgSrvKeepIntvlS, cnt = kImgSrvKeepCnt;
    const unsigned userTimeout = kImgSrvUserTimeoutMs;
    const bool ok = setsockopt(sockC, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
                    setsockopt(sockC, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
                    setsockopt(sockC, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl) == 0 &&
                    setsockopt(sockC, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt) == 0 &&
                    setsockopt(sockC, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout) == 0;
    return ok ? 0 : -1;
}

int imgsrv_interact(int sockC, ImgNetSrvCfg* cfg) { return imgsrv_teskimgnetclient(sockC, cfg); }

int imgsrv_teskimgnetclient(int sockC, ImgNetSrvCfg* cfg) {
    bound_idle_receives(sockC);
    ReplyBuffer buf;
    I32 nr = 0;  // placeholder frame counter of this connection
    for (;;) {
        // 1, 2: bring the producer link up to date before waiting for the request.
        if (attached(cfg)) {
            const int r = update_liveness(cfg, &buf);
            if (r != 0) return r;
        }
        if (const int r = ctl_update_by_fifo(&cfg->fdCtl, &cfg->ctl); r < 0) return r * 100 - 5;

        // 3: one receive of at most one request, waiting at most the idle bound.
        U8 raw[kImgNetRequestSize];
        const ssize_t rcnt = recv(sockC, raw, sizeof raw, 0);
        // A peer that vanished without a word is noticed by the keepalive (ETIMEDOUT) and ends its
        // connection as a reset does.
        if (rcnt < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            evlog_line("idle after_ms=%d", gIdleMs);  // silent for the whole bound: let it go
            return 0;
        }
        if (rcnt < 0) return (errno == ECONNRESET || errno == ETIMEDOUT) ? 0 : IMGSRV_ERR_RECV;
        if (rcnt == 0) return 0;
        if (rcnt < static_cast<ssize_t>(sizeof raw)) return IMGSRV_ERR_SHORT;
        evlog_request();

        // 4: the request, and the windows the steps below cannot serve safely.
        ImgNetRequest w;
        wire_decode_request(std::span<const U8, kImgNetRequestSize>(raw), &w);
        if (w.dx == 0) return 0;
        if (w.incrx <= 0 || w.incry <= 0 || w.dx < 0 || w.dy < 0) return IMGSRV_ERR_REQUEST;
        const bool live = attached(cfg);
        if (live && (w.x0 < 0 || w.y0 < 0)) return IMGSRV_ERR_REQUEST;

        // 5: clip against the attached image.
        if (live) img_clip_window(cfg->ctl.img, &w);

        // 6: type of the current image (0 while detached: 8-bit grey).
        I32 bpp = 0;
        I32 ch = 0;
        if (const I32 r = check_image_type(static_cast<I32>(cfg->ctl.img.type), &bpp, &ch); r < 0)
            return r * 100 - 8;
        const I32 planes = img_planes(ch);

        // 7: counts. Clipping against an image of width 0 leaves x0 at -1: nothing to serve.
        const I32 xcnt = w.dx / w.incrx;
        const I32 ycnt = w.dy / w.incry;
        if (xcnt == 0 || ycnt == 0) return IMGSRV_ERR_EMPTY;
        if (live && (w.x0 < 0 || w.y0 < 0)) return IMGSRV_ERR_EMPTY;

        // 8: the reply length, checked in 64 bits; the buffer is kept while it stays the same.
        const int64_t pixels = int64_t{xcnt} * ycnt;
        if (!live && pixels > kImgMaxPlaceholderPixels) return IMGSRV_ERR_TOO_LARGE;
        const int64_t bytes64 = img_reply_bytes(xcnt, ycnt, planes, bpp);
        if (bytes64 > INT32_MAX) return IMGSRV_ERR_TOO_LARGE;
        const I32 bytes = static_cast<I32>(bytes64);
        if (!buf.reserve(bytes)) return IMGSRV_ERR_ALLOC;

        // 9: header.
        const ImgNetReplyHeader hdr{bytes, w.x0, w.y0, w.dx, w.dy * planes, w.incrx, w.incry};
        wire_encode_header(hdr, std::span<U8, kImgNetReplyHeaderSize>(buf.data(), kImgNetReplyHeaderSize));

        // 10, 11: the payload and one reply. At step 1 the rows of the attached image go out from the
        // mapping behind the header in one gathering send; everything else is built in the buffer,
        // sampled from the mapping or drawn as the placeholder, and sent from there.
        const ImgWindow win{w.x0, w.y0, w.incrx, w.incry, xcnt, ycnt};
        bool sent = false;
        if (live && w.incrx == 1) {
            size_t done = 0;
            const int s = reply_send_window(sockC, buf.data(), cfg->ctl.img, planes, bpp / 8, win, &done);
            if (s > 0) {
                // The kernel met a page the producer took away: as the sampling does, read the window
                // under the guard (zeros from the lost page on) and send what is left from the buffer.
                buf.sample(cfg->ctl.img, planes, bpp / 8, win);
                sent = reply_send(sockC, buf.data() + done, static_cast<size_t>(bytes) - done);
            } else {
                sent = s == 0;
                buf.sent_from(cfg->ctl.img, planes, bpp / 8, win);
            }
        } else {
            if (live) {
                buf.sample(cfg->ctl.img, planes, bpp / 8, win);
            } else {
                buf.draw_placeholder(xcnt, ycnt, nr);
                nr = static_cast<I32>(static_cast<U32>(nr) + 1);
            }
            sent = reply_send(sockC, buf.data(), static_cast<size_t>(bytes));
        }
        if (!sent) return IMGSRV_ERR_SEND;

        // 12: the pause.
        pause_ms(cfg->rest_ms);
    }
}
