// The rules that turn a window request into a reply: the clip against the attached image, the
// sample counts, the placeholder's size limit and the reply length. The server applies them to
// every request; clients, tools and the hub predict the server's answer with the very same code.
#pragma once

#include <cstdint>

#include "core/image.h"
#include "core/placeholder.h"  // kImgMaxPlaceholderPixels
#include "core/types.h"
#include "core/wire.h"

namespace teskimgnet {

// Clips the window against the attached image (width and height, not pitch). Sums are formed in 64
// bits; every result lies between -1 and the image's size, so it fits back into 32 bits.
void img_clip_window(const image& img, ImgNetRequest* w);

// The length of a reply, header included, for xcnt x ycnt samples of `planes` planes of bpp bits,
// formed in 64 bits (the caller refuses what does not fit 32).
constexpr int64_t img_reply_bytes(int64_t xcnt, int64_t ycnt, I32 planes, I32 bpp) {
    return planes * ((xcnt * ycnt * bpp) / 8) + static_cast<int64_t>(kImgNetReplyHeaderSize);
}

// The header of a reply of `bytes` bytes (img_reply_bytes) for the window as served: its dy counts
// the rows of every plane.
constexpr ImgNetReplyHeader img_reply_header(const ImgNetRequest& served, I32 planes, I32 bytes) {
    return {bytes, served.x0, served.y0, served.dx, served.dy * planes, served.incrx, served.incry};
}

// The one policy for windows of an attached image: a window must begin inside it. The server would
// pull a window that begins outside back to the last column or row and serve a strip of it; the
// tools, the hub and the bindings refuse such a window before it is sent.
constexpr bool img_window_begins_inside(I32 width, I32 height, I32 x0, I32 y0) {
    return x0 >= 0 && y0 >= 0 && x0 < width && y0 < height;
}

}  // namespace teskimgnet
