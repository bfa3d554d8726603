// The server's answer to a request, and the exact reply of a view cut from a fetched frame.
#include <atomic>
#include <climits>
#include <cstring>

#include "answer.h"
#include "budget.h"
#include "core/placeholder.h"
#include "core/window.h"
#include "frames.h"

image HubFrame::fetched() const {
    if (!samples || fetch.dx <= 0 || fetch.dy <= 0) return imgNull;
    U8* base = const_cast<U8*>(samples->data());  // the sampling code only reads through it
    const size_t plane = static_cast<size_t>(fetch.dx) * static_cast<size_t>(fetch.dy) * static_cast<size_t>(bits / 8);
    image img{base, 0, fetch.dx, fetch.dy, fetch.dx, nullptr, nullptr};
    if (planes > 1) img.ccmp1 = base + plane;
    if (planes > 2) img.ccmp2 = base + 2 * plane;
    return img;
}

HubShape hub_frame_shape(const HubFrame& f) {
    if (!f.attached) return HubShape{};
    return HubShape{true, f.width, f.height, f.planes, f.bits};
}

// The steps of the server's connection loop between receiving a request and building its reply, in
// the server's order, so that the first reason the server would stop for is the one given.
HubCut hub_answer(const HubShape& s, const ImgNetRequest& req, HubAnswer* out) {
    ImgNetRequest w = req;
    if (w.dx == 0) return HubCut::End;
    out->why = "step below 1 or negative size";
    if (w.incrx <= 0 || w.incry <= 0 || w.dx < 0 || w.dy < 0) return HubCut::Refused;
    out->why = "negative offset while an image is attached";
    if (s.attached && (w.x0 < 0 || w.y0 < 0)) return HubCut::Refused;
    if (s.attached) {
        const image img{nullptr, 0, s.width, s.height, s.width, nullptr, nullptr};
        img_clip_window(img, &w);
    }
    const I32 bpp = s.attached ? s.bits : 8;
    const I32 planes = s.attached ? s.planes : 1;
    const I32 xcnt = w.dx / w.incrx;
    const I32 ycnt = w.dy / w.incry;
    out->why = "window holds no whole step";
    if (xcnt == 0 || ycnt == 0) return HubCut::Refused;
    if (s.attached && (w.x0 < 0 || w.y0 < 0)) return HubCut::Refused;
    const int64_t pixels = int64_t{xcnt} * ycnt;
    out->why = "placeholder window above 64 Mi samples";
    if (!s.attached && pixels > kImgMaxPlaceholderPixels) return HubCut::Refused;
    const int64_t bytes = img_reply_bytes(xcnt, ycnt, planes, bpp);
    out->why = "reply above 2 GiB";
    if (bytes > INT32_MAX || int64_t{w.dy} * planes > INT32_MAX) return HubCut::Refused;
    out->why = "";
    out->hdr = ImgNetReplyHeader{static_cast<I32>(bytes), w.x0, w.y0, w.dx, w.dy * planes, w.incrx, w.incry};
    out->win = ImgWindow{w.x0, w.y0, w.incrx, w.incry, xcnt, ycnt};
    return HubCut::Reply;
}

namespace {

void put_header(const ImgNetReplyHeader& hdr, U8* at) {
    wire_encode_header(hdr, std::span<U8, kImgNetReplyHeaderSize>(at, kImgNetReplyHeaderSize));
}

// True when every sample of win lies inside what f fetched.
bool held(const HubFrame& f, const ImgWindow& win) {
    const int64_t xl = int64_t{win.x0} + int64_t{win.xcnt - 1} * win.incrx;
    const int64_t yl = int64_t{win.y0} + int64_t{win.ycnt - 1} * win.incry;
    return win.x0 >= f.fetch.x0 && win.y0 >= f.fetch.y0 && xl < int64_t{f.fetch.x0} + f.fetch.dx &&
           yl < int64_t{f.fetch.y0} + f.fetch.dy;
}

// The placeholder as the server draws it into its per-connection buffer: over zeros when the length
// changed (a fresh buffer) and over a placeholder of the same size (the hatch is the same in every
// frame and the box is drawn whole), both a fresh drawing here; over the last reply otherwise.
HubReplyPtr placeholder_reply(const HubAnswer& a, HubReplyBuffer* buf) {
    const size_t len = static_cast<size_t>(a.hdr.bytes);
    std::shared_ptr<std::vector<U8>> out;
    if (len == buf->len && !buf->pure && buf->last)
        out = std::make_shared<std::vector<U8>>(*buf->last);
    else
        out = std::make_shared<std::vector<U8>>(len);
    put_header(a.hdr, out->data());
    image pic{out->data() + kImgNetReplyHeaderSize, 0, a.win.xcnt, a.win.ycnt, a.win.xcnt, nullptr, nullptr};
    img_print_unconnected(&pic, buf->nr);
    buf->nr = static_cast<I32>(static_cast<U32>(buf->nr) + 1);
    if (len != buf->len || buf->pure) {
        buf->pure = true;
        buf->last.reset();  // nothing to remember: the next drawing of this size starts afresh too
    } else {
        buf->last = out;
    }
    buf->len = len;
    buf->own.reset();
    return out;
}

}  // namespace

void hub_reply_sent(HubReplyBuffer* buf, const HubReplyPtr& reply) {
    buf->last = reply;
    buf->len = reply->size();
    buf->pure = false;
    buf->own.reset();
}

HubCut hub_cut(const HubFrame& f, const ImgNetRequest& req, HubReplyBuffer* buf, HubReplyPtr* out,
               const char** why) {
    HubAnswer a;
    const HubCut c = hub_answer(hub_frame_shape(f), req, &a);
    if (why != nullptr) *why = a.why;
    if (c != HubCut::Reply) return c;
    if (!f.attached) {
        *out = placeholder_reply(a, buf);
        return HubCut::Reply;
    }
    if (!held(f, a.win)) return HubCut::NotHeld;
    const size_t len = static_cast<size_t>(a.hdr.bytes);
    std::shared_ptr<std::vector<U8>> reply;
    if (buf->own && buf->own->size() == len && buf->last.get() == buf->own.get()) {
        buf->last.reset();  // replaced below in any case; its charge goes with it
        if (buf->own.use_count() == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);  // whoever let go of it is done with it
            reply = std::move(buf->own);
        }
    }
    buf->own.reset();
    if (!reply) reply = std::make_shared<std::vector<U8>>(len);
    put_header(a.hdr, reply->data());
    const ImgWindow local{a.win.x0 - f.fetch.x0, a.win.y0 - f.fetch.y0, a.win.incrx, a.win.incry, a.win.xcnt,
                          a.win.ycnt};
    img_sample_planes(f.fetched(), f.planes, f.bits / 8, local, reply->data() + kImgNetReplyHeaderSize);
    hub_reply_sent(buf, reply);
    buf->own = reply;
    *out = std::move(reply);
    return HubCut::Reply;
}

bool hub_cut_charged(const HubFrame& f, const ImgNetRequest& req, HubReplyBuffer* buf, HubReplyPtr* out,
                     const char** why, bool alone, HubCut* cut) {
    HubAnswer a;
    HubCharge charge;
    if (hub_answer(hub_frame_shape(f), req, &a) == HubCut::Reply) {
        // The buffer's last reply, when nothing else holds it, goes as the new one comes.
        const size_t replaced = buf->last && buf->last.use_count() == 1 ? buf->last->size() : 0;
        if (!charge.take(static_cast<size_t>(a.hdr.bytes), alone, false, replaced)) return false;
    }
    *cut = hub_cut(f, req, buf, out, why);
    if (*cut != HubCut::Reply) return true;
    const HubReplyPtr raw = *out;
    *out = hub_charged(raw, std::move(charge));
    if (buf->last == raw) buf->last = *out;
    return true;
}
