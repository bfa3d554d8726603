/*
 * Exercises reading and writing of PNG, PGM, PPM and raw files through real files in a temporary
 * directory. Most tests either write a Picture and inspect the bytes or the picture read back, or
 * store handmade bytes and check what the reader makes of them. Failures must return false with a
 * message, and a refused write must leave no file behind. PNG cases depend on the build: with
 * libpng a local writer produces variants that picture_write does not, and without it PNG must be
 * refused by name.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "imagefile.h"

#ifdef TESKIMGNET_HAVE_PNG
#include <png.h>

#include <csetjmp>
#endif

namespace {

namespace fs = std::filesystem;

// Gives each test a fresh directory of its own, so that fixed file names such as "bad" cannot
// collide between tests running side by side.
class ImageFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters
        // in place.
        char tmpl[] = "/tmp/teskimgnet-ut-img-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& file) const { return dir_ + "/" + file; }
    std::string put(const std::string& file, const std::string& bytes) const {
        // The temporary stream is destroyed at the end of this statement, so the bytes are flushed
        // and the file closed before its path is handed to a reader. An existing file is
        // truncated, which lets loops reuse one name. Writing a std::string keeps embedded zero
        // bytes.
        std::ofstream(path(file), std::ios::binary) << bytes;
        return path(file);
    }
    static std::string slurp(const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        // Stream buffer iterators take every byte as it is, whereas formatted extraction would
        // skip whitespace.
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    std::string dir_;
};

// Samples that differ from pixel to pixel and channel to channel and use the full range of the depth.
Picture make_picture(int w, int h, int channels, int depth) {
    Picture p;
    p.width = w;
    p.height = h;
    p.channels = channels;
    p.depth = depth;
    const uint32_t mod = depth == 16 ? 65536 : 256;
    uint32_t v = 12345;
    for (int i = 0; i < w * h * channels; ++i) {
        // A fixed seed and unsigned arithmetic, which wraps by definition, give the same samples
        // on every run. The low 8 bits are shifted out because in a generator of this kind they
        // repeat after short periods.
        v = v * 1103515245u + 12345u;
        p.samples.push_back(static_cast<uint16_t>((v >> 8) % mod));
    }
    // Forces both ends of the range, 0 and 255 or 65535, which the generator might miss. The
    // picture must therefore have at least one sample.
    p.samples.front() = 0;
    p.samples.back() = static_cast<uint16_t>(mod - 1);
    return p;
}

struct RoundTrip {
    const char* ext;
    int channels;
    int depth;
};

// WithParamInterface is added to the fixture instead of deriving from TestWithParam, which would
// bring in a second ::testing::Test base.
class ImageFileRoundTripTest : public ImageFileTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(ImageFileRoundTripTest, WrittenPictureReadsBackUnchanged) {
    const RoundTrip c = GetParam();
    if (std::string(c.ext) == "png" && !image_png_supported()) GTEST_SKIP() << "built without libpng";
    // Width and height differ, so swapping them in the writer or the reader shows.
    const Picture pic = make_picture(7, 5, c.channels, c.depth);
    const std::string file = path(std::string("pic.") + c.ext);
    std::string err;
    ASSERT_TRUE(picture_write(file, pic, &err)) << err;
    Picture back;
    ASSERT_TRUE(picture_read(file, &back, &err)) << err;
    EXPECT_EQ(back.width, 7);
    EXPECT_EQ(back.height, 5);
    EXPECT_EQ(back.channels, c.channels);
    EXPECT_EQ(back.depth, c.depth);
    EXPECT_EQ(back.samples, pic.samples);
}

INSTANTIATE_TEST_SUITE_P(Formats, ImageFileRoundTripTest,
                         ::testing::Values(RoundTrip{"png", 1, 8}, RoundTrip{"png", 3, 8},
                                           RoundTrip{"png", 1, 16}, RoundTrip{"png", 3, 16},
                                           RoundTrip{"pgm", 1, 8}, RoundTrip{"pgm", 1, 16},
                                           RoundTrip{"ppm", 3, 8}, RoundTrip{"ppm", 3, 16}),
                         [](const auto& info) {
                             // Builds names such as pngGrey8 and ppmRgb16. They must be unique
                             // within the suite and free of punctuation.
                             return std::string(info.param.ext) +
                                    (info.param.channels == 1 ? "Grey" : "Rgb") +
                                    std::to_string(info.param.depth);
                         });

TEST_F(ImageFileTest, SixteenBitPgmSamplesAreBigEndianBothWays) {
    Picture pic;
    // channels keeps its default, which has to mean grey for the PGM writer to accept the picture.
    pic.width = 2;
    pic.height = 1;
    pic.depth = 16;
    pic.samples = {0x1234, 0xABCD};
    std::string err;
    ASSERT_TRUE(picture_write(path("w.pgm"), pic, &err)) << err;
    // 13 header bytes and two samples of 2 bytes make 17. Each sample is written high byte first,
    // so 0x1234 becomes 12 34.
    EXPECT_EQ(slurp(path("w.pgm")), std::string("P5\n2 1\n65535\n\x12\x34\xAB\xCD", 17));

    Picture back;
    // Spaces instead of newlines between the fields are accepted as well.
    const std::string bytes("P5 2 1 65535\n\x01\x02\xFE\xFF", 17);
    ASSERT_TRUE(picture_read(put("r.pgm", bytes), &back, &err)) << err;
    EXPECT_EQ(back.depth, 16);
    EXPECT_EQ(back.samples, (std::vector<uint16_t>{0x0102, 0xFEFF}));
}

struct HeaderCase {
    const char* what;
    std::string bytes;
    int width, height, channels, depth;
    std::vector<uint16_t> samples;
};

TEST_F(ImageFileTest, NetpbmHeadersWithCommentsAndOddMaxvalsAreRead) {
    // A maxval below 255 is stretched to 8 bits and one between 255 and 65535 to 16: with maxval
    // 15 the sample 8 becomes 8 * 255 / 15 = 136, with maxval 1000 the sample 0x03E8 = 1000
    // becomes 65535. Exactly one whitespace byte ends the header, so in the second case the
    // further newline and the tab are samples. Literals with a zero byte need an explicit length,
    // or the string would end there.
    const std::vector<HeaderCase> cases{
        {"comments between fields", "P6 # made by hand\n# another\n1 #w\n1\n255\nabc", 1, 1, 3, 8,
         {'a', 'b', 'c'}},
        {"sample data starting with whitespace bytes", "P5\n2 1\n255\n\n\t", 2, 1, 1, 8, {'\n', '\t'}},
        {"maxval 15 stretched to 8 bits", std::string("P5\n3 1\n15\n\x00\x0f\x08", 14), 3, 1, 1, 8,
         {0, 255, 136}},
        {"maxval 1000 stretched to 16 bits", std::string("P5\n1 1\n1000\n\x03\xE8", 14), 1, 1, 1, 16,
         {65535}},
        {"trailing bytes after the samples", "P5\n1 1\n255\nxyz", 1, 1, 1, 8, {'x'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Picture pic;
        std::string err;
        ASSERT_TRUE(picture_read(put("h.pgm", c.bytes), &pic, &err)) << err;
        EXPECT_EQ(pic.width, c.width);
        EXPECT_EQ(pic.height, c.height);
        EXPECT_EQ(pic.channels, c.channels);
        EXPECT_EQ(pic.depth, c.depth);
        EXPECT_EQ(pic.samples, c.samples);
    }
}

TEST_F(ImageFileTest, FormatComesFromTheContentNotTheName) {
    Picture pic;
    std::string err;
    ASSERT_TRUE(picture_read(put("really-a-pgm.png", "P5\n1 1\n255\nq"), &pic, &err)) << err;
    EXPECT_EQ(pic.samples, std::vector<uint16_t>{'q'});
    // Here only the name counts: the extension is matched in either case and must belong to the
    // last path component, so the dot in "dir.png/file" does not count.
    EXPECT_EQ(image_format_from_path("a/b.PnG"), ImageFormat::Png);
    EXPECT_EQ(image_format_from_path("x.pgm"), ImageFormat::Pgm);
    EXPECT_EQ(image_format_from_path("x.Ppm"), ImageFormat::Ppm);
    EXPECT_EQ(image_format_from_path("x.raw"), ImageFormat::Raw);
    EXPECT_EQ(image_format_from_path("x.jpg"), ImageFormat::Unknown);
    EXPECT_EQ(image_format_from_path("dir.png/file"), ImageFormat::Unknown);
}

TEST_F(ImageFileTest, ReadersRejectBrokenFilesWithAMessage) {
    // Several cases would pass under careless parsing. "P51 1 255" is a valid 1 by 1 header if the
    // missing space is tolerated, 4294967296 is 2^32 and becomes 0 when cut to 32 bits, and
    // 2000000000 squared times three channels overflows 64-bit signed arithmetic. 0xC8 is 200,
    // above the maxval of 100.
    std::vector<std::pair<const char*, std::string>> cases{
        {"empty file", ""},
        {"garbage", "this is not a picture at all"},
        {"magic only", "P5"},
        {"header cut short", "P5\n2 2\n"},
        {"samples cut short", "P5\n2 2\n255\nabc"},
        {"16-bit samples cut short", "P6\n1 1\n65535\n\x01\x02\x03\x04\x05"},
        {"no whitespace after maxval", "P5\n1 1\n255"},
        {"no whitespace after the magic number", "P51 1 255\nx"},
        {"zero width", "P5\n0 2\n255\n"},
        {"maxval 0", "P5\n1 1\n0\nx"},
        {"maxval above 65535", "P5\n1 1\n65536\nxx"},
        {"sample above maxval", "P5\n1 1\n100\n\xC8"},
        {"dimensions that overflow", "P5\n4294967296 1\n255\nx"},
        {"huge dimensions, no data", "P6\n2000000000 2000000000\n255\nx"},
        {"ASCII netpbm", "P2\n1 1\n255\n7\n"},
        {"PNG signature and garbage", std::string("\x89PNG\r\n\x1a\n", 8) + "garbage garbage garbage"},
    };
    if (image_png_supported()) {
        std::string err;
        ASSERT_TRUE(picture_write(path("ok.png"), make_picture(16, 16, 3, 8), &err)) << err;
        const std::string png = slurp(path("ok.png"));
        cases.emplace_back("PNG cut in half", png.substr(0, png.size() / 2));
        // The closing IEND chunk is 12 bytes: length, type and checksum of 4 bytes each, with no
        // data. All pixels are present here, and the file must still be refused.
        cases.emplace_back("PNG without its end", png.substr(0, png.size() - 12));
    }
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        Picture pic;
        std::string err;
        EXPECT_FALSE(picture_read(put("bad", bytes), &pic, &err));
        EXPECT_FALSE(err.empty());
    }
    Picture pic;
    std::string err;
    EXPECT_FALSE(picture_read(path("missing.png"), &pic, &err));
    EXPECT_NE(err.find("missing.png"), std::string::npos) << err;
    // A directory opens like a file; reading it is what fails, and that is what the message says.
    EXPECT_FALSE(picture_read(dir_, &pic, &err));
    EXPECT_EQ(err, "cannot read " + dir_ + ": " + std::strerror(EISDIR));
}

// Through a FIFO whose writer keeps it open, reading must end where the picture (or a refused
// header) ends: nothing beyond what the picture needs is waited for, nor read.
TEST_F(ImageFileTest, ReadingStopsWhereThePictureEndsNotAtTheEndOfTheFile) {
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<uint16_t> samples;  // empty: refused
    };
    // The first header asks for 10^10 samples and none follow, so a reader that tried to fetch
    // them before refusing would wait on the pipe.
    std::vector<Case> cases{
        {"header promising too many samples", "P5\n100000 100000\n255\n", {}},
        {"bad header", "P5\nwide\n", {}},
        {"samples followed by more bytes", "P5\n2 1\n255\nab and more", {'a', 'b'}},
    };
    if (image_png_supported()) {
        const Picture png = make_picture(16, 16, 3, 8);
        std::string err;
        ASSERT_TRUE(picture_write(path("ok.png"), png, &err)) << err;
        cases.push_back({"PNG", slurp(path("ok.png")), png.samples});
    }
    const std::string fifo = path("pipe");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // The two threads talk through these flags: readerDone lets the writer close its end, and
        // writerClosed records that it did so.
        std::atomic<bool> readerDone{false}, writerClosed{false};
        // The writer needs its own thread, because opening a FIFO blocks until the other end is
        // opened too.
        std::thread writer([&] {
            const int fd = open(fifo.c_str(), O_WRONLY);  // until the reader has opened its end
            if (fd < 0) return;
            for (size_t off = 0; off < c.bytes.size();) {
                const ssize_t n = write(fd, c.bytes.data() + off, c.bytes.size() - off);
                if (n <= 0) break;
                // write may take only part of the bytes, so the loop goes on from where it
                // stopped.
                off += static_cast<size_t>(n);
            }
            // The wait is bounded so that a reader which does want the end of the file gets it
            // after two seconds, and the test fails instead of hanging.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!readerDone && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Set before close: a reader that returns because it saw the end of the file is then
            // certain to find the flag true.
            writerClosed = true;
            close(fd);
        });
        Picture pic;
        std::string err;
        const bool ok = picture_read(fifo, &pic, &err);
        // Must be read before readerDone is set, since from then on the writer may close at any
        // moment and a correct reader would look as if it had waited.
        const bool waitedForTheEnd = writerClosed;
        readerDone = true;
        // The thread holds references to locals of this loop pass, so it has to finish before they
        // go out of scope.
        writer.join();
        // The next pass creates the FIFO under the same name, and mkfifo fails if the path still
        // exists.
        unlink(fifo.c_str());
        EXPECT_FALSE(waitedForTheEnd) << "the reader waited for the end of the file";
        EXPECT_EQ(ok, !c.samples.empty()) << err;
        // For a refused input this also demands that no samples were stored in the picture.
        EXPECT_EQ(pic.samples, c.samples);
    }
}

TEST_F(ImageFileTest, WritersRefuseWhatTheFormatCannotHold) {
    Picture rgb = make_picture(2, 2, 3, 8);
    Picture grey = make_picture(2, 2, 1, 8);
    Picture shortSamples = grey;
    // Three samples are left where 2 * 2 * 1 = 4 are due.
    shortSamples.samples.pop_back();
    Picture tooBright = grey;
    tooBright.samples[0] = 256;
    // Its 8 samples match its dimensions, so the channel count is the only thing wrong with it.
    Picture twoChannels = make_picture(2, 2, 2, 8);
    Picture noPixels;
    const std::vector<std::tuple<const char*, std::string, const Picture*>> cases{
        {"RGB into PGM", "rgb.pgm", &rgb},
        {"grey into PPM", "grey.ppm", &grey},
        {"unknown extension", "grey.jpg", &grey},
        {"no extension", "grey", &grey},
        {"sample count off", "short.pgm", &shortSamples},
        {"8-bit sample above 255", "bright.pgm", &tooBright},
        {"two channels", "two.png", &twoChannels},
        {"no pixels", "none.pgm", &noPixels},
    };
    for (const auto& [what, file, pic] : cases) {
        SCOPED_TRACE(what);
        std::string err;
        EXPECT_FALSE(picture_write(path(file), *pic, &err));
        EXPECT_FALSE(err.empty());
        EXPECT_FALSE(fs::exists(path(file))) << "no file may be left";
    }
    std::string err;
    // Here the picture is fine and the file cannot be created, and that too must yield a message.
    EXPECT_FALSE(picture_write(dir_ + "/no/such/dir.pgm", grey, &err));
    EXPECT_FALSE(err.empty());
}

TEST_F(ImageFileTest, RawFilesHoldTheBytesAlone) {
    std::string err;
    ASSERT_TRUE(raw_write(path("a.bin"), {0, 1, 255, '\n'}, &err)) << err;
    // The explicit length matters because the first byte is zero and would otherwise end the
    // string at once.
    EXPECT_EQ(slurp(path("a.bin")), std::string("\x00\x01\xFF\n", 4));
    ASSERT_TRUE(raw_write(path("empty.bin"), {}, &err)) << err;
    // No bytes still means a file, of length zero, not a missing one.
    EXPECT_EQ(fs::file_size(path("empty.bin")), 0u);

    Picture pic;
    pic.width = 2;
    pic.height = 1;
    pic.depth = 16;
    pic.samples = {0x0102, 0xA0B0};
    ASSERT_TRUE(picture_write(path("p.raw"), pic, &err)) << err;
    // A picture written as raw has no header at all, just its samples, with 16-bit ones high byte
    // first as in PGM.
    EXPECT_EQ(slurp(path("p.raw")), std::string("\x01\x02\xA0\xB0", 4));

    EXPECT_FALSE(raw_write(dir_ + "/no/such/a.bin", {1}, &err));
    EXPECT_FALSE(err.empty());
}

#ifdef TESKIMGNET_HAVE_PNG

// A transparency chunk: alpha per palette entry, or the one transparent grey level or RGB colour.
struct PngTrns {
    std::vector<uint8_t> paletteAlpha;
    // Absence is marked by -1 because 0 is a valid grey level or colour component. present() looks
    // only at rgb[0], so the three components are set together or not at all.
    int grey = -1;
    int rgb[3] = {-1, -1, -1};
    bool present() const { return !paletteAlpha.empty() || grey >= 0 || rgb[0] >= 0; }
};

// Writes PNG variants that picture_write never produces (palette, alpha, transparency, low bit depths).
bool write_png(const std::string& file, int w, int h, int colour, int depth,
               const std::vector<uint8_t>& rowBytes, const std::vector<png_color>& palette = {},
               const PngTrns& trns = {}) {
    FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // With no error handler given, libpng reports a failure by jumping back here, where setjmp
    // then returns nonzero. The jump target has to be in place before the calls below that can
    // fail, and this branch releases what they would have left open.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, w, h, depth, colour, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    if (trns.present()) {
        png_color_16 colourKey{};
        // Values left at -1 turn into 65535 here, without effect: libpng uses gray for grey images
        // and the other three for RGB.
        colourKey.gray = static_cast<png_uint_16>(trns.grey);
        colourKey.red = static_cast<png_uint_16>(trns.rgb[0]);
        colourKey.green = static_cast<png_uint_16>(trns.rgb[1]);
        colourKey.blue = static_cast<png_uint_16>(trns.rgb[2]);
        const bool indexed = !trns.paletteAlpha.empty();
        // A palette image passes one alpha per entry and no colour, the others a single colour and
        // no list. The list may be shorter than the palette, and the entries beyond it are opaque.
        png_set_tRNS(png, info, indexed ? trns.paletteAlpha.data() : nullptr,
                     indexed ? static_cast<int>(trns.paletteAlpha.size()) : 0, indexed ? nullptr : &colourKey);
    }
    png_write_info(png, info);
    // rowBytes holds all rows one after another in packed form, so its size must be a multiple of
    // h, which may not be zero.
    const size_t stride = rowBytes.size() / h;
    for (int y = 0; y < h; ++y) png_write_row(png, rowBytes.data() + y * stride);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Buffered bytes may reach the disk only at this point, so a failing close counts as a failed
    // write.
    return std::fclose(f) == 0;
}

// row is what goes into the file, packed as PNG stores it, while channels, outDepth and samples
// are what the reader must return.
struct PngVariant {
    const char* what;
    int width, colour, depth;
    std::vector<uint8_t> row;
    std::vector<png_color> palette;
    int channels, outDepth;
    std::vector<uint16_t> samples;
    PngTrns trns = {};
};

TEST_F(ImageFileTest, PngPalettesAlphaAndLowBitDepthsBecomePlainGreyOrRgb) {
    // Low depths pack several pixels into a byte, leftmost in the high bits: 0b00011011 holds 0,
    // 1, 2, 3. As palette indices they select entries, as 2-bit grey they scale by 255 / 3 = 85 to
    // 0, 0x55, 0xAA, 0xFF. 4-bit grey scales by 17, so 0x8F gives 0x88 and 0xFF.
    const std::vector<PngVariant> cases{
        {"RGBA: alpha dropped, not composited", 2, PNG_COLOR_TYPE_RGB_ALPHA, 8,
         {10, 20, 30, 0, 40, 50, 60, 255}, {}, 3, 8, {10, 20, 30, 40, 50, 60}},
        {"grey + alpha to grey", 2, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {100, 0, 200, 255}, {}, 1, 8, {100, 200}},
        {"16-bit grey + alpha keeps 16 bits", 1, PNG_COLOR_TYPE_GRAY_ALPHA, 16, {0xAB, 0xCD, 0, 0}, {}, 1, 16,
         {0xABCD}},
        {"palette to RGB", 3, PNG_COLOR_TYPE_PALETTE, 8, {1, 0, 1}, {{1, 2, 3}, {250, 128, 7}}, 3, 8,
         {250, 128, 7, 1, 2, 3, 250, 128, 7}},
        {"2-bit palette to RGB", 4, PNG_COLOR_TYPE_PALETTE, 2, {0b00011011},
         {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}}, 3, 8, {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3}},
        {"1-bit grey to 8 bits", 8, PNG_COLOR_TYPE_GRAY, 1, {0b10110000}, {}, 1, 8,
         {255, 0, 255, 255, 0, 0, 0, 0}},
        {"4-bit grey to 8 bits", 2, PNG_COLOR_TYPE_GRAY, 4, {0x8F}, {}, 1, 8, {0x88, 0xFF}},
        // Transparency chunks become alpha on expansion; the colours stay as they are.
        {"palette + tRNS to RGB", 3, PNG_COLOR_TYPE_PALETTE, 8, {1, 0, 1}, {{1, 2, 3}, {250, 128, 7}}, 3, 8,
         {250, 128, 7, 1, 2, 3, 250, 128, 7}, {{0, 128}}},
        {"2-bit palette + tRNS to RGB", 2, PNG_COLOR_TYPE_PALETTE, 2, {0b00100000}, {{9, 8, 7}, {0, 0, 0},
         {6, 5, 4}}, 3, 8, {9, 8, 7, 6, 5, 4}, {{0}}},
        {"grey + tRNS to grey", 2, PNG_COLOR_TYPE_GRAY, 8, {100, 200}, {}, 1, 8, {100, 200}, {{}, 100}},
        {"2-bit grey + tRNS to 8-bit grey", 4, PNG_COLOR_TYPE_GRAY, 2, {0b00011011}, {}, 1, 8,
         {0, 0x55, 0xAA, 0xFF}, {{}, 1}},
        {"16-bit grey + tRNS keeps 16 bits", 1, PNG_COLOR_TYPE_GRAY, 16, {0xAB, 0xCD}, {}, 1, 16, {0xABCD},
         {{}, 0xABCD}},
        {"RGB + tRNS to RGB", 2, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3, 4, 5, 6}, {}, 3, 8, {1, 2, 3, 4, 5, 6},
         {{}, -1, {1, 2, 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = path("v.png");
        // The height is 1 throughout, so the single row is the whole image.
        ASSERT_TRUE(write_png(file, c.width, 1, c.colour, c.depth, c.row, c.palette, c.trns));
        Picture pic;
        std::string err;
        ASSERT_TRUE(picture_read(file, &pic, &err)) << err;
        EXPECT_EQ(pic.width, c.width);
        EXPECT_EQ(pic.height, 1);
        EXPECT_EQ(pic.channels, c.channels);
        EXPECT_EQ(pic.depth, c.outDepth);
        EXPECT_EQ(pic.samples, c.samples);
        // The flag depends on the file having an alpha channel or a transparency chunk, not on how
        // opaque its pixels are.
        EXPECT_EQ(pic.alpha_dropped, (c.colour & PNG_COLOR_MASK_ALPHA) != 0 || c.trns.present())
            << "publish warns exactly when alpha is dropped";
    }
}

#else

TEST_F(ImageFileTest, PngIsRefusedWithAMessageWithoutLibpng) {
    EXPECT_FALSE(image_png_supported());
    std::string err;
    EXPECT_FALSE(picture_write(path("x.png"), make_picture(2, 2, 1, 8), &err));
    // The search is case-sensitive, so the ".png" of a path quoted in the message does not satisfy
    // it.
    EXPECT_NE(err.find("PNG"), std::string::npos) << err;
    Picture pic;
    // The signature alone must be enough to recognise the format, so that the message speaks of
    // PNG.
    EXPECT_FALSE(picture_read(put("y.png", std::string("\x89PNG\r\n\x1a\n", 8) + "rest"), &pic, &err));
    EXPECT_NE(err.find("PNG"), std::string::npos) << err;
}

#endif

}  // namespace
