// The harness: what the server must send, worked out from the definitions pixel by pixel, apart from
// the code that draws it.
#include "harness_internal.h"

namespace e2e {

// The placeholder picture of w x h pixels for frame nr, drawn over a cleared buffer: hatch 200 where
// (x + y) % 5 == 4, then a box of 64 with the marker of 255 a little below the middle.
std::vector<U8> placeholder_oracle(int w, int h, U32 nr) {
    std::vector<U8> p(static_cast<size_t>(w) * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if ((x + y) % 5 == 4) p[y * w + x] = 200;
    const int bx = std::max(std::min(w / 2 - 224, w - 1), 0);
    const int bw = std::min(w - bx, 448);
    const int by = std::max(std::min(h / 2 + 10, h - 1), 0);
    const int bh = std::min(h - by, 16);
    const U32 r = nr % 225;
    const U32 xe = static_cast<U32>(bw) * r / 224;
    const U32 xs = r == 0 ? 0 : static_cast<U32>(bw) * (r - 1) / 224;
    for (int y = by; y < by + bh; ++y)
        for (int x = 0; x < bw; ++x)
            p[y * w + bx + x] = static_cast<U32>(x) >= xs && static_cast<U32>(x) < xe ? 255 : 64;
    return p;
}

}  // namespace e2e
