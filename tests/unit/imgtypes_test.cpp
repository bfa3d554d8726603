// Image types by name: every name reads back as its number, numbers and 0x numbers still read, and
// anything else is refused.
#include <gtest/gtest.h>

#include <string>

#include "core/image_names.h"
#include "core/image.h"

namespace {

// Checks how an image type is read from text and how the list of named types describes itself. The
// table feeds names, decimal and 0x numbers and malformed text to the parser. The loop then takes
// the listed names one at a time and holds the name lookup, the layout text and the help text
// against the type's own depth and plane count.
struct TypeText {
    const char* name;  // of the case
    const char* text;
    bool ok;
    U32 type;
};

class ImgTypeParse : public ::testing::TestWithParam<TypeText> {};

TEST_P(ImgTypeParse, ReadsNamesAndNumbersAndRefusesTheRest) {
    const TypeText& c = GetParam();
    // No row expects 12345, so a parse that reports success without storing a type fails the
    // comparison below.
    U32 t = 12345;
    EXPECT_EQ(img_type_parse(c.text, &t), c.ok) << c.text;
    // After a refusal the output is not compared, so the 0 in refused rows is only a filler.
    if (c.ok) {
        EXPECT_EQ(t, c.type);
    }
}

// The 32-bit edge is covered from both sides: 4294967295 is accepted, while 4294967296 must be
// refused rather than wrap to 0.
INSTANTIATE_TEST_SUITE_P(
    Table, ImgTypeParse,
    ::testing::Values(TypeText{"Gray8", "gray8", true, 0}, TypeText{"Rgb", "rgb", true, 2},
                      TypeText{"RgbInCapitals", "RGB", true, 2}, TypeText{"Gray16", "gray16", true, 9},
                      TypeText{"Gray32", "gray32", true, 7}, TypeText{"Planes2", "planes2", true, 8},
                      TypeText{"Planar420", "planar420", true, 4}, TypeText{"Planar422", "planar422", true, 13},
                      TypeText{"Decimal", "14", true, 14}, TypeText{"Hexadecimal", "0x80", true, 0x80},
                      TypeText{"LargestNumber", "4294967295", true, 4294967295u},
                      TypeText{"NumberBeyond32Bits", "4294967296", false, 0}, TypeText{"Empty", "", false, 0},
                      TypeText{"BareHexPrefix", "0x", false, 0}, TypeText{"Negative", "-1", false, 0},
                      TypeText{"TrailingText", "2x", false, 0}, TypeText{"UnknownName", "grey", false, 0},
                      TypeText{"LeadingBlank", " 2", false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImgTypeNames, EveryNameIsAListedTypeWithTheLayoutItSays) {
    for (const ImgTypeName& n : img_type_names()) {
        I32 bpp = 0, clss = 0;
        // Fills bpp and clss for the checks below; a failure here ends the whole test, leaving
        // later names unchecked.
        ASSERT_GE(check_image_type(static_cast<I32>(n.type), &bpp, &clss), 0) << n.name;
        EXPECT_STREQ(img_type_name(n.type), n.name);
        const std::string layout = n.layout;
        const int planes = img_planes(clss);
        EXPECT_NE(layout.find(planes == 1 ? "one plane" : planes == 2 ? "two planes" : "three"), std::string::npos)
            << n.name << ": " << layout;
        EXPECT_NE(layout.find(std::to_string(bpp) + "-bit"), std::string::npos) << n.name << ": " << layout;
        // The two blanks passed as indent must stand directly before the name.
        EXPECT_NE(img_type_help("  ").find(std::string("  ") + n.name), std::string::npos) << n.name;
    }
    EXPECT_EQ(img_type_name(1), nullptr) << "type 1 is laid out like gray8 and has no name of its own";
}

}  // namespace
