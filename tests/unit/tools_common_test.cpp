// What the tools share in tools/common: the one integer parser, the pattern's stamp and the notice
// timer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <string>
#include <thread>

#include "cli.h"
#include "notice.h"
#include "stamp.h"

namespace {

// Both bounds are inclusive: the row "10" with 0 to 10 is accepted. `value` is compared only when
// `ok` is true, so the 0 in the refused rows is filler.
struct IntCase {
    const char* text;
    long lo, hi;
    bool ok;
    long value;
};

class CliParseInt : public ::testing::TestWithParam<IntCase> {};

TEST_P(CliParseInt, TakesWholeDecimalNumbersWithinTheRange) {
    const IntCase c = GetParam();
    // The start value lies outside the range of every row in the table, so no accepted number can
    // be mistaken for an untouched `v`.
    long v = -12345;
    EXPECT_EQ(cli_parse_int(c.text, c.lo, c.hi, &v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : -12345) << "written although refused";
}

// The last row has twenty digits, more than a 64-bit long holds. A parser that clamps as strtol
// does would get LONG_MAX, which is inside that row's range, so overflow has to be detected
// separately. Names come from the index because the texts hold characters a test name may not
// have.
INSTANTIATE_TEST_SUITE_P(Table, CliParseInt,
                         ::testing::Values(IntCase{"0", 0, 10, true, 0}, IntCase{"10", 0, 10, true, 10},
                                           IntCase{"-3", -5, 5, true, -3}, IntCase{"11", 0, 10, false, 0},
                                           IntCase{"-1", 0, 10, false, 0}, IntCase{"", 0, 10, false, 0},
                                           IntCase{" 1", 0, 10, false, 0}, IntCase{"+1", 0, 10, false, 0},
                                           IntCase{"1 ", 0, 10, false, 0}, IntCase{"1x", 0, 10, false, 0},
                                           IntCase{"0x10", 0, 100, false, 0}, IntCase{"-", -5, 5, false, 0},
                                           IntCase{"99999999999999999999", 0, LONG_MAX, false, 0}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(CliParseList, NeedsExactlyTheCountWithTheSeparatorBetween) {
    long v[4] = {};
    EXPECT_TRUE(cli_parse_list("1,2,3,4", ',', 4, 0, 9, v));
    EXPECT_EQ(v[0] + v[1] + v[2] + v[3], 10);
    EXPECT_TRUE(cli_parse_list("640x480", 'x', 2, 1, 65535, v));
    EXPECT_EQ(v[0], 640);
    EXPECT_EQ(v[1], 480);
    // In order: one number too few, one too many, an empty field in the middle, at the end and at
    // the start, and 10, which is one above the upper bound 9.
    for (const char* bad : {"1,2,3", "1,2,3,4,5", "1,,3,4", "1,2,3,", ",1,2,3", "1,2,3,10"})
        EXPECT_FALSE(cli_parse_list(bad, ',', 4, 0, 9, v)) << bad;
}

// Comparing with `i == flip` inverts exactly the bit at `flip` and passes the others through. A
// `flip` of -1 matches no index, so the stamp is read unchanged.
bool read_back(const Stamp& s, int flip, Stamp* out) {
    return stamp_read([&](int i) { return stamp_bit(s, i) != (i == flip); }, out);
}

TEST(PatternStamp, ReadsBackWhatWasWrittenAndRefusesAnyOneBitChanged) {
    // The time is 2^48 - 2, so bits 1 to 47 are set and bit 0 is clear: a field narrower than 48
    // bits would lose part of it.
    const Stamp s{0xDEADBEEF, (uint64_t{1} << 48) - 2};
    Stamp got;
    ASSERT_TRUE(read_back(s, -1, &got));
    EXPECT_EQ(got.frame, s.frame);
    EXPECT_EQ(got.ms, s.ms);
    for (int i = 0; i < kStampBits; ++i) EXPECT_FALSE(read_back(s, i, &got)) << "bit " << i;
    // An image that is all black or all white holds no stamp.
    EXPECT_FALSE(stamp_read([](int) { return false; }, &got));
    EXPECT_FALSE(stamp_read([](int) { return true; }, &got));
}

TEST(PatternStamp, CellsAsLargeAsOneRowAllowsInImagesLargeEnough) {
    StampGeometry g;
    ASSERT_TRUE(stamp_geometry(640, 480, &g));
    // 96 cells of 6 pixels take 576 of the 640 columns; 7 pixels would need 672.
    EXPECT_EQ(g.cell, 6);
    EXPECT_EQ(g.per_row, 96);
    EXPECT_EQ(g.rows, 1);
    ASSERT_TRUE(stamp_geometry(4096, 8, &g));
    EXPECT_EQ(g.cell, 8);  // at most 8 pixels
    ASSERT_TRUE(stamp_geometry(64, 2, &g));
    // A single row of 96 cells does not fit in 64 columns even at one pixel each, so the stamp
    // wraps: two rows of 64 give 128 cells.
    EXPECT_EQ(g.cell, 1);
    EXPECT_GE(g.per_row * g.rows, kStampBits);
    EXPECT_FALSE(stamp_geometry(8, 8, &g));   // 12 rows of 8 cells
    EXPECT_FALSE(stamp_geometry(640, 5, &g)); // a row of 6-pixel cells
}

TEST(NoticeTimer, FiresOnceWhenNotDoneInTimeAndNeverWhenDone) {
    std::atomic<int> calls{0};
    {
        NoticeTimer t(60000, [&] { ++calls; });
        t.done();
        EXPECT_FALSE(t.fired());
    }
    EXPECT_EQ(calls, 0);
    // The counter is shared with the first timer, which is already destroyed here and was checked
    // to have left it at 0, so the final count of 1 belongs to this timer alone.
    NoticeTimer t(1, [&] { ++calls; });
    // The deadline bounds the wait, so a timer that never fires fails the expectations below
    // instead of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (calls == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Calling `done()` after the notice must neither clear `fired()` nor run the callback again.
    t.done();
    EXPECT_TRUE(t.fired());
    EXPECT_EQ(calls, 1);
}

// The busy notice's command is pasted into a shell: what a shell would split or expand is quoted.
TEST(NoticeShellWords, QuotesWhatAShellWouldSplitOrExpand) {
    EXPECT_EQ(notice_shell_words({"teskimgnet-grab", "-p", "2003", "-w", "0,0,8,8", "-o", "/tmp/a_b.png"}),
              "teskimgnet-grab -p 2003 -w 0,0,8,8 -o /tmp/a_b.png");
    // An empty word needs '' or the shell would drop the argument. The apostrophe closes the
    // quoted part, adds an escaped quote and opens a new part, so it's becomes 'it'\''s'.
    EXPECT_EQ(notice_shell_words({"-o", "my shot.png", "", "it's", "x$HOME*"}),
              "-o 'my shot.png' '' 'it'\\''s' 'x$HOME*'");
}

}  // namespace
