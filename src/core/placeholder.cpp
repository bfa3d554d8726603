#include "core/placeholder.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace teskimgnet {

namespace {

constexpr U8 kHatch = 200;
constexpr U8 kMarker = 255;
constexpr I32 kBarBg = 64;
constexpr U32 kHatchPeriod = 5;
constexpr I32 kBoxMaxW = 448;
constexpr I32 kBoxMaxH = 16;
constexpr U32 kBarSteps = 224;  // marker positions; the cycle is one longer (empty bar)

// Start of row y. Offsets are formed in pointer width: a 64 MiB picture overflows no 32-bit product
// here, but nothing should depend on that.
U8* img_row(const image* img, I32 y) {
    return img->st + static_cast<ptrdiff_t>(y) * static_cast<ptrdiff_t>(img->pitch);
}

}  // namespace

void img_fill_patterned(image* img, U8 col, U32 step, U32 rep) {
    if (img->dx <= 0 || img->dy <= 0 || step == 0 || rep == 0) return;
    const size_t dx = static_cast<size_t>(img->dx);
    for (I32 y = 0; y < img->dy; ++y) {
        U8* row = img_row(img, y);
        // size_t keeps x + step from wrapping for any 32-bit step.
        for (size_t x = rep - 1 - static_cast<U32>(y) % rep; x < dx; x += step) row[x] = col;
    }
}

void draw_progress(image* img, I32 nr, U32 cnt, U8 fillIff1, U8 col, I32 colBg) {
    if (img->dx <= 0 || img->dy <= 0 || cnt == 0) return;
    const U32 dx = static_cast<U32>(img->dx);
    // The counter is taken unsigned so that it keeps cycling past INT32_MAX. cnt + 1 wraps to 0 only
    // for cnt = 2^32 - 1, where the remainder modulo 2^32 is the counter itself.
    const U32 period = cnt + 1;
    const U32 r = period == 0 ? static_cast<U32>(nr) : static_cast<U32>(nr) % period;
    // 32-bit unsigned products, as the bar geometry is defined; xe never exceeds dx even if they wrap.
    const U32 xe = dx * r / cnt;
    U32 xs = (fillIff1 == 1 || r == 0) ? 0 : dx * (r - 1) / cnt;
    // Only a wrapped product can put xs past xe; the segment [xs, xe) is empty then.
    xs = std::min(xs, xe);

    const size_t barLen = xe - xs;
    if (colBg >= 0) {
        const U8 bg = static_cast<U8>(colBg);
        for (I32 y = 0; y < img->dy; ++y) {
            U8* row = img_row(img, y);
            std::memset(row, bg, xs);
            std::memset(row + xs, col, barLen);
            std::memset(row + xe, bg, dx - xe);
        }
    } else if (barLen > 0) {
        for (I32 y = 0; y < img->dy; ++y) std::memset(img_row(img, y) + xs, col, barLen);
    }
}

void img_print_unconnected(image* img, I32 atNr) {
    img_fill_patterned(img, kHatch, kHatchPeriod, kHatchPeriod);
    img_print_unconnected_bar(img, atNr);
}

void img_print_unconnected_bar(image* img, I32 atNr) {
    const I32 dx = img->dx;
    const I32 dy = img->dy;
    if (dx <= 0 || dy <= 0) return;

    // Box a little below the middle, clipped to the picture: first to the last column/row, then to 0.
    const I32 xstart = std::max(std::min(dx / 2 - kBoxMaxW / 2, dx - 1), 0);
    const I32 ystart = std::max(std::min(dy / 2 + 10, dy - 1), 0);
    image sImgCtr{};
    sImgCtr.st = img_row(img, ystart) + xstart;
    sImgCtr.dx = std::min(dx - xstart, kBoxMaxW);
    sImgCtr.dy = std::min(dy - ystart, kBoxMaxH);
    sImgCtr.pitch = img->pitch;
    draw_progress(&sImgCtr, atNr, kBarSteps, 0, kMarker, kBarBg);
}

}  // namespace teskimgnet
