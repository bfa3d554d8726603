// Levels and colour maps: the values a viewer may give, the percentiles of a known ramp, samples of
// every width to 8 bits with the chosen range, the maps' ends, and the histogram's bins.
#include <gtest/gtest.h>

#include <numeric>

#include "levels.h"
#include "query.h"

namespace {

// Lays the values out as little-endian samples of `bps` bytes: 0x0102 at 2 bytes becomes 02 01.
// Higher bytes are dropped silently, so callers must pick values that fit the width.
std::vector<uint8_t> le_samples(const std::vector<uint32_t>& values, int bps) {
    std::vector<uint8_t> out;
    for (uint32_t v : values)
        for (int b = 0; b < bps; ++b) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
    return out;
}

TEST(Levels, ValuesAreReadOrRefusedWithTheirForm) {
    struct Case {
        const char* text;
        bool ok;
        Levels want;
    };
    // LO must be strictly below HI, hence the refusal of "5,5". The pair starting at 4294967296 is
    // 2^32 and 2^32 + 1: cut to 32 bits it would turn into the valid pair 0,1, so it must be
    // refused before any narrowing.
    for (const Case& c : {Case{"auto", true, {Levels::Auto, 0, 0}}, Case{"full", true, {Levels::Full, 0, 0}},
                          Case{"10,4000", true, {Levels::Manual, 10, 4000}}, Case{"0,1", true, {Levels::Manual, 0, 1}},
                          Case{"5,5", false, {}}, Case{"9,3", false, {}}, Case{"-1,5", false, {}},
                          Case{"1,", false, {}}, Case{",2", false, {}}, Case{"1,2,3", false, {}},
                          Case{"1, 2", false, {}}, Case{"4294967296,4294967297", false, {}}, Case{"Auto", false, {}}}) {
        Levels l;
        std::string err;
        EXPECT_EQ(levels_parse(c.text, &l, &err), c.ok) << c.text;
        if (c.ok) EXPECT_EQ(l, c.want) << c.text;
        else EXPECT_NE(err.find("LO,HI"), std::string::npos) << c.text;
    }
    Cmap m = Cmap::Grey;
    std::string err;
    // Each name has to parse back to the map it came from, which ties `cmap_name` and `cmap_parse`
    // together: a map added to one of them must be added to the other.
    for (Cmap c : {Cmap::Grey, Cmap::Viridis, Cmap::Inferno, Cmap::Coolwarm}) {
        ASSERT_TRUE(cmap_parse(cmap_name(c), &m, &err));
        EXPECT_EQ(m, c);
    }
    EXPECT_FALSE(cmap_parse("jet", &m, &err));
    // In a URL only where they mean something: the JPEGs and the histogram.
    ViewQuery q;
    EXPECT_TRUE(parse_view_query({{"levels", "auto"}, {"cmap", "inferno"}}, kViewLevels, &q, &err)) << err;
    EXPECT_EQ(q.cmap, Cmap::Inferno);
    // The value itself is valid; it is refused because the flags do not include `kViewLevels`. The
    // next line has the flag but puts LO above HI.
    EXPECT_FALSE(parse_view_query({{"levels", "auto"}}, 0, &q, &err));
    EXPECT_FALSE(parse_view_query({{"levels", "3,1"}}, kViewLevels, &q, &err));
}

TEST(Levels, DefaultIsAutoAboveEightBitsAndFullAtEight) {
    EXPECT_EQ(levels_resolve({}, 1).mode, Levels::Full);
    EXPECT_EQ(levels_resolve({}, 2).mode, Levels::Auto);
    EXPECT_EQ(levels_resolve({}, 4).mode, Levels::Auto);
    EXPECT_EQ(levels_resolve({Levels::Full, 0, 0}, 2).mode, Levels::Full);
    // Full levels depend on the sample width alone, so the statistics may be null here: two bytes
    // give 2^16 - 1 = 65535.
    EXPECT_EQ(levels_range({Levels::Full, 0, 0}, nullptr, 2).hi, 65535u);
}

TEST(Levels, AutoOfATwelveBitRampCutsHalfAPercentAtEachEnd) {
    // Each value from 0 to 4095 occurs once, so half a percent is about 20 samples (4096 * 0.005 =
    // 20.48). The cut therefore lands near 20 at the low end and near 4095 - 20 = 4075 at the high
    // end.
    std::vector<uint32_t> ramp(4096);
    std::iota(ramp.begin(), ramp.end(), 0u);
    for (int bps : {2, 4}) {
        const std::vector<uint8_t> bytes = le_samples(ramp, bps);
        const SampleStats s = sample_stats(bytes.data(), ramp.size(), bps);
        EXPECT_EQ(s.min, 0u);
        EXPECT_EQ(s.max, 4095u);
        EXPECT_EQ(s.data_bits(), 12);
        const LevelRange r = levels_range({Levels::Auto, 0, 0}, &s, bps);
        EXPECT_NEAR(r.lo, 20, 1) << bps;
        EXPECT_NEAR(r.hi, 4075, 1) << bps;
    }
    // 32-bit data wider than 16 bits is counted by its top 16 bits: the range still spans it.
    std::vector<uint32_t> wide(ramp.size());
    // The factor repeats the value in the upper 16 bits: 4095 becomes 0x0FFF0FFF, which needs 28
    // bits.
    for (size_t i = 0; i < ramp.size(); ++i) wide[i] = ramp[i] * 0x10001u;
    const std::vector<uint8_t> bytes = le_samples(wide, 4);
    const SampleStats s = sample_stats(bytes.data(), wide.size(), 4);
    EXPECT_EQ(s.data_bits(), 28);
    const LevelRange r = levels_range({Levels::Auto, 0, 0}, &s, 4);
    // Dividing by 65536 expresses the bounds in steps of the top 16 bits, so the tolerance is one
    // and a half such steps, not one and a half sample values.
    EXPECT_NEAR(r.lo / 65536.0, 20 * 65537 / 65536.0, 1.5);
    EXPECT_NEAR(r.hi / 65536.0, 4075 * 65537 / 65536.0, 1.5);
    // A flat view is shown mid-range, not black.
    const std::vector<uint8_t> flat = le_samples(std::vector<uint32_t>(50, 700), 2);
    // All 50 samples are 700, so minimum and maximum coincide and the range has no width to scale
    // by. The expected grey of 128 fixes the result for that case.
    const SampleStats fs = sample_stats(flat.data(), 50, 2);
    const LevelRange fr = levels_range({Levels::Auto, 0, 0}, &fs, 2);
    std::vector<uint8_t> px;
    // `rgb` starts as the opposite of what is expected, so the check also proves that
    // `levels_apply` writes it.
    bool rgb = true;
    levels_apply(flat.data(), 50, 1, 2, fr, Cmap::Grey, &px, &rgb);
    EXPECT_FALSE(rgb);
    EXPECT_EQ(px[0], 128);
}

TEST(Levels, SamplesOfEveryWidthSpreadFromLoToHi) {
    for (int bps : {1, 2, 4}) {
        const uint32_t lo = bps == 1 ? 50 : 1000, hi = bps == 1 ? 150 : 3000;
        // The samples lie below LO, on LO, halfway, on HI and twice above it. Halfway is 127.5 of
        // 255 and has to round up to 128: with 50 to 150, (100 - 50) * 255 / 100. Values outside
        // the range clamp to 0 or 255 instead of wrapping.
        const std::vector<uint32_t> v = {0, lo, (lo + hi) / 2, hi, hi + 1, bps == 1 ? 255u : 60000u};
        const std::vector<uint8_t> bytes = le_samples(v, bps);
        std::vector<uint8_t> px;
        bool rgb = true;
        levels_apply(bytes.data(), v.size(), 1, bps, {lo, hi}, Cmap::Grey, &px, &rgb);
        EXPECT_EQ(px, (std::vector<uint8_t>{0, 0, 128, 255, 255, 255})) << bps;
    }
    // Three planes stay RGB, interleaved; one plane through a map becomes the map's colours.
    const std::vector<uint8_t> planes = {0, 255, 10, 20, 30, 40};  // R plane, G plane, B plane of 2 pixels
    std::vector<uint8_t> px;
    bool rgb = false;
    // The colour map is passed but must have no effect on three planes: the first pixel takes byte
    // 0 of each plane (0, 10, 30), the second takes byte 1 (255, 20, 40).
    levels_apply(planes.data(), 2, 3, 1, {0, 255}, Cmap::Viridis, &px, &rgb);
    EXPECT_TRUE(rgb);
    EXPECT_EQ(px, (std::vector<uint8_t>{0, 10, 30, 255, 20, 40}));
    // With one plane only the first two bytes, 0 and 255, are read. `px` still holds the previous
    // result, so a size of 6 also shows that the output is replaced, not appended to.
    levels_apply(planes.data(), 2, 1, 1, {0, 255}, Cmap::Inferno, &px, &rgb);
    EXPECT_TRUE(rgb);
    ASSERT_EQ(px.size(), 6u);
    const auto last = cmap_colour(Cmap::Inferno, 255);
    EXPECT_EQ(std::vector<uint8_t>(px.begin() + 3, px.end()), std::vector<uint8_t>(last.begin(), last.end()));
}

TEST(Levels, FullLevelsOfEightBitSamplesAreTheSamplesInterleaved) {
    // Long enough for the vectorised interleave's body and an odd tail.
    const size_t plane = 1001;
    std::vector<uint8_t> planes(3 * plane);
    // 37 * i alone would repeat every 256 samples. The added i / 7 breaks that period, so a block
    // copied from 256 bytes away does not compare equal.
    for (size_t i = 0; i < planes.size(); ++i) planes[i] = static_cast<uint8_t>(i * 37 + i / 7);
    for (int n : {1, 2, 3}) {
        std::vector<uint8_t> px;
        bool rgb = false;
        levels_apply(planes.data(), plane, n, 1, {0, 255}, Cmap::Grey, &px, &rgb);
        EXPECT_EQ(rgb, n == 3);
        std::vector<uint8_t> want(plane * static_cast<size_t>(n));
        // For three planes, output byte i is channel i % 3 of pixel i / 3: byte 4 comes from plane
        // 1, pixel 1, which is planes[1002]. One or two planes keep their planar order, two planes
        // simply following each other.
        for (size_t i = 0; i < want.size(); ++i)
            want[i] = n == 3 ? planes[(i % 3) * plane + i / 3] : planes[i];
        EXPECT_EQ(px, want) << n << " planes";
    }
    // Identity means the output bytes equal the input bytes. Each refusal below changes one
    // argument of this accepted case: the plane count, HI, the sample width or the map.
    EXPECT_TRUE(levels_identity(1, 1, {0, 255}, Cmap::Grey));
    EXPECT_FALSE(levels_identity(3, 1, {0, 255}, Cmap::Grey)) << "three planes are interleaved";
    EXPECT_FALSE(levels_identity(1, 1, {0, 254}, Cmap::Grey));
    EXPECT_FALSE(levels_identity(1, 2, {0, 255}, Cmap::Grey));
    EXPECT_FALSE(levels_identity(1, 1, {0, 255}, Cmap::Viridis));
}

TEST(Levels, MapsMatchTheirPublishedEnds) {
    struct Case {
        Cmap map;
        uint8_t index;
        std::array<int, 3> rgb;
    };
    // The published tables' first, middle and last entries.
    for (const Case& c : {Case{Cmap::Viridis, 0, {68, 1, 84}}, Case{Cmap::Viridis, 128, {33, 145, 140}},
                          Case{Cmap::Viridis, 255, {253, 231, 37}}, Case{Cmap::Inferno, 0, {0, 0, 4}},
                          Case{Cmap::Inferno, 128, {188, 55, 84}}, Case{Cmap::Inferno, 255, {252, 255, 164}},
                          Case{Cmap::Coolwarm, 0, {59, 76, 192}}, Case{Cmap::Coolwarm, 255, {180, 4, 38}},
                          Case{Cmap::Grey, 77, {77, 77, 77}}}) {
        // Each channel may differ from the table by up to 4 of 255, so a map need not reproduce
        // the entries exactly.
        const auto got = cmap_colour(c.map, c.index);
        for (size_t ch = 0; ch < 3; ++ch)
            EXPECT_NEAR(got[ch], c.rgb[ch], 4) << cmap_name(c.map) << " " << int{c.index} << " channel " << ch;
    }
    // Lightness rises through viridis and inferno: a grey rendering of them still reads low to high.
    for (Cmap m : {Cmap::Viridis, Cmap::Inferno}) {
        // Lightness cannot be negative, so -1 lets the first colour pass even if it were black.
        double prev = -1;
        // Steps of 15 reach both ends of the map, since 255 = 17 * 15.
        for (int i = 0; i < 256; i += 15) {
            const auto c = cmap_colour(m, static_cast<uint8_t>(i));
            // These are the Rec. 709 luma weights, which sum to 1. By the viridis ends listed
            // above, lightness goes from about 21 to about 222.
            const double y = 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
            EXPECT_GT(y, prev) << cmap_name(m) << " " << i;
            prev = y;
        }
    }
}

TEST(Levels, HistogramBinsSpanTheDataBitsAndCountEverySample) {
    // The 12 data bits split over 256 bins give a width of 4096 / 256 = 16. So 0, 1 and 15 fall
    // into bin 0, 16 and 17 into bin 1, and both 4095s into bin 255.
    std::vector<uint32_t> v = {0, 1, 15, 16, 17, 4095, 4095};
    const std::vector<uint8_t> bytes = le_samples(v, 2);
    const SampleStats s = sample_stats(bytes.data(), v.size(), 2);
    // The levels 3 to 9 are only reported in the JSON: the bins still span 0 to 4095 and count all
    // seven samples.
    const std::string j = histogram_json(s, {Levels::Manual, 3, 9}, {3, 9}, 256);
    EXPECT_NE(j.find("\"bits\":16,\"data_bits\":12,\"range\":[0,4095],\"bin_width\":16,\"count\":7,\"min\":0,"
                     "\"max\":4095,\"levels\":{\"mode\":\"manual\",\"lo\":3,\"hi\":9},\"bins\":[3,2,"),
              std::string::npos)
        << j;
    EXPECT_NE(j.find(",2]"), std::string::npos) << j;  // the last bin holds both 4095s
    // The text is cut at the bins so that commas of the earlier fields are not counted; 255
    // separators mean 256 entries. This relies on the bins being the last field, so a field added
    // after them would upset the count.
    const std::string bins = j.substr(j.find("\"bins\":["));
    EXPECT_EQ(std::count(bins.begin(), bins.end(), ','), 255) << "256 bins";
}

}  // namespace
