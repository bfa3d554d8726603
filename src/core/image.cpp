#include "core/image.h"

#include <array>
#include <climits>

namespace teskimgnet {

namespace {

struct TypeEntry {
    I32 bpp;   // 0: not listed
    I32 clss;
};

// Indexed by type number 0..14; type 12 is not listed.
constexpr std::array<TypeEntry, 15> kTypes{{
    {8, 1}, {8, 1}, {8, 3}, {8, 3}, {8, 5}, {8, 3}, {8, 3}, {32, 1},
    {8, 2}, {16, 1}, {32, 1}, {32, 1}, {0, 0}, {8, 4}, {16, 1},
}};

// Horizontal and vertical divisors of the further planes, by channel class (index 0 unused).
constexpr std::array<std::array<I32, 2>, 6> kPlaneDivisors{{
    {0, 0}, {0, 0}, {1, 1}, {1, 1}, {2, 1}, {2, 2},
}};

// a * b, or the int64_t limit of the product's sign where it does not fit.
int64_t mul_sat64(int64_t a, int64_t b) {
    int64_t r = 0;
    if (!__builtin_mul_overflow(a, b, &r)) return r;
    return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
}

}  // namespace

I32 check_image_type(I32 type, I32* size, I32* clss) {
    if (type & 0x80) {  // any type with bit 7 set reads as plain 8-bit grey
        *size = 8;
        *clss = 1;
        return 0;
    }
    const U32 t = static_cast<U32>(type);
    if (t >= kTypes.size() || kTypes[t].bpp == 0) return -2;
    *size = kTypes[t].bpp;
    *clss = kTypes[t].clss;
    return type;
}

int64_t img_byte_size64(I32 bpp, I32 clss, int64_t dy, int64_t pitch) {
    // Two 31-bit dimensions already take 62 bits, so the bit count can exceed 64: saturate rather
    // than wrap, which keeps every size check against INT32_MAX honest.
    const int64_t bits = mul_sat64(mul_sat64(dy, pitch), bpp);
    return mul_sat64(img_planes(clss), bits / 8);
}

int img_layout(U32 type, I32 dx, I32 dy, I32 pitch, img_layout_t* out) {
    I32 bpp = 0;
    I32 clss = 0;
    if (check_image_type(static_cast<I32>(type), &bpp, &clss) < 0) return IMG_LAYOUT_BAD_TYPE;
    if (dy <= 0 || pitch <= 0 || dx < 0 || dx > pitch) return IMG_LAYOUT_BAD_DIMS;
    const int64_t bytes = img_byte_size64(bpp, clss, dy, pitch);
    if (bytes > INT32_MAX) return IMG_LAYOUT_BAD_DIMS;

    out->bpp = bpp;
    out->clss = clss;
    out->planes = img_planes(clss);
    out->bytes = static_cast<I32>(bytes);
    out->offset[0] = 0;
    out->offset[1] = -1;
    out->offset[2] = -1;
    if (clss >= 2) {
        // The plane rule: P = (pitch - 1) / divX + (pitch * (dy - 1)) / divY samples; for classes 2
        // and 3 that is one sample short of a whole plane, which is what producers rely on.
        const int64_t b = bpp / 8;
        const auto& div = kPlaneDivisors[clss];
        const int64_t p = (pitch - 1) / div[0] + (int64_t{pitch} * (dy - 1)) / div[1];
        out->offset[1] = static_cast<I32>(b * p);
        if (clss >= 3) out->offset[2] = static_cast<I32>(2 * b * p);
    }
    return IMG_LAYOUT_OK;
}

}  // namespace teskimgnet
