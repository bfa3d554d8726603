/*
 * Packs and unpacks the window request and the reply header as consecutive little-endian words,
 * without checking their values. Each encoder and decoder spells out the field order itself, so a
 * changed field must be changed in both.
 */
#include "core/wire.h"

#include "core/le32.h"

namespace teskimgnet {

void wire_encode_request(const ImgNetRequest& req, std::span<U8, kImgNetRequestSize> out) {
    const I32 v[6] = {req.x0, req.y0, req.dx, req.dy, req.incrx, req.incry};
    // Word i starts at byte 4 * i, so incry, the sixth, fills bytes 20 to 23.
    for (size_t i = 0; i < 6; ++i) le32_put_i(out.data() + 4 * i, v[i]);
}

void wire_decode_request(std::span<const U8, kImgNetRequestSize> in, ImgNetRequest* req) {
    const U8* p = in.data();
    *req = {le32_get_i(p), le32_get_i(p + 4), le32_get_i(p + 8), le32_get_i(p + 12), le32_get_i(p + 16),
            le32_get_i(p + 20)};
}

void wire_encode_header(const ImgNetReplyHeader& hdr, std::span<U8, kImgNetReplyHeaderSize> out) {
    const I32 v[7] = {hdr.bytes, hdr.x0, hdr.y0, hdr.dx, hdr.dy, hdr.incrx, hdr.incry};
    for (size_t i = 0; i < 7; ++i) le32_put_i(out.data() + 4 * i, v[i]);
}

void wire_decode_header(std::span<const U8, kImgNetReplyHeaderSize> in, ImgNetReplyHeader* hdr) {
    const U8* p = in.data();
    *hdr = {le32_get_i(p),      le32_get_i(p + 4),  le32_get_i(p + 8), le32_get_i(p + 12),
            le32_get_i(p + 16), le32_get_i(p + 20), le32_get_i(p + 24)};
}

}  // namespace teskimgnet
