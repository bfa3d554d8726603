#include "connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "attachment.h"
#include "eventlog.h"
#include "fifo_lock.h"
#include "fifo_poll.h"
#include "reply_buffer.h"
#include "results.h"
#include "sigbus_guard.h"
#include "zero_copy_send.h"
#include "core/placeholder.h"
#include "core/sample.h"
#include "core/window.h"
#include "core/wire.h"

namespace {

bool attached(const ImgNetSrvCfg* cfg) { return cfg->ctl.pid >= 0; }

// Brings the attached image up to date: a mapping the guard found broken is released, its name
// kept; otherwise the liveness check and, once the producer has let go, the detach. Before the image
// goes, the reply buffer takes over a window that went out straight from it. 0 or the loop's result.
int update_liveness(ImgNetSrvCfg* cfg, ReplyBuffer* buf) {
    if (guard_broken()) {
        evlog_withdraw(cfg->ctl, "broken");
        buf->take_over(cfg->ctl.img);
        return attach_release(&cfg->ctl);
    }
    const int r = attach_still_held(cfg->ctl);
    if (r < 0) return loop_result(r, LoopStep::Liveness);
    if (r == 0) return 0;
    evlog_withdraw(cfg->ctl, "closed");
    buf->take_over(cfg->ctl.img);
    return attach_detach(&cfg->ctl);
}

int gIdleMs = kImgSrvIdleMs;
int gListener = -1;

// Waits for the client's next request. True once the client has something to say (or its socket an
// error, which the receive reports); false once it has been silent for the idle bound while another
// connection waits in the listen queue. Alone, a client keeps the server as long as it likes, and a
// client between two requests is never cut because another arrives.
bool await_request(int sockC) {
    const auto since = std::chrono::steady_clock::now();
    for (;;) {
        const auto silent = std::chrono::steady_clock::now() - since;
        const long long left = gIdleMs - std::chrono::duration_cast<std::chrono::milliseconds>(silent).count();
        const bool overdue = left <= 0;
        pollfd p[2] = {{sockC, POLLIN, 0}, {gListener, POLLIN, 0}};
        const nfds_t n = overdue && gListener >= 0 ? 2 : 1;
        const int r = poll(p, n, overdue ? -1 : static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || p[0].revents != 0) return true;
        if (n == 2 && (p[1].revents & POLLIN) != 0) return false;
    }
}

void pause_ms(I32 rest_ms) {
    if (rest_ms <= 0) return;
    timespec ts{rest_ms / 1000, static_cast<long>(rest_ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace

void imgsrv_watch_listener(int sock) { gListener = sock; }

void imgsrv_set_idle_ms(int ms) { gIdleMs = ms >= 1 && ms <= kImgSrvIdleMs ? ms : kImgSrvIdleMs; }

int imgsrv_idle_from_env() {
    const char* v = std::getenv(kImgSrvTestIdleEnv);
    char* end = nullptr;
    const long ms = v != nullptr ? std::strtol(v, &end, 10) : 0;
    imgsrv_set_idle_ms(v != nullptr && end != v && *end == '\0' && ms <= kImgSrvIdleMs ? static_cast<int>(ms) : 0);
    return gIdleMs;
}

int imgsrv_teskimgnetclient(int sockC, ImgNetSrvCfg* cfg) {
    ReplyBuffer buf;
    I32 nr = 0;  // placeholder frame counter of this connection
    for (;;) {
        // LoopStep::Liveness and the detach steps (DetachType, DetachUnmap, -4): bring the producer
        // link up to date before waiting for the request.
        if (attached(cfg)) {
            const int r = update_liveness(cfg, &buf);
            if (r != 0) return r;
        }
        // LoopStep::FifoPoll: at most one waiting record.
        if (const int r = ctl_update_by_fifo(&cfg->fdCtl, &cfg->ctl, fifo_left_behind()); r < 0) return loop_result(r, LoopStep::FifoPoll);

        // The receive (-6, -7): one receive of at most one request, once the client has sent
        // something; a client silent for the idle bound while another waits is let go.
        if (!await_request(sockC)) {
            evlog_line("idle after_ms=%d", gIdleMs);
            return 0;
        }
        U8 raw[kImgNetRequestSize];
        const ssize_t rcnt = recv(sockC, raw, sizeof raw, 0);
        // A peer that vanished without a word is noticed by the keepalive (ETIMEDOUT) and ends its
        // connection as a reset does.
        if (rcnt < 0) return (errno == ECONNRESET || errno == ETIMEDOUT) ? 0 : IMGSRV_ERR_RECV;
        if (rcnt == 0) return 0;
        if (rcnt < static_cast<ssize_t>(sizeof raw)) return IMGSRV_ERR_SHORT;
        evlog_request();

        // The request, and the windows the steps below cannot serve safely (-12).
        ImgNetRequest w;
        wire_decode_request(std::span<const U8, kImgNetRequestSize>(raw), &w);
        if (w.dx == 0) return 0;
        if (w.incrx <= 0 || w.incry <= 0 || w.dx < 0 || w.dy < 0) return IMGSRV_ERR_REQUEST;
        const bool live = attached(cfg);
        if (live && (w.x0 < 0 || w.y0 < 0)) return IMGSRV_ERR_REQUEST;

        // The clip against the attached image.
        if (live) img_clip_window(cfg->ctl.img, &w);

        // LoopStep::RequestType: the type of the current image (0 while detached: 8-bit grey).
        I32 bpp = 0;
        I32 ch = 0;
        if (const I32 r = check_image_type(static_cast<I32>(cfg->ctl.img.type), &bpp, &ch); r < 0)
            return loop_result(r, LoopStep::RequestType);
        const I32 planes = img_planes(ch);

        // The counts (-9). Clipping against an image of width 0 leaves x0 at -1: nothing to serve.
        const I32 xcnt = w.dx / w.incrx;
        const I32 ycnt = w.dy / w.incry;
        if (xcnt == 0 || ycnt == 0) return IMGSRV_ERR_EMPTY;
        if (live && (w.x0 < 0 || w.y0 < 0)) return IMGSRV_ERR_EMPTY;

        // The reply length (-13), checked in 64 bits; the buffer (-10) is kept while it stays the same.
        const int64_t pixels = int64_t{xcnt} * ycnt;
        if (!live && pixels > kImgMaxPlaceholderPixels) return IMGSRV_ERR_TOO_LARGE;
        const int64_t bytes64 = img_reply_bytes(xcnt, ycnt, planes, bpp);
        if (bytes64 > INT32_MAX) return IMGSRV_ERR_TOO_LARGE;
        const I32 bytes = static_cast<I32>(bytes64);
        if (!buf.reserve(bytes)) return IMGSRV_ERR_ALLOC;

        // The header.
        const ImgNetReplyHeader hdr = img_reply_header(w, planes, bytes);
        wire_encode_header(hdr, std::span<U8, kImgNetReplyHeaderSize>(buf.data(), kImgNetReplyHeaderSize));

        // The payload and one reply (-11). At step 1 the rows of the attached image go out from the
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
                buf.sent_from_attached(planes, bpp / 8, win);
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

        // The pause.
        pause_ms(cfg->rest_ms);
    }
}
