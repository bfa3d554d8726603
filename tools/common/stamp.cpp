/*
 * Packs a stamp into 12 bytes, places its bits as cells and checks the bytes read back.
 * stamp_bytes and stamp_decode must agree on the byte order, big-endian for both numbers.
 */
#include "stamp.h"

#include <algorithm>
#include <ctime>

namespace {

constexpr uint8_t kMarker = 0xA5;

void stamp_bytes(const Stamp& s, uint8_t b[12]) {
    b[0] = kMarker;
    for (int i = 0; i < 4; ++i) b[1 + i] = static_cast<uint8_t>(s.frame >> (24 - 8 * i));
    for (int i = 0; i < 6; ++i) b[5 + i] = static_cast<uint8_t>(s.ms >> (40 - 8 * i));
    b[11] = 0;
    for (int i = 0; i < 11; ++i) b[11] ^= b[i];
}

}  // namespace

bool stamp_geometry(int width, int height, StampGeometry* out) {
    StampGeometry g;
    // Width 500 gives 5-pixel cells in one row; width 40 gives 1-pixel cells, 40 per row, in 3
    // rows.
    g.cell = std::clamp(width / kStampBits, 1, 8);
    g.per_row = std::min(kStampBits, width / g.cell);
    // Width 0 stops here, before the division by per_row.
    if (g.per_row < 1) return false;
    g.rows = (kStampBits + g.per_row - 1) / g.per_row;
    if (int64_t{g.rows} * g.cell > height) return false;
    *out = g;
    return true;
}

bool stamp_bit(const Stamp& s, int i) {
    uint8_t b[12];
    stamp_bytes(s, b);
    return (b[i / 8] & (0x80 >> (i % 8))) != 0;
}

bool stamp_decode(const uint8_t bytes[12], Stamp* out) {
    uint8_t check = 0;
    for (int i = 0; i < 11; ++i) check ^= bytes[i];
    if (bytes[0] != kMarker || check != bytes[11]) return false;
    Stamp s;
    for (int i = 0; i < 4; ++i) s.frame = s.frame << 8 | bytes[1 + i];
    for (int i = 0; i < 6; ++i) s.ms = s.ms << 8 | bytes[5 + i];
    *out = s;
    return true;
}

uint64_t stamp_now_ms() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    // Keeps the 48 bits that stamp_bytes stores, so both times compare directly.
    return (static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000) &
           ((uint64_t{1} << 48) - 1);
}
