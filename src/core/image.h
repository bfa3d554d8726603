// The image descriptor, the table of image types, and the byte-size and plane rules derived from it.
// The server and the producer helper both size and lay out shared images through these functions, so
// a producer built on them cannot disagree with the server.
#pragma once

#include <cstdint>

#include "core/types.h"

// The image as the record carries it: a plain C struct outside the namespace (see core/types.h);
// teskimgnet::image names it.
struct TeskImgNetImage {
    uint8_t* st;     // first plane: pixel (0, 0)
    uint32_t type;   // resolved by check_image_type
    int32_t dx;      // width in pixels
    int32_t dy;      // height in rows
    int32_t pitch;   // row stride in pixels, not bytes
    uint8_t* ccmp1;  // second plane, null for one-plane types
    uint8_t* ccmp2;  // third plane, null for fewer than three planes
};

namespace teskimgnet {

using image = ::TeskImgNetImage;

inline constexpr image imgNull{nullptr, 0, 0, 0, 0, nullptr, nullptr};

// Resolves an image type into bits per pixel of one plane (`size`) and channel class (`clss`).
// Returns the resolved type (0 for any type with bit 7 set), or -2 for an unlisted type, in which case
// neither output is written.
I32 check_image_type(I32 type, I32* size, I32* clss);

// Number of planes of a channel class: min(clss, 3).
constexpr I32 img_planes(I32 clss) { return clss < 3 ? clss : 3; }

// The byte size min(clss, 3) * ((dy * pitch * bpp) / 8), formed in 64 bits; a product too large even
// for that saturates instead of wrapping. Callers that need a 32-bit size check it against INT32_MAX
// themselves (see img_layout).
int64_t img_byte_size64(I32 bpp, I32 clss, int64_t dy, int64_t pitch);

// Where the planes of a shared image lie, by the byte-size and plane rules.
struct img_layout_t {
    I32 bpp;        // bits per sample of each plane
    I32 clss;       // channel class 1..5
    I32 planes;     // min(clss, 3)
    I32 bytes;      // size of the whole object
    I32 offset[3];  // byte offset of each plane from the start; -1 for planes the type lacks
};

// Result codes of img_layout.
enum : int {
    IMG_LAYOUT_OK = 0,
    IMG_LAYOUT_BAD_TYPE = -1,  // the type table does not list the type
    IMG_LAYOUT_BAD_DIMS = -2,  // dy or pitch <= 0, dx < 0 or dx > pitch, or a size beyond INT32_MAX
};

// Validates type and dimensions and computes the object's size and plane offsets. Every product is
// checked in 64 bits before a 32-bit value is formed.
int img_layout(U32 type, I32 dx, I32 dy, I32 pitch, img_layout_t* out);

// The pitch a producer gets when it names none. Planes beyond the first begin one sample short of a
// whole plane (the plane rule), so an image of several planes gets one spare column: the sample each
// plane lends to the next is padding, not picture. One plane needs no spare column.
constexpr I32 img_default_pitch(I32 width, I32 planes) { return planes > 1 ? width + 1 : width; }

}  // namespace teskimgnet
