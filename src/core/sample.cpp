#include "core/sample.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace teskimgnet {

namespace {

const U8* plane_start(const image& img, I32 p) {
    const U8* plane[3] = {img.st, img.ccmp1, img.ccmp2};
    return plane[p];
}

// First byte of row j of the window in a plane. Offsets in pointer width: the clip keeps them inside
// the mapping, whose size fits 31 bits, but no 32-bit product is formed.
const U8* row_start(const image& img, const U8* base, size_t bps, const ImgWindow& w, I32 j) {
    const size_t y = static_cast<size_t>(w.y0) + static_cast<size_t>(j) * static_cast<size_t>(w.incry);
    return base + (y * static_cast<size_t>(img.pitch) + static_cast<size_t>(w.x0)) * bps;
}

// One strided row, with the sample width known at compile time so the copy is a plain load/store.
template <size_t Bps>
void sample_row(const U8* src, size_t step, I32 xcnt, U8* out) {
    const size_t stride = step * Bps;
    for (I32 i = 0; i < xcnt; ++i, src += stride, out += Bps) std::memcpy(out, src, Bps);
}

// Every second byte of 16, as 8 bytes: the half-size preview, the strided window clients ask for most.
// Little-endian words put the even bytes in the low half of each 16-bit lane.
uint64_t even_bytes(const U8* src) {
    auto pack = [](uint64_t v) {
        v &= 0x00FF00FF00FF00FFull;
        v = (v | v >> 8) & 0x0000FFFF0000FFFFull;
        return (v | v >> 16) & 0x00000000FFFFFFFFull;
    };
    uint64_t a = 0;
    uint64_t b = 0;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + 8, 8);
    return pack(a) | pack(b) << 32;
}

void sample_row_step2(const U8* src, I32 xcnt, U8* out) {
    I32 i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // A group reads 16 bytes for the samples at 0, 2, .., 14; its last byte lies before the next
        // group's first sample, so only groups followed by another sample are taken word-wise and
        // nothing past the window's last sample is read.
        for (; i + 8 < xcnt; i += 8) {
            const uint64_t v = even_bytes(src + 2 * static_cast<size_t>(i));
            std::memcpy(out + i, &v, 8);
        }
    }
    for (; i < xcnt; ++i) out[i] = src[2 * static_cast<size_t>(i)];
}

}  // namespace

void img_sample_planes(const image& img, I32 planes, I32 bps, const ImgWindow& w, U8* out) {
    const size_t b = static_cast<size_t>(bps);
    const size_t rowBytes = static_cast<size_t>(w.xcnt) * b;
    const size_t step = static_cast<size_t>(w.incrx);
    for (I32 p = 0; p < planes; ++p) {
        const U8* base = plane_start(img, p);
        for (I32 j = 0; j < w.ycnt; ++j, out += rowBytes) {
            const U8* src = row_start(img, base, b, w, j);
            if (step == 1) {
                std::memcpy(out, src, rowBytes);
            } else if (b == 1 && step == 2) {
                sample_row_step2(src, w.xcnt, out);
            } else if (b == 1) {
                sample_row<1>(src, step, w.xcnt, out);
            } else if (b == 2) {
                sample_row<2>(src, step, w.xcnt, out);
            } else {
                sample_row<4>(src, step, w.xcnt, out);
            }
        }
    }
}

ImgRowRuns::ImgRowRuns(const image& img, I32 planes, I32 bps, const ImgWindow& w)
    : img_(img), planes_(planes), bps_(static_cast<size_t>(bps)), w_(w),
      rowBytes_(static_cast<size_t>(w.xcnt) * static_cast<size_t>(bps)) {
    if (w.xcnt <= 0 || w.ycnt <= 0) plane_ = planes_;
    // Rows whose distance is exactly their length follow each other: a plane's rest is one piece.
    contiguous_ = static_cast<size_t>(w.incry) * static_cast<size_t>(img.pitch) * bps_ == rowBytes_;
}

const U8* ImgRowRuns::plane_base(I32 p) const { return plane_start(img_, p); }

int ImgRowRuns::next(iovec* iov, int n) {
    int k = 0;
    while (plane_ < planes_) {
        const U8* src = row_start(img_, plane_base(plane_), bps_, w_, row_);
        const I32 rows = contiguous_ ? w_.ycnt - row_ : 1;
        const size_t len = static_cast<size_t>(rows) * rowBytes_;
        if (k > 0 && static_cast<const U8*>(iov[k - 1].iov_base) + iov[k - 1].iov_len == src) {
            iov[k - 1].iov_len += len;  // these rows follow the previous run in memory
        } else {
            if (k == n) break;
            iov[k].iov_base = const_cast<U8*>(src);  // sendmsg only reads through it
            iov[k].iov_len = len;
            ++k;
        }
        row_ += rows;
        if (row_ == w_.ycnt) {
            row_ = 0;
            ++plane_;
        }
    }
    return k;
}

}  // namespace teskimgnet
