// teskimgnet-grab against the real server, with pictures handed over by teskimgnet-publish or by the
// harness's producer child. The files grab writes are decoded here on their own (libpng directly,
// netpbm by hand), not with the tools' reader, so a fault shared by reader and writer still shows.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#ifdef TESKIMGNET_HAVE_PNG
#include <png.h>
#endif

#include "harness.h"
#include "imagefile.h"

namespace {

using e2e::Ms;

// ---- decoding what grab wrote ----

struct Decoded {
    int width = 0, height = 0, channels = 0, depth = 0;
    std::vector<uint16_t> samples;  // row-major, channels interleaved
};

// Big-endian sample i of 8- or 16-bit rows, as PNG and netpbm store them.
uint16_t be_sample(const uint8_t* row, int depth, size_t i) {
    return depth == 16 ? static_cast<uint16_t>(row[2 * i] << 8 | row[2 * i + 1]) : row[i];
}

#ifdef TESKIMGNET_HAVE_PNG
// Only grey and RGB without alpha are accepted: anything else is not what grab should write.
::testing::AssertionResult png_decode(const std::string& path, Decoded* out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return ::testing::AssertionFailure() << "cannot open " << path;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return ::testing::AssertionFailure() << path << " is not a readable PNG";
    }
    png_init_io(png, f);
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_uint_32 w = 0, h = 0;
    int depth = 0, colorType = 0;
    png_get_IHDR(png, info, &w, &h, &depth, &colorType, nullptr, nullptr, nullptr);
    const int channels = colorType == PNG_COLOR_TYPE_GRAY ? 1 : colorType == PNG_COLOR_TYPE_RGB ? 3 : 0;
    bool ok = channels != 0 && (depth == 8 || depth == 16);
    if (ok) {
        out->width = static_cast<int>(w);
        out->height = static_cast<int>(h);
        out->channels = channels;
        out->depth = depth;
        out->samples.clear();
        png_bytepp rows = png_get_rows(png, info);
        for (png_uint_32 y = 0; y < h; ++y)
            for (size_t i = 0; i < static_cast<size_t>(w) * channels; ++i)
                out->samples.push_back(be_sample(rows[y], depth, i));
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    if (!ok)
        return ::testing::AssertionFailure() << path << " has colour type " << colorType << ", depth " << depth;
    return ::testing::AssertionSuccess();
}
#endif

std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Binary PGM (P5) or PPM (P6), maxval 255 or 65535.
::testing::AssertionResult pnm_decode(const std::string& path, Decoded* out) {
    const std::vector<uint8_t> b = file_bytes(path);
    size_t pos = 2;
    auto number = [&]() -> long {
        while (pos < b.size() && std::isspace(b[pos])) ++pos;
        long v = 0;
        const size_t start = pos;
        while (pos < b.size() && std::isdigit(b[pos])) v = v * 10 + (b[pos++] - '0');
        return pos == start ? -1 : v;
    };
    if (b.size() < 2 || b[0] != 'P' || (b[1] != '5' && b[1] != '6'))
        return ::testing::AssertionFailure() << path << " is not a binary PGM or PPM";
    const long w = number(), h = number(), maxval = number();
    ++pos;  // the single whitespace before the samples
    if (w < 1 || h < 1 || (maxval != 255 && maxval != 65535))
        return ::testing::AssertionFailure() << path << ": header " << w << " " << h << " " << maxval;
    out->width = static_cast<int>(w);
    out->height = static_cast<int>(h);
    out->channels = b[1] == '5' ? 1 : 3;
    out->depth = maxval == 255 ? 8 : 16;
    const size_t n = static_cast<size_t>(w * h) * out->channels;
    if (b.size() != pos + n * (out->depth / 8))
        return ::testing::AssertionFailure() << path << ": " << b.size() - pos << " sample bytes for " << n;
    out->samples.resize(n);
    for (size_t i = 0; i < n; ++i) out->samples[i] = be_sample(b.data() + pos, out->depth, i);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult decode(const std::string& path, Decoded* out) {
    const std::string ext = path.substr(path.size() - 4);
#ifdef TESKIMGNET_HAVE_PNG
    if (ext == ".png") return png_decode(path, out);
#endif
    return pnm_decode(path, out);
}

// Decodes path and compares all of it with want: size, channels, sample depth and every sample.
::testing::AssertionResult decodes_to(const std::string& path, const Decoded& want) {
    Decoded d;
    if (::testing::AssertionResult r = decode(path, &d); !r) return r;
    if (d.width != want.width || d.height != want.height || d.channels != want.channels || d.depth != want.depth)
        return ::testing::AssertionFailure() << path << " is " << d.width << "x" << d.height << ", " << d.channels
                                             << " channels of " << d.depth << " bits; expected " << want.width
                                             << "x" << want.height << ", " << want.channels << " of " << want.depth;
    if (d.samples != want.samples) {
        size_t i = 0;
        while (i < d.samples.size() && i < want.samples.size() && d.samples[i] == want.samples[i]) ++i;
        return ::testing::AssertionFailure() << path << ": sample " << i << " differs of " << want.samples.size();
    }
    return ::testing::AssertionSuccess();
}

// ---- fixtures: a scratch directory, the server, a publisher ----

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/teskimgnet-grab-e2e-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    bool ok() const { return !path_.empty(); }

private:
    std::string path_;
};

// teskimgnet-publish holding one picture file under a name of this test's own.
class Publisher {
public:
    ~Publisher() {
        stop();
        e2e::shm_remove(name_);  // only if the publisher failed to withdraw; the tests check that
    }

    ::testing::AssertionResult start(const std::string& file, const std::vector<std::string>& extra = {}) {
        name_ = e2e::unique_shm_name("grab");
        std::vector<std::string> argv{TESKIMGNET_PUBLISH_BIN, "--name", name_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(file);
        if (auto st = proc_.start(argv); !st) return st;
        const auto deadline = std::chrono::steady_clock::now() + Ms(5000);
        while (proc_.out_so_far().find('\n') == std::string::npos) {
            if (!proc_.running() || std::chrono::steady_clock::now() > deadline) {
                const e2e::ProcessResult r = proc_.kill_and_reap();
                return ::testing::AssertionFailure() << "publish did not get ready (" << r.describe() << "): " << r.err;
            }
            std::this_thread::sleep_for(Ms(10));
        }
        line_ = proc_.out_so_far().substr(0, proc_.out_so_far().find('\n'));
        return ::testing::AssertionSuccess();
    }

    // SIGTERM and wait: the publisher withdraws the image on its way out.
    e2e::ProcessResult stop() {
        if (!proc_.running()) return {};
        proc_.send_signal(SIGTERM);
        e2e::ProcessResult r = proc_.wait(Ms(5000));
        if (!r.ended) r = proc_.kill_and_reap();
        return r;
    }

    const std::string& name() const { return name_; }
    const std::string& line() const { return line_; }

private:
    e2e::ChildProcess proc_;
    std::string name_, line_;
};

e2e::ProcessResult grab(const std::vector<std::string>& args) {
    std::vector<std::string> argv{TESKIMGNET_GRAB_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::run_program(argv, Ms(20000));
}

#define EXPECT_GRAB_OK(r) EXPECT_TRUE((r).exited && (r).exit_code == 0) << (r).describe() << ": " << (r).err

// Test pictures whose every sample differs from its neighbours and whose 16-bit samples have two
// different bytes, so that swapped planes, bytes or coordinates show.
Picture grey_picture(int w, int h, int depth) {
    Picture p;
    p.width = w;
    p.height = h;
    p.channels = 1;
    p.depth = depth;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            p.samples.push_back(depth == 16 ? static_cast<uint16_t>(x * 523 + y * 7919 + 0x0102)
                                            : static_cast<uint16_t>((x * 7 + y * 13 + (x * y) % 11) & 0xff));
    return p;
}

Picture rgb_picture(int w, int h) {
    Picture p;
    p.width = w;
    p.height = h;
    p.channels = 3;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            p.samples.push_back(static_cast<uint16_t>(x * 5 + 1));
            p.samples.push_back(static_cast<uint16_t>(y * 6 + 2));
            p.samples.push_back(static_cast<uint16_t>(((x * 3) ^ (y * 7)) & 0xff));
        }
    return p;
}

// Sample (x, y, channel c) of a picture.
uint16_t at(const Picture& p, int x, int y, int c = 0) {
    return p.samples[(static_cast<size_t>(y) * p.width + x) * p.channels + c];
}

class GrabE2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(e2e::preconditions_ok());
        ASSERT_TRUE(dir_.ok());
        ASSERT_TRUE(srv_.start(server_args()));
    }
    // The server's pause after each reply.
    virtual std::vector<std::string> server_args() const { return {"0"}; }
    void TearDown() override {
        if (srv_.running()) {
            const e2e::ProcessResult r = srv_.stop(SIGTERM);
            EXPECT_EQ(r.term_signal, SIGTERM) << "server: " << r.describe();
        }
        EXPECT_FALSE(e2e::fifo_exists());
    }

    // Writes pic as NAME in the scratch directory and publishes it; the line publish printed must
    // name the size and type.
    void publish(const std::string& name, const Picture& pic, const std::string& type) {
        std::string err;
        ASSERT_TRUE(picture_write(dir_.file(name), pic, &err)) << err;
        ASSERT_TRUE(pub_.start(dir_.file(name)));
        EXPECT_EQ(pub_.line(), "published " + pub_.name() + " " + std::to_string(pic.width) + "x" +
                                   std::to_string(pic.height) + " type " + type);
    }

    void unpublish() {
        const e2e::ProcessResult r = pub_.stop();
        EXPECT_TRUE(r.exited && r.exit_code == 0) << "publish: " << r.describe() << ": " << r.err;
        EXPECT_FALSE(e2e::shm_object_exists(pub_.name()));
    }

    TempDir dir_;
    e2e::ServerProcess srv_;
    Publisher pub_;
};

#ifdef TESKIMGNET_HAVE_PNG
#define REQUIRE_PNG() (void)0
#else
#define REQUIRE_PNG() GTEST_SKIP() << "built without libpng"
#endif

TEST_F(GrabE2e, GreyPictureComesBackIdenticalAtStepOne) {
    REQUIRE_PNG();
    const Picture src = grey_picture(97, 61, 8);
    ASSERT_NO_FATAL_FAILURE(publish("in.png", src, "0"));
    for (const char* out : {"out.png", "out.pgm"}) {
        const e2e::ProcessResult r = grab({"-o", dir_.file(out)});
        EXPECT_GRAB_OK(r);
        EXPECT_EQ(r.err, "");  // quiet unless asked
        EXPECT_TRUE(decodes_to(dir_.file(out), {97, 61, 1, 8, src.samples}));
    }
    unpublish();
}

TEST_F(GrabE2e, WindowWithStepsGivesTheSampledPixels) {
    REQUIRE_PNG();
    const Picture src = grey_picture(97, 61, 8);
    ASSERT_NO_FATAL_FAILURE(publish("in.png", src, "0"));
    struct Case {
        const char* window;
        const char* step;
        int x0, y0, sx, sy, xcnt, ycnt;
    };
    const Case cases[] = {
        {"5,3,40,30", "2,2", 5, 3, 2, 2, 20, 15},
        {"0,0,97,61", "3,1", 0, 0, 3, 1, 32, 61},
        // Reaches past the corner: the server clips it to 17 x 11 pixels.
        {"80,50,40,40", "2,3", 80, 50, 2, 3, 8, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.window) + " step " + c.step);
        const e2e::ProcessResult r = grab({"-w", c.window, "-s", c.step, "-o", dir_.file("w.png")});
        EXPECT_GRAB_OK(r);
        Decoded d;
        ASSERT_TRUE(decode(dir_.file("w.png"), &d));
        ASSERT_EQ(d.width, c.xcnt);
        ASSERT_EQ(d.height, c.ycnt);
        std::vector<uint16_t> want;
        for (int j = 0; j < c.ycnt; ++j)
            for (int i = 0; i < c.xcnt; ++i) want.push_back(at(src, c.x0 + i * c.sx, c.y0 + j * c.sy));
        EXPECT_EQ(d.samples, want);
    }
    unpublish();
}

TEST_F(GrabE2e, ThreePlanesComeBackAsRgbOrAsAStack) {
    REQUIRE_PNG();
    const Picture src = rgb_picture(50, 40);
    ASSERT_NO_FATAL_FAILURE(publish("in.png", src, "2"));
    for (const char* out : {"rgb.png", "rgb.ppm"}) {
        const e2e::ProcessResult r = grab({"-o", dir_.file(out)});
        EXPECT_GRAB_OK(r);
        EXPECT_TRUE(decodes_to(dir_.file(out), {50, 40, 3, 8, src.samples}));
    }
    // Stacked: the R plane on top, then G, then B; a .pgm is always stacked.
    std::vector<uint16_t> stacked;
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 50; ++x) stacked.push_back(at(src, x, y, c));
    const std::vector<std::vector<std::string>> stackRuns{{"--stack", "-o", dir_.file("st.png")},
                                                          {"-o", dir_.file("st.pgm")}};
    for (const auto& args : stackRuns) {
        const e2e::ProcessResult r = grab(args);
        EXPECT_GRAB_OK(r);
        EXPECT_TRUE(decodes_to(args.back(), {50, 120, 1, 8, stacked}));
    }
    unpublish();
}

TEST_F(GrabE2e, SixteenBitPictureComesBackAsSixteenBitFiles) {
    REQUIRE_PNG();
    const Picture src = grey_picture(33, 21, 16);
    ASSERT_NO_FATAL_FAILURE(publish("in16.png", src, "9"));
    for (const char* out : {"out16.png", "out16.pgm"}) {
        const e2e::ProcessResult r = grab({"-o", dir_.file(out)});
        EXPECT_GRAB_OK(r);
        EXPECT_TRUE(decodes_to(dir_.file(out), {33, 21, 1, 16, src.samples}));
    }
    // The raw payload carries each sample little-endian, as the producer holds it.
    const e2e::ProcessResult r = grab({"-w", "2,1,4,1", "-o", dir_.file("out16.raw")});
    EXPECT_GRAB_OK(r);
    std::vector<uint8_t> want;
    for (int x = 2; x < 6; ++x) {
        want.push_back(static_cast<uint8_t>(at(src, x, 1)));
        want.push_back(static_cast<uint8_t>(at(src, x, 1) >> 8));
    }
    EXPECT_EQ(file_bytes(dir_.file("out16.raw")), want);
    unpublish();
}

TEST_F(GrabE2e, ThirtyTwoBitSamplesGoToRawFilesOnly) {
    e2e::ProducerChild prod;
    e2e::ProducerSpec setup = e2e::image_setup(7, 20, 10, 24);
    ASSERT_TRUE(prod.start(setup));

    const e2e::ProcessResult r = grab({"-w", "3,2,8,6", "-s", "2,2", "-o", dir_.file("out.raw")});
    EXPECT_GRAB_OK(r);
    EXPECT_EQ(file_bytes(dir_.file("out.raw")),
              e2e::expected_window(prod.expected_object(), prod.plane_offsets(), 24, 4, {3, 2, 8, 6, 2, 2}));

    for (const char* out : {"out.png", "out.pgm"}) {
        const e2e::ProcessResult bad = grab({"-o", dir_.file(out)});
        EXPECT_TRUE(bad.exited && bad.exit_code == 2) << bad.describe();
        EXPECT_NE(bad.err.find("32-bit samples can only be written to a .raw file"), std::string::npos) << bad.err;
        EXPECT_FALSE(std::filesystem::exists(dir_.file(out)));
    }
    EXPECT_TRUE(srv_.running());
}

TEST_F(GrabE2e, TwoPlanesAreAlwaysStacked) {
    REQUIRE_PNG();
    e2e::ProducerChild prod;
    e2e::ProducerSpec setup = e2e::image_setup(8, 30, 20, 32);
    ASSERT_TRUE(prod.start(setup));

    const e2e::ProcessResult r = grab({"-o", dir_.file("two.png")});
    EXPECT_GRAB_OK(r);
    const std::vector<U8> want =
        e2e::expected_window(prod.expected_object(), prod.plane_offsets(), 32, 1, {0, 0, 30, 20, 1, 1});
    EXPECT_TRUE(decodes_to(dir_.file("two.png"), {30, 40, 1, 8, std::vector<uint16_t>(want.begin(), want.end())}));

    const e2e::ProcessResult bad = grab({"-o", dir_.file("two.ppm")});
    EXPECT_TRUE(bad.exited && bad.exit_code == 2) << bad.describe();
    EXPECT_NE(bad.err.find("three planes"), std::string::npos) << bad.err;
}

TEST_F(GrabE2e, LayoutGivenByHandReadsTheRowsAsPlanes) {
    // One grey plane of 60 rows read as three planes of 20: the thirds become R, G and B.
    const Picture src = grey_picture(30, 60, 8);
    ASSERT_NO_FATAL_FAILURE(publish("in.pgm", src, "0"));
    const e2e::ProcessResult r = grab({"--planes", "3", "--bpp", "8", "-o", dir_.file("out.ppm")});
    EXPECT_GRAB_OK(r);
    std::vector<uint16_t> want;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 30; ++x)
            for (int c = 0; c < 3; ++c) want.push_back(at(src, x, y + 20 * c));
    EXPECT_TRUE(decodes_to(dir_.file("out.ppm"), {30, 20, 3, 8, want}));
    unpublish();
}

// Box of the 640 x 480 placeholder: rows 250 to 265, columns 96 to 543; the marker of frame k (k from
// 1 to 224) covers box columns 2(k-1) and 2(k-1)+1. Elsewhere the hatch sets (x + y) mod 5 = 4 to 200.
void expect_placeholder_frame(const Decoded& d, int frame) {
    ASSERT_EQ(d.width, 640);
    ASSERT_EQ(d.height, 480);
    ASSERT_EQ(d.channels, 1);
    ASSERT_EQ(d.depth, 8);
    int wrong = 0;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            const uint16_t v = d.samples[static_cast<size_t>(y) * 640 + x];
            const bool inBox = y >= 250 && y <= 265 && x >= 96 && x <= 543;
            const int bx = x - 96;
            if (inBox) {
                const bool marker = frame > 0 && (bx == 2 * (frame - 1) || bx == 2 * (frame - 1) + 1);
                wrong += v != (marker ? 255 : 64);
            } else if ((x + y) % 5 == 4) {
                wrong += v != 200;
            }
        }
    EXPECT_EQ(wrong, 0) << "pixels off the placeholder picture of frame " << frame;
}

TEST_F(GrabE2e, NoProducerGivesThePlaceholderPicture) {
    REQUIRE_PNG();
    // The probe takes the connection's frame 0, so the picture is frame 1.
    const e2e::ProcessResult r = grab({"-o", dir_.file("ph.png")});
    EXPECT_GRAB_OK(r);
    Decoded d;
    ASSERT_TRUE(decode(dir_.file("ph.png"), &d));
    expect_placeholder_frame(d, 1);

    const e2e::ProcessResult small = grab({"-w", "0,0,64,48", "-s", "2,2", "-o", dir_.file("small.pgm")});
    EXPECT_GRAB_OK(small);
    ASSERT_TRUE(decode(dir_.file("small.pgm"), &d));
    EXPECT_EQ(d.width, 32);
    EXPECT_EQ(d.height, 24);
}

TEST_F(GrabE2e, CountWritesANumberedSeriesOrKeepsTheLast) {
    REQUIRE_PNG();
    const e2e::ProcessResult r = grab({"-n", "4", "--stats", "-o", dir_.file("frame-%02d.png")});
    EXPECT_GRAB_OK(r);
    EXPECT_NE(r.err.find("4 replies in"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("replies/s"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("MB/s"), std::string::npos) << r.err;
    for (int i = 0; i < 4; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "frame-%02d.png", i);
        SCOPED_TRACE(name);
        Decoded d;
        ASSERT_TRUE(decode(dir_.file(name), &d));
        expect_placeholder_frame(d, i + 1);  // one reply each, in order, after the probe's frame 0
    }
    EXPECT_FALSE(std::filesystem::exists(dir_.file("frame-04.png")));

    const e2e::ProcessResult last = grab({"-n", "3", "-o", dir_.file("last.png")});
    EXPECT_GRAB_OK(last);
    EXPECT_EQ(last.err, "");
    Decoded d;
    ASSERT_TRUE(decode(dir_.file("last.png"), &d));
    expect_placeholder_frame(d, 3);
}

TEST_F(GrabE2e, FileNamesTakeTheReplyNumberAndPercentPercentAsPercent) {
    struct Case {
        std::string pattern;
        const char* count;
        std::vector<std::string> files;  // sorted
    };
    const Case cases[] = {
        {"a%%b.pgm", "1", {"a%b.pgm"}},
        {"c%%-%d.pgm", "2", {"c%-0.pgm", "c%-1.pgm"}},
        {"d%-3u_.pgm", "2", {"d0  _.pgm", "d1  _.pgm"}},
        {"e%032d.pgm", "1", {"e" + std::string(32, '0') + ".pgm"}},  // the widest number taken
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        const std::string sub = dir_.file(std::to_string(n++));
        ASSERT_TRUE(std::filesystem::create_directory(sub));
        const e2e::ProcessResult r = grab({"-w", "0,0,8,8", "-n", c.count, "-o", sub + "/" + c.pattern});
        EXPECT_GRAB_OK(r);
        std::vector<std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(sub)) files.push_back(e.path().filename());
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, c.files);
    }
}

TEST_F(GrabE2e, RefusesWindowsTheServerCannotServeWithoutSendingThem) {
    e2e::ProducerChild prod;
    e2e::ProducerSpec setup = e2e::image_setup(0, 100, 80, 100);
    ASSERT_TRUE(prod.start(setup));
    struct Case {
        std::vector<std::string> args;
        int exit_code;  // 2: the window given is bad usage; 1: the whole image, which the user did not pick
        const char* message_part;
    };
    const Case cases[] = {
        {{"-w", "100,0,10,10"}, 2, "lies outside the 100 x 80 image"},
        // A layout given by hand still takes the size from the probe, so the clip is predicted the same.
        {{"--planes", "1", "--bpp", "8", "-w", "100,0,10,10"}, 2, "lies outside the 100 x 80 image"},
        {{"-s", "101,1"}, 1, "holds no whole step of 101,1"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", dir_.file("x.raw")});
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const e2e::ProcessResult r = grab(args);
        EXPECT_TRUE(r.exited && r.exit_code == c.exit_code) << r.describe();
        EXPECT_NE(r.err.find(c.message_part), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("--help") != std::string::npos, c.exit_code == 2) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir_.file("x.raw")));
        // Such a request would have ended the server.
        ASSERT_TRUE(srv_.running());
    }
    e2e::Reply reply;
    EXPECT_TRUE(e2e::fetch_once({0, 0, 10, 10, 1, 1}, &reply));
}

// A server that pauses half a second after each reply, so a test can act between two of them.
class GrabE2eSlowServer : public GrabE2e {
protected:
    std::vector<std::string> server_args() const override { return {"500"}; }
};

// Waits until the server sleeps in its pause: it sleeps nowhere else, so a reply has just gone out.
// Under an emulator /proc shows the host's system call numbers, not this build's: the kernel function
// the process waits in (wchan) tells the sleep on any architecture.
::testing::AssertionResult wait_until_pausing(pid_t pid, Ms timeout) {
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    const std::string wchanPath = "/proc/" + std::to_string(pid) + "/wchan";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string call, wchan;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(path);
        if (!(in >> call)) return ::testing::AssertionFailure() << "cannot read " << path;
        if (call == std::to_string(SYS_clock_nanosleep) || call == std::to_string(SYS_nanosleep))
            return ::testing::AssertionSuccess();
        std::ifstream w(wchanPath);
        if (w >> wchan && (wchan == "hrtimer_nanosleep" || wchan == "do_nanosleep"))
            return ::testing::AssertionSuccess();
        std::this_thread::sleep_for(Ms(1));
    }
    return ::testing::AssertionFailure() << "the server did not pause; last in system call " << call;
}

TEST_F(GrabE2eSlowServer, ReportsAProducerThatLeftBetweenTheProbeAndTheReply) {
    // Within a one-plane 8-bit image, the placeholder's reply has the image's header and length: the
    // reply alone cannot show that the producer left.
    e2e::ProducerChild prod;
    e2e::ProducerSpec setup = e2e::image_setup(0, 100, 80, 100);
    ASSERT_TRUE(prod.start(setup));
    e2e::ChildProcess g;
    ASSERT_TRUE(g.start({TESKIMGNET_GRAB_BIN, "-o", dir_.file("x.pgm")}));
    ASSERT_TRUE(wait_until_pausing(srv_.pid(), Ms(5000)));  // the probe is answered, the request not yet
    ASSERT_TRUE(prod.exit());
    const e2e::ProcessResult r = g.wait(Ms(10000));
    EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe() << ": " << r.err;
    EXPECT_NE(r.err.find("the image changed during the grab: 100 x 80, 1 plane of 8-bit samples at the start, "
                         "no producer at the end"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir_.file("x.pgm")));
}

TEST_F(GrabE2e, ReportsAServerThatEndsInsteadOfReplying) {
    // A record of height 0 for an existing object: the server fails on it at the FIFO poll it makes
    // when grab connects, before it reads the probe.
    e2e::ProducerChild prod;
    e2e::ProducerSpec setup = e2e::image_setup(0, 100, 80, 100);
    setup.editRecord = [](TeskImgNetCtl& ctl) { ctl.img.dy = 0; };
    ASSERT_TRUE(prod.start(setup));
    const e2e::ProcessResult r = grab({"-o", dir_.file("x.raw")});
    EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
    EXPECT_NE(r.err.find("closed the connection without a reply"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir_.file("x.raw")));
    const e2e::ProcessResult s = srv_.wait_exit();
    EXPECT_TRUE(s.exited && s.exit_code == 253) << s.describe();
    EXPECT_NE(s.out.find("Server Loop returned with Error -8055!"), std::string::npos) << s.out;
}

// With no server listening, a check made only after connecting would show up as exit 1.
TEST(GrabE2eNoServer, RefusesBadUsageBeforeConnecting) {
    ASSERT_TRUE(e2e::preconditions_ok());
    TempDir dir;
    const std::string png = dir.file("x.png");
    struct Case {
        std::vector<std::string> args;
        const char* message_part;
    };
    const Case cases[] = {
        {{}, "no output file"},
        {{"-o", dir.file("x.jpg")}, "cannot tell the format"},
        {{"-w", "1,2,3", "-o", png}, "bad window"},
        {{"-w", "0,0,0,10", "-o", png}, "bad window"},
        {{"-w", "-1,0,10,10", "-o", png}, "bad window"},
        {{"-s", "0,1", "-o", png}, "bad step"},
        {{"-n", "0", "-o", png}, "bad count"},
        {{"-p", "70000", "-o", png}, "bad port"},
        {{"--planes", "1", "-o", png}, "--planes and --bpp go together"},
        {{"--planes", "4", "--bpp", "8", "-o", png}, "bad --planes"},
        {{"--planes", "1", "--bpp", "12", "-o", png}, "bad --bpp"},
        {{"--planes", "1", "--bpp", "32", "-o", png}, "32-bit samples can only be written to a .raw file"},
        {{"--planes", "1", "--bpp", "8", "-o", dir.file("x.ppm")}, "three planes"},
        {{"-o", dir.file("a%s.png")}, "one number"},
        {{"-n", "2", "-o", dir.file("a%d-%d.png")}, "more than one number"},
        {{"-n", "2", "-o", dir.file("a%033d.png")}, "at most 32 characters wide"},
        {{"-n", "2", "-o", dir.file("a%0999d.png")}, "at most 32 characters wide"},
        {{"--bogus", "-o", png}, "unknown option: --bogus"},
        {{"-o", png, "extra"}, "unexpected argument: extra"},
        {{"-o"}, "needs an argument"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const e2e::ProcessResult r = grab(c.args);
        EXPECT_TRUE(r.exited && r.exit_code == 2) << r.describe() << ": " << r.err;
        EXPECT_NE(r.err.find(c.message_part), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    const e2e::ProcessResult help = grab({"--help"});
    EXPECT_TRUE(help.exited && help.exit_code == 0) << help.describe();
    EXPECT_EQ(help.out.rfind("Usage: teskimgnet-grab", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
}

TEST(GrabE2eNoServer, ReportsTheRefusedConnection) {
    ASSERT_TRUE(e2e::preconditions_ok());
    TempDir dir;
    const e2e::ProcessResult r = grab({"-o", dir.file("x.png")});
    EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
    EXPECT_NE(r.err.find("cannot connect to 127.0.0.1:2002"), std::string::npos) << r.err;
}

}  // namespace
