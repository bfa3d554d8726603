// The command-line habits the tools share, with the real programs: --version, --help, one wording for
// a usage error, and one table of the usage errors every tool refuses before it does anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "imagefile.h"
#include "tool_fixtures.h"

namespace {

// Every tool but the server (whose command line is fixed) answers --version and --help, and words a
// usage error the same way.
TEST(ToolCommandLines, SayTheirVersionAndUsageAndWordUnknownOptionsAlike) {
    // Each entry pairs the name a tool must print in its messages with the path of the binary to
    // run. The two are kept apart because the texts below are built from the name, while the
    // binary may lie in any directory. Publish and grab are listed unconditionally; the tools
    // added below join only when the build defines the path of their binary.
    std::vector<std::pair<std::string, std::string>> tools = {{"teskimgnet-publish", TESKIMGNET_PUBLISH_BIN},
                                                              {"teskimgnet-grab", TESKIMGNET_GRAB_BIN}};
#ifdef TESKIMGNET_WEB_BIN
    tools.emplace_back("teskimgnet-web", TESKIMGNET_WEB_BIN);
#endif
#ifdef TESKIMGNET_RECORD_BIN
    tools.emplace_back("teskimgnet-record", TESKIMGNET_RECORD_BIN);
#endif
    // The checks in this loop are EXPECTs, so a failure in one tool does not keep the later ones
    // from being run, and the trace names the tool that failed.
    for (const auto& [prog, bin] : tools) {
        SCOPED_TRACE(prog);
        const e2e::ProcessResult v = e2e::run_program({bin, "--version"});
        EXPECT_TRUE(v.exited && v.exit_code == 0) << v.describe();
        // The whole of stdout is compared, so an extra line or a missing final newline fails as
        // well.
        EXPECT_EQ(v.out, prog + " " + TESKIMGNET_VERSION + "\n");
        EXPECT_EQ(v.err, "");
        const e2e::ProcessResult u = e2e::run_program({bin, "--bogus"});
        EXPECT_TRUE(u.exited && u.exit_code == 2) << u.describe();
        // The option is given alone, with no output file or picture. The expected text is
        // therefore also a rule of precedence: the unknown option is reported, not the missing
        // argument, for which the table below expects "no output file" from grab and "no IMAGE
        // given" from publish.
        EXPECT_EQ(u.err, prog + ": unknown option '--bogus'\nTry '" + prog + " --help' for more information.\n");
        EXPECT_EQ(u.out, "");
        const e2e::ProcessResult help = e2e::run_program({bin, "--help"});
        EXPECT_TRUE(help.exited && help.exit_code == 0) << help.describe();
        // Searching backwards from position 0 can only match at the very start, so this is a
        // prefix test: the text after the program name is free to change. Help that was asked for
        // belongs on stdout, while the usage error above goes to stderr.
        EXPECT_EQ(help.out.rfind("Usage: " + prog, 0), 0u) << help.out;
        EXPECT_EQ(help.err, "");
    }
}

// What a case needs of the build: PNG support, or its absence (the refusal of a .png file), or
// teskimgnet-record (built with libtiff).
enum class Needs { Nothing, Png, NoPng, Record };

// One refused command line and what must be said about it. It is an aggregate filled by position,
// so the order of the fields is the order of the values in each row of the table.
struct BadUsage {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, or GoogleTest refuses to register the tests.
    const char* name;
    // Chooses the binary and also completes the hint that is looked for, "Try 'teskimgnet-grab
    // --help'" for "grab".
    const char* tool;                // "grab", "publish" or "record"
    std::vector<std::string> args;  // "@" at the start of an argument stands for the scratch directory
    const char* message;            // part of what is said on stderr
    // Rows that run in any build leave this out and get the default.
    Needs needs = Needs::Nothing;
};

// Refused with status 2, a message and the hint to --help, nothing on stdout, and nothing made: no file
// written, no shared-memory object. No server runs, so a check made only after connecting or after
// looking for the server would show as status 1.
class ToolBadUsage : public ::testing::TestWithParam<BadUsage> {
protected:
    // A fatal failure here keeps the test body from running, so no tool is started without its
    // input files.
    void SetUp() override {
        ASSERT_TRUE(e2e::preconditions_ok());
        ASSERT_TRUE(dir_.ok());
        std::string err;
        // Both pictures are written for every row, before the body lists the directory, so they
        // count as already there. The r.tiff that the --replay rows name is not created: those
        // rows are about options that clash or hold bad values, not about reading a recording.
        ASSERT_TRUE(picture_write(dir_.file("grey.pgm"), e2e::grey_picture(4, 3, 8), &err)) << err;
        ASSERT_TRUE(picture_write(dir_.file("rgb.ppm"), e2e::rgb_picture(4, 3), &err)) << err;
    }

    // Sorted because a directory iterator gives its entries in no fixed order, and two listings
    // are compared as vectors. Only names at the top level are listed, not sizes or contents.
    std::vector<std::string> dir_entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_.file(""))) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // GoogleTest builds a new fixture object for each row, so one row's files are not seen by the
    // next.
    e2e::TempDir dir_;
};

TEST_P(ToolBadUsage, IsRefusedBeforeAnythingIsDone) {
    const BadUsage& c = GetParam();
    // A skip returns from the body at once. A row about the rules for .png output expects its own
    // message, which a build without PNG support need not reach.
    if (c.needs == Needs::Png && !image_png_supported()) GTEST_SKIP() << "built without libpng";
    if (c.needs == Needs::NoPng && image_png_supported()) GTEST_SKIP() << "built with libpng";
    const std::string tool = c.tool;
    // Whatever is not "grab" starts out as publish; a "record" row is then corrected below, or
    // skipped before anything is run, so publish is not started with record's arguments.
    std::string bin = tool == "grab" ? TESKIMGNET_GRAB_BIN : TESKIMGNET_PUBLISH_BIN;
    if (tool == "record") {
#ifdef TESKIMGNET_RECORD_BIN
        bin = TESKIMGNET_RECORD_BIN;
#else
        GTEST_SKIP() << "built without libtiff: no teskimgnet-record";
#endif
    }
    std::vector<std::string> argv{bin};
    // Only a leading "@" is replaced: "@x.pgm" becomes the path of x.pgm in the scratch directory,
    // while "-1,0,10,10" passes unchanged. A path joined to its option, as in "--replay=@r.tiff",
    // would not be expanded, so the rows give paths as arguments of their own.
    for (const std::string& a : c.args) argv.push_back(a.rfind('@', 0) == 0 ? dir_.file(a.substr(1)) : a);
    // Must be taken before the program runs; otherwise a stray output file would be in both
    // listings and go unnoticed.
    const std::vector<std::string> before = dir_entries();

    const e2e::ProcessResult r = e2e::run_program(argv, e2e::Ms(10000));
    // A tool that accepts the arguments may go on running instead of ending. The time limit turns
    // that into a failure here, before the checks that need an exit status.
    ASSERT_TRUE(r.ended);
    EXPECT_TRUE(r.exited && r.exit_code == 2) << r.describe() << ": " << r.err;
    // Only a part of the message is looked for, so the wording around it may change without
    // touching the table.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Try 'teskimgnet-" + tool + " --help' for more information."), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dir_entries(), before);
    // The rows need not say which object a tool would have made, so the whole directory must be
    // empty. That also means no other program may have objects here, which the private namespace
    // set up in e2e_main.cpp provides where the machine allows it.
    EXPECT_TRUE(std::filesystem::is_empty("/dev/shm"));
}

// A new row should be wrong in one way only, as a second mistake could be reported first:
// GrabFourPlanes therefore gives a valid --bpp. Some values sit just past a limit: a number 33
// wide is refused here, while grab_e2e_test.cpp has 32 accepted. In "0x4" the x separates width
// from height, so it means 0 wide and 4 high, not a hexadecimal number.
const BadUsage kBadUsage[] = {
    // teskimgnet-grab
    {"GrabWithoutOutput", "grab", {}, "no output file"},
    {"GrabUnknownFormat", "grab", {"-o", "@x.jpg"}, "cannot tell the format"},
    {"GrabWindowOfThree", "grab", {"-w", "1,2,3", "-o", "@x.pgm"}, "bad window"},
    {"GrabWindowOfWidthZero", "grab", {"-w", "0,0,0,10", "-o", "@x.pgm"}, "bad window"},
    {"GrabWindowAtMinusOne", "grab", {"-w", "-1,0,10,10", "-o", "@x.pgm"}, "bad window"},
    {"GrabWindowWithSpace", "grab", {"-w", " 1,0,10,10", "-o", "@x.pgm"}, "bad window"},
    {"GrabStepZero", "grab", {"-s", "0,1", "-o", "@x.pgm"}, "bad step"},
    {"GrabCountZero", "grab", {"-n", "0", "-o", "@x.pgm"}, "bad count"},
    {"GrabPortTooLarge", "grab", {"-p", "70000", "-o", "@x.pgm"}, "bad port"},
    {"GrabPlanesWithoutBpp", "grab", {"--planes", "1", "-o", "@x.pgm"}, "--planes and --bpp go together"},
    {"GrabFourPlanes", "grab", {"--planes", "4", "--bpp", "8", "-o", "@x.pgm"}, "bad --planes"},
    {"GrabTwelveBits", "grab", {"--planes", "1", "--bpp", "12", "-o", "@x.pgm"}, "bad --bpp"},
    {"GrabThirtyTwoBitsToPng", "grab", {"--planes", "1", "--bpp", "32", "-o", "@x.png"},
     "32-bit samples can only be written to a .raw file", Needs::Png},
    {"GrabThirtyTwoBitsToPgm", "grab", {"--planes", "1", "--bpp", "32", "-o", "@x.pgm"},
     "32-bit samples can only be written to a .raw file"},
    {"GrabOnePlaneToPpm", "grab", {"--planes", "1", "--bpp", "8", "-o", "@x.ppm"}, "three planes"},
    {"GrabNameWithPercentS", "grab", {"-o", "@a%s.png"}, "one number", Needs::Png},
    {"GrabNameWithTwoNumbers", "grab", {"-n", "2", "-o", "@a%d-%d.png"}, "more than one number", Needs::Png},
    {"GrabNumberWiderThan32", "grab", {"-n", "2", "-o", "@a%033d.png"}, "at most 32 characters wide", Needs::Png},
    {"GrabNumberMuchWider", "grab", {"-n", "2", "-o", "@a%0999d.png"}, "at most 32 characters wide", Needs::Png},
    {"GrabPngWithoutLibpng", "grab", {"-o", "@x.png"}, "this build has no PNG support", Needs::NoPng},
    {"GrabUnknownOption", "grab", {"--bogus", "-o", "@x.pgm"}, "unknown option '--bogus'"},
    {"GrabUnknownTypeName", "grab", {"--type", "grey", "-o", "@x.pgm"}, "bad --type"},
    {"GrabUnlistedType", "grab", {"--type", "12", "-o", "@x.pgm"}, "bad --type"},
    {"GrabTypeAndPlanes", "grab", {"--type", "rgb", "--planes", "3", "--bpp", "8", "-o", "@x.pgm"},
     "give one or the other"},
    {"GrabExtraArgument", "grab", {"-o", "@x.pgm", "extra"}, "unexpected argument: extra"},
    {"GrabOutputWithoutValue", "grab", {"-o"}, "option '-o' needs a value"},
    // teskimgnet-publish
    {"PublishNameWithoutSlash", "publish", {"--name", "teskimgnet-e2e-noslash", "@grey.pgm"}, "must begin with \"/\""},
    {"PublishNameWithTwoSlashes", "publish", {"--name", "/two/slashes", "@grey.pgm"}, "after the first character"},
    {"PublishNothing", "publish", {}, "no IMAGE given"},
    {"PublishPatternZeroWide", "publish", {"--pattern", "0x4"}, "bad pattern size"},
    {"PublishPatternWithoutHeight", "publish", {"--pattern", "4x"}, "bad pattern size"},
    {"PublishPatternBy", "publish", {"--pattern", "4by4"}, "bad pattern size"},
    {"PublishPatternTooWide", "publish", {"--pattern", "70000x4"}, "bad pattern size"},
    {"PublishPatternSigned", "publish", {"--pattern", "4x-4"}, "bad pattern size"},
    {"PublishFpsZero", "publish", {"--pattern", "4x4", "--fps", "0"}, "bad frame rate"},
    {"PublishFpsForAFile", "publish", {"--fps", "5", "@grey.pgm"}, "--fps applies to --pattern only"},
    {"PublishPatternAndFile", "publish", {"--pattern", "4x4", "@grey.pgm"}, "give either IMAGE or --pattern"},
    {"PublishUnlistedType", "publish", {"--type", "12", "--pattern", "4x4"}, "image type 12 is not a known type"},
    {"PublishPatternOfType4", "publish", {"--type", "4", "--pattern", "4x4"}, "cannot carry the pattern"},
    {"PublishPatternOfType13", "publish", {"--type", "13", "--pattern", "4x4"}, "cannot carry the pattern"},
    {"PublishRgbTypeForGrey", "publish", {"--type", "2", "@grey.pgm"}, "does not fit a grey picture"},
    {"PublishGreyTypeForRgb", "publish", {"--type", "0", "@rgb.ppm"}, "does not fit a RGB picture"},
    {"PublishType13ForRgb", "publish", {"--type", "13", "@rgb.ppm"}, "does not fit a RGB picture"},
    {"PublishUnknownOption", "publish", {"--bogus", "@grey.pgm"}, "unknown option '--bogus'"},
    {"PublishTwoFiles", "publish", {"@grey.pgm", "@rgb.ppm"}, "more than one IMAGE given"},
    {"PublishNameWithoutValue", "publish", {"--name"}, "option '--name' needs a value"},
    {"PublishWaitZero", "publish", {"--wait=0", "--pattern", "4x4"}, "bad --wait"},
    {"PublishWaitNotANumber", "publish", {"--wait=soon", "--pattern", "4x4"}, "bad --wait"},
    {"PublishWaitTooLong", "publish", {"--wait=86401", "--pattern", "4x4"}, "bad --wait"},
    {"PublishReplayAndPattern", "publish", {"--replay", "@r.tiff", "--pattern", "4x4"}, "--replay takes the place"},
    {"PublishReplayAndFile", "publish", {"--replay", "@r.tiff", "@grey.pgm"}, "--replay takes the place"},
    {"PublishReplayWithType", "publish", {"--replay", "@r.tiff", "--type", "rgb"}, "no --type"},
    {"PublishReplayWithFps", "publish", {"--replay", "@r.tiff", "--fps", "5"}, "--replay takes --rate"},
    {"PublishRateWithoutReplay", "publish", {"--rate", "10", "@grey.pgm"}, "--rate applies to --replay only"},
    {"PublishLoopWithoutReplay", "publish", {"--loop", "--pattern", "4x4"}, "--loop applies to --replay only"},
    {"PublishRateNotANumber", "publish", {"--replay", "@r.tiff", "--rate", "fast"}, "bad --rate"},
    {"PublishRateZero", "publish", {"--replay", "@r.tiff", "--rate", "0"}, "bad --rate"},
    // teskimgnet-record
    {"RecordWithoutOutput", "record", {}, "no output file", Needs::Record},
    {"RecordFramesZero", "record", {"--frames", "0", "-o", "@x.tiff"}, "bad --frames", Needs::Record},
    {"RecordDurationNegative", "record", {"--duration", "-1", "-o", "@x.tiff"}, "bad --duration", Needs::Record},
    {"RecordEveryZero", "record", {"--every", "0", "-o", "@x.tiff"}, "bad --every", Needs::Record},
    {"RecordServerWithoutPort", "record", {"--server", "host:", "-o", "@x.tiff"}, "bad --server", Needs::Record},
    {"RecordServerPortTooLarge", "record", {"--server", "host:70000", "-o", "@x.tiff"}, "bad --server",
     Needs::Record},
    {"RecordServerBareV6", "record", {"--server", "::1", "-o", "@x.tiff"}, "bad --server", Needs::Record},
    {"RecordUnknownCompression", "record", {"--compress", "lzw", "-o", "@x.tiff"}, "bad --compress", Needs::Record},
    {"RecordWindowOfThree", "record", {"-w", "1,2,3", "-o", "@x.tiff"}, "bad window", Needs::Record},
    {"RecordStepZero", "record", {"-s", "1,0", "-o", "@x.tiff"}, "bad step", Needs::Record},
    {"RecordExtraArgument", "record", {"-o", "@x.tiff", "extra"}, "unexpected argument: extra", Needs::Record},
};

// The lambda names each test after its row, as in
// Table/ToolBadUsage.IsRefusedBeforeAnythingIsDone/GrabStepZero. Without it the tests would be
// numbered, and inserting a row would shift the names of those after it.
INSTANTIATE_TEST_SUITE_P(Table, ToolBadUsage, ::testing::ValuesIn(kBadUsage),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
