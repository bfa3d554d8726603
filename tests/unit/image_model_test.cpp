/*
 * Checks how an image's type and dimensions turn into a size in memory. A type number is resolved
 * to the bits of one sample and a channel class, those two with dy and pitch give a 64-bit byte
 * count, and img_layout yields a byte total and plane offsets that must fit in 32 bits. Most
 * expectations are literal tables. The last test instead uses the 64-bit count as the yardstick
 * for img_layout over many pairs of type and size.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "case_name.h"
#include "core/image.h"

namespace {

// ---- check_image_type ----

struct TypeCase {
    I32 type;
    I32 result;  // -2: not listed
    I32 bpp;
    I32 clss;
};

class CheckImageType : public testing::TestWithParam<TypeCase> {};

std::string type_case_name(const testing::TestParamInfo<TypeCase>& i) {
    // Some parameters are negative and a gtest name may not hold a minus sign, so the number goes
    // through the helper instead of std::to_string.
    return "Type" + testsupport::case_name(i.param.type);
}

TEST_P(CheckImageType, ResolvesBitsPerPixelAndClassOrLeavesOutputsAlone) {
    const TypeCase& c = GetParam();
    // Sentinels that no listed type yields: a refused type that wrote anything to the outputs,
    // even zero, would show.
    I32 bpp = -77;
    I32 clss = -88;
    EXPECT_EQ(check_image_type(c.type, &bpp, &clss), c.result);
    if (c.result < 0) {
        EXPECT_EQ(bpp, -77);
        EXPECT_EQ(clss, -88);
    } else {
        EXPECT_EQ(bpp, c.bpp);
        EXPECT_EQ(clss, c.clss);
    }
}

// A listed type comes back as itself. The bits are those of one sample in one plane, not of a
// whole pixel: type 2 has 8 bits and class 3, and its three planes make 24 bits per pixel.
INSTANTIATE_TEST_SUITE_P(
    ListedTypes, CheckImageType,
    testing::Values(TypeCase{0, 0, 8, 1}, TypeCase{1, 1, 8, 1}, TypeCase{2, 2, 8, 3}, TypeCase{3, 3, 8, 3},
                    TypeCase{4, 4, 8, 5}, TypeCase{5, 5, 8, 3}, TypeCase{6, 6, 8, 3},
                    TypeCase{7, 7, 32, 1}, TypeCase{8, 8, 8, 2}, TypeCase{9, 9, 16, 1},
                    TypeCase{10, 10, 32, 1}, TypeCase{11, 11, 32, 1}, TypeCase{13, 13, 8, 4},
                    TypeCase{14, 14, 16, 1}),
    type_case_name);

// Any type with bit 7 set reads as type 0, whatever its other bits.
INSTANTIATE_TEST_SUITE_P(Bit7Types, CheckImageType,
                         testing::Values(TypeCase{0x80, 0, 8, 1}, TypeCase{0x81, 0, 8, 1},
                                         TypeCase{0x8D, 0, 8, 1}, TypeCase{0xFF, 0, 8, 1},
                                         TypeCase{0x180, 0, 8, 1}, TypeCase{-1, 0, 8, 1},
                                         TypeCase{INT32_MIN | 0x80, 0, 8, 1}),
                         type_case_name);

// 12 and 15 sit next to listed types, and 127 is the largest value below bit 7. 0x100, -256 and
// INT32_MIN have a low byte of zero, so they would pass as type 0 if only that byte were looked
// at. The zeros for bpp and clss are never compared, since a negative result sends the test to its
// sentinels.
INSTANTIATE_TEST_SUITE_P(UnlistedTypes, CheckImageType,
                         testing::Values(TypeCase{12, -2, 0, 0}, TypeCase{15, -2, 0, 0},
                                         TypeCase{127, -2, 0, 0}, TypeCase{0x100, -2, 0, 0},
                                         TypeCase{-256, -2, 0, 0}, TypeCase{INT32_MIN, -2, 0, 0}),
                         type_case_name);

// ---- byte size ----

int64_t byte_size_of_type(I32 type, int64_t dy, int64_t pitch) {
    I32 bpp = 0;
    I32 clss = 0;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. An unlisted type is reported and the size is then computed from zeros.
    EXPECT_GE(check_image_type(type, &bpp, &clss), 0) << "type " << type;
    return img_byte_size64(bpp, clss, dy, pitch);
}

TEST(ImageByteSize, CountsWholePlanesOfDyTimesPitchSamples) {
    // Sample width and plane count both scale the 480 * 640 = 307200 samples: type 8 doubles them
    // with a second plane, type 9 with 16-bit samples, and both reach 614400.
    struct {
        I32 type;
        int64_t bytes;
    } const cases[] = {{0, 307200}, {2, 921600}, {4, 921600}, {13, 921600},
                       {8, 614400}, {9, 614400}, {7, 1228800}};
    for (const auto& c : cases) EXPECT_EQ(byte_size_of_type(c.type, 480, 640), c.bytes) << "type " << c.type;
}

TEST(ImageByteSize, NullImageHasNoBytes) {
    EXPECT_EQ(byte_size_of_type(static_cast<I32>(imgNull.type), imgNull.dy, imgNull.pitch), 0);
}

TEST(ImageByteSize, DoesNotWrapWhereThirtyTwoBitsWould) {
    // 3 * 40000 * 40000 bytes: far above INT32_MAX, and the 32-bit product dy * pitch * 8 already wraps.
    EXPECT_EQ(byte_size_of_type(2, 40000, 40000), int64_t{3} * 40000 * 40000);
    // At the largest dimensions even the 64-bit bit count overflows; the size must stay huge.
    EXPECT_GT(byte_size_of_type(7, INT32_MAX, INT32_MAX), int64_t{INT32_MAX});
    // Three planes of almost 2^62 bytes exceed even the int64_t range, so no exact value can be
    // expected here, only a lower bound.
    EXPECT_GT(byte_size_of_type(2, INT32_MAX, INT32_MAX), int64_t{INT32_MAX});
}

// ---- img_layout ----

struct LayoutCase {
    U32 type;
    I32 dy, pitch;
    I32 bytes;
    I32 off1, off2;  // -1: the type has no such plane
};

class ImgLayout : public testing::TestWithParam<LayoutCase> {};

std::string layout_case_name(const testing::TestParamInfo<LayoutCase>& i) {
    return "Type" + std::to_string(i.param.type);
}

TEST_P(ImgLayout, PlacesFurtherPlanesByTheChannelClass) {
    const LayoutCase& c = GetParam();
    img_layout_t l{};
    // The pitch is passed as dx too, the widest row that is accepted.
    ASSERT_EQ(img_layout(c.type, c.pitch, c.dy, c.pitch, &l), IMG_LAYOUT_OK);
    EXPECT_EQ(l.bytes, c.bytes);
    EXPECT_EQ(l.offset[0], 0);
    EXPECT_EQ(l.offset[1], c.off1);
    EXPECT_EQ(l.offset[2], c.off2);
    // The plane count follows from the expected offsets, so a case need not state it: -1 in both
    // means one plane, -1 in off2 alone means two.
    EXPECT_EQ(l.planes, c.off2 >= 0 ? 3 : c.off1 >= 0 ? 2 : 1);
}

// With 307200 samples per plane, types 8 and 2 step by 307200 - 1 = 307199, type 13 by half a
// pitch less, 307199 - 320 = 306879, and type 4 by 307199 / 2 = 153599, rounded down. The third
// plane lies at twice the step.
INSTANTIATE_TEST_SUITE_P(
    Vga, ImgLayout,
    testing::Values(LayoutCase{0, 480, 640, 307200, -1, -1}, LayoutCase{8, 480, 640, 614400, 307199, -1},
                    LayoutCase{2, 480, 640, 921600, 307199, 614398},
                    LayoutCase{13, 480, 640, 921600, 306879, 613758},
                    LayoutCase{4, 480, 640, 921600, 153599, 307198}),
    layout_case_name);

// Odd dimensions pin the rounding: with 15 samples, type 13 steps by 14 - 5 / 2 = 12 and type 4 by
// 14 / 2 = 7.
INSTANTIATE_TEST_SUITE_P(Tiny, ImgLayout,
                         testing::Values(LayoutCase{0, 3, 5, 15, -1, -1}, LayoutCase{8, 3, 5, 30, 14, -1},
                                         LayoutCase{2, 3, 5, 45, 14, 28}, LayoutCase{13, 3, 5, 45, 12, 24},
                                         LayoutCase{4, 3, 5, 45, 7, 14}),
                         layout_case_name);

// The 16- and 32-bit types of the table are all single-plane; their byte size scales by the sample
// width and they get no further planes.
INSTANTIATE_TEST_SUITE_P(WideSamples, ImgLayout,
                         testing::Values(LayoutCase{9, 3, 5, 30, -1, -1}, LayoutCase{14, 480, 640, 614400, -1, -1},
                                         LayoutCase{7, 3, 5, 60, -1, -1}, LayoutCase{11, 480, 640, 1228800, -1, -1},
                                         LayoutCase{0x8D, 3, 5, 15, -1, -1}),
                         layout_case_name);

// The accepted range is dy and pitch of at least 1, dx from 0 to pitch, and a total of at most
// INT32_MAX bytes. An output pointer is passed even where refusal is expected.
TEST(ImgLayoutRefusal, RejectsUnlistedTypesAndDimensionsOutsideTheDefinedRange) {
    struct {
        U32 type;
        I32 dx, dy, pitch;
        int want;
    } const cases[] = {
        {12, 5, 3, 5, IMG_LAYOUT_BAD_TYPE},
        {15, 5, 3, 5, IMG_LAYOUT_BAD_TYPE},
        {0x100, 5, 3, 5, IMG_LAYOUT_BAD_TYPE},
        {0, 5, 0, 5, IMG_LAYOUT_BAD_DIMS},
        {0, 5, -1, 5, IMG_LAYOUT_BAD_DIMS},
        {0, 0, 3, 0, IMG_LAYOUT_BAD_DIMS},
        {0, 0, 3, -5, IMG_LAYOUT_BAD_DIMS},
        {0, -1, 3, 5, IMG_LAYOUT_BAD_DIMS},
        {0, 6, 3, 5, IMG_LAYOUT_BAD_DIMS},
        {2, 32768, 32768, 32768, IMG_LAYOUT_BAD_DIMS},    // 3 * 2^30
        {7, 1 << 29, 1, 1 << 29, IMG_LAYOUT_BAD_DIMS},    // 2^31: one byte too many
        {2, 0, 1, 715827883, IMG_LAYOUT_BAD_DIMS},        // 3 * 715827883 = 2^31 + 1
        {0, 0, INT32_MAX, INT32_MAX, IMG_LAYOUT_BAD_DIMS},
    };
    for (const auto& c : cases) {
        img_layout_t l{};
        EXPECT_EQ(img_layout(c.type, c.dx, c.dy, c.pitch, &l), c.want)
            << "type " << c.type << " dx " << c.dx << " dy " << c.dy << " pitch " << c.pitch;
    }
}

// The counterpart of the refusals above: one more sample of pitch in either of the last two cases
// gives 2^31 or 2^31 + 1 bytes, which is refused.
TEST(ImgLayoutRefusal, AcceptsTheEdgesOfTheDefinedRange) {
    struct {
        U32 type;
        I32 dx, dy, pitch;
        I32 bytes;
    } const cases[] = {
        {0, 0, 1, 1, 1},                           // dx 0
        {0, 5, 3, 5, 15},                          // dx == pitch
        {0, 0, 1, INT32_MAX, INT32_MAX},           // exactly INT32_MAX bytes
        {7, 0, 1, (1 << 29) - 1, INT32_MAX - 3},   // 32-bit samples just below the limit
        {2, 0, 1, 715827882, 2147483646},          // three planes just below the limit
    };
    for (const auto& c : cases) {
        img_layout_t l{};
        ASSERT_EQ(img_layout(c.type, c.dx, c.dy, c.pitch, &l), IMG_LAYOUT_OK) << "pitch " << c.pitch;
        EXPECT_EQ(l.bytes, c.bytes);
    }
}

// Whatever the class, a producer that lays out dy * pitch samples per plane from the offsets must
// stay inside the object of `bytes` bytes.
TEST(ImgLayoutProperty, EveryPlaneLiesWithinTheObject) {
    const U32 types[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 0x80};
    const struct {
        I32 dy, pitch;
    } sizes[] = {{1, 1}, {1, 2}, {2, 1}, {3, 5}, {7, 3}, {480, 640}, {481, 641}, {1, 715827882}};
    for (U32 type : types) {
        for (const auto& s : sizes) {
            img_layout_t l{};
            const int rc = img_layout(type, s.pitch, s.dy, s.pitch, &l);
            // The 64-bit size decides which outcome is due. Only the last size gets here, with
            // 32-bit samples: 4 * 715827882 bytes are too many, while three 8-bit planes of it
            // make 2147483646 and still fit.
            if (byte_size_of_type(static_cast<I32>(type), s.dy, s.pitch) > INT32_MAX) {
                EXPECT_EQ(rc, IMG_LAYOUT_BAD_DIMS) << "type " << type << " pitch " << s.pitch;
                continue;
            }
            ASSERT_EQ(rc, IMG_LAYOUT_OK) << "type " << type << " dy " << s.dy << " pitch " << s.pitch;
            const int64_t plane = int64_t{s.dy} * s.pitch * (l.bpp / 8);
            ASSERT_EQ(int64_t{l.bytes}, l.planes * plane) << "type " << type;
            for (int i = 0; i < 3; ++i) {
                if (i >= l.planes) {
                    EXPECT_EQ(l.offset[i], -1) << "type " << type << " plane " << i;
                    continue;
                }
                EXPECT_GE(l.offset[i], 0) << "type " << type << " plane " << i;
                // The sum is taken in 64 bits, so it cannot wrap near INT32_MAX and pass by
                // accident.
                EXPECT_LE(l.offset[i] + plane, l.bytes)
                    << "type " << type << " plane " << i << " dy " << s.dy << " pitch " << s.pitch;
                // Planes may share samples (a one-sample image puts all three at 0), never go backwards.
                if (i > 0) {
                    EXPECT_GE(l.offset[i], l.offset[i - 1]) << "type " << type << " plane " << i;
                }
            }
        }
    }
}

}  // namespace
