/*
 * Runs process_opts() on hand-built argument vectors and checks its return code, the pause it
 * stores and what it prints. A table of cases feeds one parameterized test, while a separate test
 * compares the complete usage text. Standard output is captured around each call, because a
 * refused argument shows up as printed text as well as a return value of -1.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "teskimgnetsrv/process.h"

namespace {

struct OptsCase {
    std::vector<std::string> args;  // argv[1..]
    I32 rc;
    // Expected pause after the call; a refused argument still leaves the default of 40 here.
    I32 restMs;
};

class ProcessOpts : public testing::TestWithParam<OptsCase> {};

TEST_P(ProcessOpts, ConvertsTheFirstArgumentLikeAtollKeepingTheLow32Bits) {
    const OptsCase& c = GetParam();
    std::vector<std::string> store{"teskimgnetsrv"};
    store.insert(store.end(), c.args.begin(), c.args.end());
    // These pointers go straight into the strings of store, so store must not grow or change once
    // they are collected.
    std::vector<char*> argv;
    for (auto& s : store) argv.push_back(s.data());
    // Ends the vector with a null pointer as main() receives it; the count passed below is
    // store.size(), which leaves it out.
    argv.push_back(nullptr);
    // A start value no case expects, so a call that stores nothing fails the comparison, even when
    // the argument is refused.
    I32 restMs = 12345;
    testing::internal::CaptureStdout();
    const I32 rc = process_opts(static_cast<int>(store.size()), argv.data(), &restMs);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(restMs, c.restMs);
    EXPECT_EQ(out.empty(), c.rc == 0) << "usage text exactly when the argument is refused";
}

// 4294967336 is 2^32 + 40, so its low 32 bits give 40. 18446744073709551620 is 2^64 + 4: wrapping
// would give 4, and the expected -1 shows saturation instead. An accepted argument starts with a
// digit, so a sign, a leading space or an empty string is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ProcessOpts,
    testing::Values(OptsCase{{}, 0, 40}, OptsCase{{"0"}, 0, 0}, OptsCase{{"25ms"}, 0, 25},
                    OptsCase{{"1e3"}, 0, 1}, OptsCase{{"0x10"}, 0, 0}, OptsCase{{"007"}, 0, 7},
                    OptsCase{{"10", "20"}, 0, 10}, OptsCase{{"4294967336"}, 0, 40},
                    OptsCase{{"4294967296"}, 0, 0}, OptsCase{{"4294967295"}, 0, -1},
                    OptsCase{{"2147483648"}, 0, INT32_MIN},
                    // Above the signed 64-bit range: saturates at its largest value, low bits -1.
                    OptsCase{{"99999999999999999999999"}, 0, -1}, OptsCase{{"9223372036854775807"}, 0, -1},
                    OptsCase{{"9223372036854775808"}, 0, -1}, OptsCase{{"18446744073709551620"}, 0, -1},
                    OptsCase{{"36893488147419103240"}, 0, -1},
                    OptsCase{{"abc", "10"}, -1, 40}, OptsCase{{"-5"}, -1, 40}, OptsCase{{"+5"}, -1, 40},
                    OptsCase{{"-h"}, -1, 40}, OptsCase{{" 5"}, -1, 40}, OptsCase{{""}, -1, 40}),
    [](const testing::TestParamInfo<OptsCase>& i) {
        // Without arguments the loop below would return an empty string, which gtest does not
        // accept as a test name.
        if (i.param.args.empty()) return std::string("NoArgument");
        std::string name;
        for (const std::string& a : i.param.args) name += (name.empty() ? "" : "_then_") + testsupport::case_name(a);
        return name;
    });

TEST(UsageText, IsTwelveLinesWithItsRulersAndTheDefaultPause) {
    std::string a0 = "./srv";
    std::string a1 = "x";
    // The program name in argv[0] has to reappear in the usage line, and "x" is refused because it
    // does not start with a digit.
    char* argv[] = {a0.data(), a1.data(), nullptr};
    I32 restMs = 0;
    testing::internal::CaptureStdout();
    ASSERT_EQ(process_opts(2, argv, &restMs), -1);
    const std::string out = testing::internal::GetCapturedStdout();

    const std::string blank(79, ' ');
    const std::string ruler(79, '_');
    const std::string expected =
        "\n" + ruler + "\n" + blank + "\n" +
        "  TeskImgNetSrv v.1.0.3.- TeskLinux Image Transfer over Network.\n" +
        "  " + std::string(77, '-') + "\n" + blank + "\n" +
        "  Usage: ./srv [ms]\n" + blank + "\n" +
        "  ms,  delay time between two images, default value: 40 ms." + std::string(22, ' ') + "\n" +
        blank + "\n" + ruler + "\n" + blank + "\n";
    EXPECT_EQ(out, expected);
}

}  // namespace
