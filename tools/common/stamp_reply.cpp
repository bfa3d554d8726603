#include "stamp_reply.h"

bool stamp_from_reply(const ClientLayout& img, const ClientWindow& w, const std::vector<U8>& payload, Stamp* out,
                      std::string* err) {
    StampGeometry g;
    if (!img.attached || !stamp_geometry(img.width, img.height, &g)) {
        *err = img.attached ? "the image is too small to hold a stamp" : "the placeholder carries no stamp";
        return false;
    }
    bool covered = true;
    auto bit = [&](int i) {
        const int64_t px = int64_t{i % g.per_row} * g.cell + g.cell / 2;
        const int64_t py = int64_t{i / g.per_row} * g.cell + g.cell / 2;
        const int64_t ix = px >= w.x0 ? (px - w.x0) / w.incrx : -1;
        const int64_t iy = py >= w.y0 ? (py - w.y0) / w.incry : -1;
        // The sample taken for a cell must lie inside that cell.
        if (ix < 0 || iy < 0 || ix >= w.xcnt || iy >= w.ycnt || (w.x0 + ix * w.incrx) / g.cell != px / g.cell ||
            (w.y0 + iy * w.incry) / g.cell != py / g.cell) {
            covered = false;
            return false;
        }
        const U8* sample = payload.data() + (static_cast<size_t>(iy) * w.xcnt + ix) * w.bytes_per_sample;
        return sample[w.bytes_per_sample - 1] >= 128;  // little-endian: the top byte comes last
    };
    // A cell the window misses reads as 0, which may even give a stamp that checks: a wrong one.
    if (stamp_read(bit, out) && covered) return true;
    *err = covered ? ""
                   : "the window does not hold the stamp: it needs the " + std::to_string(g.per_row * g.cell) +
                         " x " + std::to_string(g.rows * g.cell) + " pixels at 0,0, at steps no larger than its " +
                         std::to_string(g.cell) + "-pixel cells";
    return false;
}
