#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "case_name.h"
#include "core/placeholder.h"

namespace {

constexpr U8 kUntouched = 7;  // none of the drawing values (64, 200, 255)

// An 8-bit target inside a larger buffer: guard bytes before the first and after the last row, and
// padding columns between dx and pitch. Every byte starts as kUntouched, so a write outside the target
// shows up in the guards or the padding.
struct Canvas {
    static constexpr ptrdiff_t kGuard = 64;

    Canvas(I32 dx, I32 dy, I32 pitch)
        : buf(static_cast<size_t>(2 * kGuard + (dy > 0 ? ptrdiff_t{dy} * pitch : 0)), kUntouched) {
        img = imgNull;
        img.st = buf.data() + kGuard;
        img.dx = dx;
        img.dy = dy;
        img.pitch = pitch;
    }

    U8 at(I32 x, I32 y) const { return img.st[ptrdiff_t{y} * img.pitch + x]; }

    // Calls check(x, y, value) for every pixel of the target and returns the number of bytes outside
    // it (guards and padding) that no longer hold kUntouched.
    template <typename F>
    int scan(F check) const {
        int strayWrites = 0;
        for (ptrdiff_t i = 0; i < static_cast<ptrdiff_t>(buf.size()); ++i) {
            const ptrdiff_t off = i - kGuard;
            const bool inside = img.dx > 0 && img.dy > 0 && off >= 0 &&
                                off < ptrdiff_t{img.dy} * img.pitch && off % img.pitch < img.dx;
            if (inside) {
                check(static_cast<I32>(off % img.pitch), static_cast<I32>(off / img.pitch), buf[i]);
            } else if (buf[i] != kUntouched) {
                ++strayWrites;
            }
        }
        return strayWrites;
    }

    bool all_untouched() const {
        for (U8 b : buf)
            if (b != kUntouched) return false;
        return true;
    }

    std::vector<U8> buf;
    image img;
};

bool on_hatch(I32 x, I32 y) { return (x + y) % 5 == 4; }

// ---- img_print_unconnected: where the box lands ----

struct Placement {
    I32 dx, dy;
    I32 x0, x1;  // box columns, inclusive
    I32 y0, y1;  // box rows, inclusive
};

class PlaceholderPlacement : public testing::TestWithParam<Placement> {};

TEST_P(PlaceholderPlacement, CounterZeroDrawsHatchAndAnEmptyBoxAndNothingElse) {
    const Placement& p = GetParam();
    Canvas c(p.dx, p.dy, p.dx + 3);
    img_print_unconnected(&c.img, 0);
    int wrong = 0;
    const int stray = c.scan([&](I32 x, I32 y, U8 v) {
        const bool inBox = x >= p.x0 && x <= p.x1 && y >= p.y0 && y <= p.y1;
        const U8 want = inBox ? 64 : on_hatch(x, y) ? 200 : kUntouched;
        if (v != want && ++wrong <= 5) ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << int{v};
    });
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(stray, 0) << "bytes written outside the target";
}

TEST_P(PlaceholderPlacement, CounterOneMarksTheFirstBoxColumnsOnEveryBoxRow) {
    const Placement& p = GetParam();
    Canvas c(p.dx, p.dy, p.dx);
    img_print_unconnected(&c.img, 1);
    // r = 1 marks [0, w / 224) of the box: two columns for a 448-wide box, none for narrower ones.
    const I32 w = p.x1 - p.x0 + 1;
    const I32 marked = w / 224;
    for (I32 y = p.y0; y <= p.y1; ++y) {
        for (I32 x = p.x0; x <= p.x1; ++x) {
            ASSERT_EQ(c.at(x, y), x - p.x0 < marked ? 255 : 64) << "(" << x << ", " << y << ")";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(PictureSizes, PlaceholderPlacement,
                         testing::Values(Placement{640, 480, 96, 543, 250, 265},
                                         Placement{1000, 1000, 276, 723, 510, 525},
                                         Placement{448, 100, 0, 447, 60, 75},
                                         Placement{449, 51, 0, 447, 35, 50},
                                         Placement{449, 50, 0, 447, 35, 49},
                                         Placement{320, 240, 0, 319, 130, 145},
                                         Placement{100, 30, 0, 99, 25, 29},
                                         Placement{100, 15, 0, 99, 14, 14},
                                         Placement{1, 1, 0, 0, 0, 0},
                                         Placement{451, 22, 1, 448, 21, 21}),
                         [](const testing::TestParamInfo<Placement>& i) {
                             return std::to_string(i.param.dx) + "x" + std::to_string(i.param.dy);
                         });

// ---- img_print_unconnected: the marker over the frame counter ----

TEST(PlaceholderCounter, RepeatsEvery225Frames) {
    Canvas base0(640, 480, 640), base1(640, 480, 640), again0(640, 480, 640), again1(640, 480, 640);
    img_print_unconnected(&base0.img, 0);
    img_print_unconnected(&base1.img, 1);
    img_print_unconnected(&again0.img, 225);
    img_print_unconnected(&again1.img, 226);
    EXPECT_EQ(again0.buf, base0.buf);
    EXPECT_EQ(again1.buf, base1.buf);
    EXPECT_NE(base0.buf, base1.buf);
}

TEST(PlaceholderCounter, NegativeCounterIsTakenUnsigned) {
    Canvas c(640, 480, 640);
    img_print_unconnected(&c.img, -1);  // 2^32 - 1 mod 225 = 120: box columns 238 and 239
    for (I32 y = 250; y <= 265; ++y) {
        for (I32 x = 96; x <= 543; ++x) {
            const bool marker = x == 96 + 238 || x == 96 + 239;
            ASSERT_EQ(c.at(x, y), marker ? 255 : 64) << "(" << x << ", " << y << ")";
        }
    }
}

TEST(PlaceholderCounter, ShortPictureHasOnlyBoxValuesOnItsLastRow) {
    Canvas c(100, 15, 100);
    img_print_unconnected(&c.img, 3);  // 100 * 3 / 224 = 1: column 0 only
    for (I32 x = 0; x < 100; ++x) EXPECT_EQ(c.at(x, 14), x == 0 ? 255 : 64) << x;
    for (I32 y = 0; y < 14; ++y) {
        for (I32 x = 0; x < 100; ++x) ASSERT_EQ(c.at(x, y), on_hatch(x, y) ? 200 : kUntouched);
    }
}

TEST(PlaceholderCounter, SinglePixelIsTheMarkerOnlyAtTheEndOfTheCycle) {
    for (I32 nr : {0, 1, 223, 224, 225, 448, 449, -1, 2147483647}) {
        Canvas c(1, 1, 1);
        img_print_unconnected(&c.img, nr);
        const bool atEnd = static_cast<U32>(nr) % 225 == 224;
        EXPECT_EQ(c.at(0, 0), atEnd ? 255 : 64) << "counter " << nr;
        EXPECT_EQ(c.scan([](I32, I32, U8) {}), 0);
    }
}

// ---- draw_progress ----

struct ProgressCase {
    I32 dx;
    I32 nr;
    U32 cnt;
    U8 fillIff1;
    I32 colBg;
    I32 xs, xe;  // columns [xs, xe) hold col
};

class DrawProgress : public testing::TestWithParam<ProgressCase> {};

TEST_P(DrawProgress, WritesTheSegmentAndTheBackgroundOnEveryRow) {
    const ProgressCase& p = GetParam();
    Canvas c(p.dx, 3, p.dx + 2);
    draw_progress(&c.img, p.nr, p.cnt, p.fillIff1, 255, p.colBg);
    const U8 bg = p.colBg >= 0 ? static_cast<U8>(p.colBg) : kUntouched;
    int wrong = 0;
    const int stray = c.scan([&](I32 x, I32 y, U8 v) {
        const U8 want = x >= p.xs && x < p.xe ? 255 : bg;
        if (v != want && ++wrong <= 5) ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << int{v};
    });
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(stray, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DrawProgress,
    testing::Values(
        // Marker advancing two columns per count across a 448-wide bar.
        ProgressCase{448, 0, 224, 0, 64, 0, 0}, ProgressCase{448, 1, 224, 0, 64, 0, 2},
        ProgressCase{448, 2, 224, 0, 64, 2, 4}, ProgressCase{448, 224, 224, 0, 64, 446, 448},
        ProgressCase{448, 225, 224, 0, 64, 0, 0}, ProgressCase{448, 226, 224, 0, 64, 0, 2},
        ProgressCase{448, -1, 224, 0, 64, 238, 240},
        // A bar narrower than the count skips positions.
        ProgressCase{100, 1, 224, 0, 64, 0, 0}, ProgressCase{100, 2, 224, 0, 64, 0, 0},
        ProgressCase{100, 3, 224, 0, 64, 0, 1}, ProgressCase{100, 224, 224, 0, 64, 99, 100},
        // Only fillIff1 == 1 fills from the left edge; other non-zero values draw a marker.
        ProgressCase{100, 5, 10, 1, -1, 0, 50}, ProgressCase{100, 10, 10, 1, 64, 0, 100},
        ProgressCase{100, 5, 10, 2, -1, 40, 50},
        // Only the low 8 bits of the background are used; a negative one leaves it alone.
        ProgressCase{448, 1, 224, 0, 0x140, 0, 2}, ProgressCase{448, 2, 224, 0, -200, 2, 4}),
    [](const testing::TestParamInfo<ProgressCase>& i) {
        using testsupport::case_name;
        const ProgressCase& p = i.param;
        return "Bar" + case_name(p.dx) + "_Frame" + case_name(p.nr) + "_Of" + case_name(p.cnt) + "_Fill" +
               case_name(p.fillIff1) + "_Background" + case_name(p.colBg);
    });

// ---- img_fill_patterned ----

TEST(FillPatterned, MarksEveryStepThPixelFromAShiftedStart) {
    Canvas c(7, 2, 9);
    img_fill_patterned(&c.img, 200, 3, 2);
    std::vector<std::pair<I32, I32>> marked;
    const int stray = c.scan([&](I32 x, I32 y, U8 v) {
        if (v == 200) {
            marked.emplace_back(x, y);
        } else {
            EXPECT_EQ(v, kUntouched) << "(" << x << ", " << y << ")";
        }
    });
    const std::vector<std::pair<I32, I32>> want{{1, 0}, {4, 0}, {0, 1}, {3, 1}, {6, 1}};
    EXPECT_EQ(marked, want);
    EXPECT_EQ(stray, 0);
}

TEST(FillPatterned, StartBeyondTheWidthMarksNothingInThatRow) {
    Canvas c(2, 4, 2);
    img_fill_patterned(&c.img, 200, 1, 4);  // rows start at x = 3, 2, 1, 0
    EXPECT_EQ(c.at(0, 0), kUntouched);
    EXPECT_EQ(c.at(1, 0), kUntouched);
    EXPECT_EQ(c.at(0, 1), kUntouched);
    EXPECT_EQ(c.at(1, 1), kUntouched);
    EXPECT_EQ(c.at(0, 2), kUntouched);
    EXPECT_EQ(c.at(1, 2), 200);
    EXPECT_EQ(c.at(0, 3), 200);
    EXPECT_EQ(c.at(1, 3), 200);
}

// ---- empty targets ----

TEST(EmptyTarget, NoOperationWritesAnything) {
    struct Dims {
        I32 dx, dy;
    };
    for (Dims d : {Dims{0, 4}, Dims{-3, 4}, Dims{5, 0}, Dims{5, -2}, Dims{0, 0}}) {
        // The buffer always holds 4 rows of 8 so that a wrong write would land inside it.
        Canvas c(8, 4, 8);
        image t = c.img;
        t.dx = d.dx;
        t.dy = d.dy;
        img_print_unconnected(&t, 1);
        img_fill_patterned(&t, 200, 1, 1);
        draw_progress(&t, 1, 1, 1, 255, 64);
        EXPECT_TRUE(c.all_untouched()) << "dx " << d.dx << " dy " << d.dy;
    }
}

}  // namespace
