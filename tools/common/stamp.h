// The stamp the test pattern of teskimgnet-publish carries and teskimgnet-grab --stamp reads back: the
// frame number and the wall-clock time the frame was drawn, as a strip of black and white cells at
// the image's top left, so that the lag and the frames dropped on the way can be measured.
//
// 96 bits, most significant first: a marker byte 0xA5, the frame number (32 bits), the time in
// milliseconds since the epoch (48 bits), and the XOR of the 11 bytes before as a check. Each bit is a
// square cell, white for 1; the cells run left to right in rows of at most 96 from the top left corner.
#pragma once

#include <cstdint>
#include <string>

struct Stamp {
    uint32_t frame = 0;
    uint64_t ms = 0;  // CLOCK_REALTIME in milliseconds; 48 bits are kept
};

inline constexpr int kStampBits = 96;

struct StampGeometry {
    int cell = 0;     // side of a cell in pixels
    int per_row = 0;  // cells per row
    int rows = 0;     // rows of cells
};

// Where the stamp goes in an image of width x height: cells of 1 to 8 pixels, as large as a row of 96
// allows. False when the image is too small to hold it.
bool stamp_geometry(int width, int height, StampGeometry* out);

// Bit i (0 to kStampBits - 1) of the stamp.
bool stamp_bit(const Stamp& s, int i);

// Reads a stamp from the bit at the centre of each cell: bit(i) gives bit i. False when the marker or
// the check does not match (not a stamped image, or a frame caught while it was drawn).
template <typename BitAt>
bool stamp_read(BitAt bit, Stamp* out);

// The current time as a stamp takes it.
uint64_t stamp_now_ms();

// Decodes 12 bytes (the bits grouped) into *out; false unless marker and check match.
bool stamp_decode(const uint8_t bytes[12], Stamp* out);

template <typename BitAt>
bool stamp_read(BitAt bit, Stamp* out) {
    uint8_t bytes[12] = {};
    for (int i = 0; i < kStampBits; ++i)
        if (bit(i)) bytes[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return stamp_decode(bytes, out);
}
