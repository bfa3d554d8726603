/*
 * Captures what type_buffer prints to standard output and compares it with the exact expected
 * text. The output is built from full groups of sixteen bytes: each adds a newline, an offset, the
 * hex and the text, and one closing newline follows, even when no group is full.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "teskimgnetsrv/hexdump.h"

namespace {

std::string dump(const std::vector<U8>& bytes) {
    testing::internal::CaptureStdout();
    type_buffer(bytes.data(), static_cast<U32>(bytes.size()));
    return testing::internal::GetCapturedStdout();
}

// Values wrap modulo 256, should first plus the index pass 255.
std::vector<U8> counting_from(U8 first, size_t n) {
    std::vector<U8> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<U8>(first + i);
    return v;
}

TEST(HexDump, LessThanOneLineGivesOnlyTheClosingNewline) {
    EXPECT_EQ(dump({}), "\n");
    EXPECT_EQ(dump(counting_from('A', 15)), "\n");
}

TEST(HexDump, OneLineShowsOffsetHexAndText) {
    EXPECT_EQ(dump(counting_from('A', 16)),
              "\n0000000: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50   ABCDEFGHIJKLMNOP\n");
}

TEST(HexDump, PartialLastGroupIsNotShown) {
    // 0x30..0x50: the 33rd byte, 'P', must not appear.
    EXPECT_EQ(dump(counting_from(0x30, 33)),
              "\n0000000: 30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f   0123456789:;<=>?"
              "\n0000010: 40 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f   @ABCDEFGHIJKLMNO\n");
}

TEST(HexDump, OffsetsKeepSevenDigitsPastSixteenLines) {
    // Line sixteen starts at 15 * 16 = 0xf0 and line seventeen at 0x100, so the offset gains a
    // digit without widening.
    const std::string out = dump(std::vector<U8>(17 * 16, 'x'));
    EXPECT_NE(out.find("\n00000f0: 78"), std::string::npos);
    EXPECT_NE(out.find("\n0000100: 78"), std::string::npos);
}

TEST(HexDump, NonPrintableBytesShowAsDotsAndHighBytesAsUnsignedHex) {
    // 0x20 and 0x7E are the outermost bytes shown as themselves; 0x1F and 0x7F just outside become
    // dots. The last dot is the real character 0x2E.
    const std::vector<U8> bytes{0x7F, 0x80, 0x00, 0x20, 0x7E, 0x1F, 0xFF, 'a',
                                0x0A, 0x09, 0x21, 0xA0, 'Z',  0x01, 0xFE, 0x2E};
    EXPECT_EQ(dump(bytes), "\n0000000: 7f 80 00 20 7e 1f ff 61 0a 09 21 a0 5a 01 fe 2e   ... ~..a..!.Z...\n");
}

}  // namespace
