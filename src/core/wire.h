// The window request protocol on TCP port 2002: a 24-byte request in, a 28-byte header and the payload
// out. Every field is a signed 32-bit little-endian integer.
#pragma once

#include <cstddef>
#include <span>

#include "core/types.h"

namespace teskimgnet {

inline constexpr int kImgNetPort = 2002;

struct ImgNetRequest {
    I32 x0, y0;        // top-left corner of the window
    I32 dx, dy;        // its width and height; dx 0 ends the connection
    I32 incrx, incry;  // horizontal and vertical step between samples
};

struct ImgNetReplyHeader {
    I32 bytes;         // length of the whole reply, this header included
    I32 x0, y0;        // the window as served (clipped while a producer is attached)
    I32 dx, dy;        // dy is multiplied by the number of planes
    I32 incrx, incry;  // as requested
};

inline constexpr size_t kImgNetRequestSize = 24;
inline constexpr size_t kImgNetReplyHeaderSize = 28;
static_assert(sizeof(ImgNetRequest) == kImgNetRequestSize);
static_assert(sizeof(ImgNetReplyHeader) == kImgNetReplyHeaderSize);

void wire_encode_request(const ImgNetRequest& req, std::span<U8, kImgNetRequestSize> out);
void wire_decode_request(std::span<const U8, kImgNetRequestSize> in, ImgNetRequest* req);
void wire_encode_header(const ImgNetReplyHeader& hdr, std::span<U8, kImgNetReplyHeaderSize> out);
void wire_decode_header(std::span<const U8, kImgNetReplyHeaderSize> in, ImgNetReplyHeader* hdr);

}  // namespace teskimgnet
