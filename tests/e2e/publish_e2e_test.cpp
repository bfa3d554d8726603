// teskimgnet-publish against the real server: picture files and the live pattern reach a TCP client
// plane by plane, a stop signal withdraws the image, and every way of failing leaves nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef TESKIMGNET_HAVE_JPEG
#include <turbojpeg.h>
#endif

#include "harness.h"
#include "imagefile.h"

namespace {

using e2e::ChildProcess;
using e2e::Client;
using e2e::Ms;
using e2e::ProcessResult;
using e2e::Reply;
using e2e::ServerProcess;

constexpr const char* kPublish = TESKIMGNET_PUBLISH_BIN;

Picture make_picture(int w, int h, int channels) {
    Picture p;
    p.width = w;
    p.height = h;
    p.channels = channels;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c)
                p.samples.push_back(static_cast<uint16_t>((x * 37 + y * 11 + c * 80) % 256));
    return p;
}

// What the server sends for a window of an 8-bit picture: plane after plane (R, G, B for RGB).
std::vector<U8> expected_planes(const Picture& p, const ImgNetRequest& w) {
    std::vector<U8> out;
    for (int c = 0; c < p.channels; ++c)
        for (int j = 0; j < w.dy / w.incry; ++j)
            for (int i = 0; i < w.dx / w.incrx; ++i) {
                const int x = w.x0 + i * w.incrx, y = w.y0 + j * w.incry;
                out.push_back(
                    static_cast<U8>(p.samples[(static_cast<size_t>(y) * p.width + x) * p.channels + c]));
            }
    return out;
}

class PublishE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(e2e::preconditions_ok());
        char tmpl[] = "/tmp/teskimgnet-e2e-pub-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }

    void TearDown() override {
        for (auto& p : pubs_) p->kill_and_reap();
        if (srv_.running()) srv_.stop(SIGTERM);
        for (const auto& n : names_) EXPECT_TRUE(e2e::shm_remove(n));
        std::filesystem::remove_all(dir_);
    }

    std::string shm_name(const std::string& tag) {
        names_.push_back(e2e::unique_shm_name(tag));
        return names_.back();
    }

    std::string write_picture(const std::string& file, const Picture& pic) {
        const std::string path = dir_ + "/" + file;
        std::string err;
        EXPECT_TRUE(picture_write(path, pic, &err)) << err;
        return path;
    }

    // Starts teskimgnet-publish and waits for its one line on stdout.
    ::testing::AssertionResult start_publish(const std::vector<std::string>& args, std::string* line,
                                             ChildProcess** out = nullptr) {
        pubs_.push_back(std::make_unique<ChildProcess>());
        ChildProcess& p = *pubs_.back();
        std::vector<std::string> argv{kPublish};
        argv.insert(argv.end(), args.begin(), args.end());
        if (auto r = p.start(argv); !r) return r;
        const auto deadline = std::chrono::steady_clock::now() + Ms(5000);
        for (;;) {
            const std::string& o = p.out_so_far();
            if (const size_t nl = o.find('\n'); nl != std::string::npos) {
                *line = o.substr(0, nl);
                if (out != nullptr) *out = &p;
                return ::testing::AssertionSuccess();
            }
            if (!p.running()) {
                const ProcessResult r = p.wait(Ms(100));
                return ::testing::AssertionFailure()
                       << "publish ended (" << r.describe() << "), stderr \"" << r.err << "\"";
            }
            if (std::chrono::steady_clock::now() > deadline)
                return ::testing::AssertionFailure() << "no line from publish within 5 s";
            std::this_thread::sleep_for(Ms(5));
        }
    }

    // Stops publish with `sig`: it must withdraw, stay quiet and exit 0.
    void expect_clean_stop(ChildProcess* p, int sig, const std::string& name) {
        ASSERT_TRUE(p->send_signal(sig));
        const ProcessResult r = p->wait(Ms(5000));
        ASSERT_TRUE(r.ended) << "publish ignored signal " << sig;
        EXPECT_TRUE(r.exited && r.exit_code == 0) << r.describe();
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "stdout \"" << r.out << "\"";
        EXPECT_FALSE(e2e::shm_object_exists(name));
    }

    // Asks for the window again and again, each time a new reply, until its payload differs from
    // `before`; a single later look could find the moving bar back where it was.
    ::testing::AssertionResult expect_redrawn(Client& cl, const ImgNetRequest& w, const std::vector<U8>& before,
                                              Ms within = Ms(5000)) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (int replies = 1;; ++replies) {
            Reply r;
            if (auto ok = cl.request(w, &r); !ok) return ok;
            if (r.payload != before) return ::testing::AssertionSuccess();
            if (std::chrono::steady_clock::now() > deadline)
                return ::testing::AssertionFailure()
                       << "the pattern was not redrawn: " << replies << " replies in " << within.count()
                       << " ms all alike";
            std::this_thread::sleep_for(Ms(2));
        }
    }

    // Once the producer has gone, a fresh connection's first reply is the one-plane placeholder: a
    // window larger than the image comes back unclipped, its height not multiplied by any planes.
    void expect_placeholder(int w, int h) {
        const int bigW = w + 9, bigH = h + 7;
        Reply r;
        ASSERT_TRUE(e2e::fetch_once({0, 0, bigW, bigH, 1, 1}, &r));
        EXPECT_EQ(r.hdr.dx, bigW) << e2e::describe(r.hdr);
        EXPECT_EQ(r.hdr.dy, bigH) << e2e::describe(r.hdr);
        EXPECT_EQ(r.hdr.bytes, 28 + bigW * bigH);
    }

    ServerProcess srv_;
    std::vector<std::unique_ptr<ChildProcess>> pubs_;
    std::vector<std::string> names_;
    std::string dir_;
};

// A FIFO this test made at the real control path, removed again however the test leaves its scope
// (a failed ASSERT included). Only a path this test created is ever removed.
class StaleFifo {
public:
    ::testing::AssertionResult make() {
        if (mkfifo(e2e::kFifoPath, 0600) != 0)
            return ::testing::AssertionFailure() << "mkfifo " << e2e::kFifoPath << ": " << std::strerror(errno);
        made_ = true;
        return ::testing::AssertionSuccess();
    }
    ~StaleFifo() {
        if (made_) unlink(e2e::kFifoPath);
    }

private:
    bool made_ = false;
};

struct FileCase {
    const char* file;
    int channels;
    std::vector<std::string> extraArgs;
    U32 type;  // announced
};

class PublishFileE2E : public PublishE2E, public ::testing::WithParamInterface<FileCase> {};

TEST_P(PublishFileE2E, PictureIsServedPlaneByPlaneUntilPublishIsInterrupted) {
    const FileCase c = GetParam();
    if (image_format_from_path(c.file) == ImageFormat::Png && !image_png_supported())
        GTEST_SKIP() << "built without libpng";
    const Picture pic = make_picture(7, 5, c.channels);
    const std::string file = write_picture(c.file, pic);
    ASSERT_TRUE(srv_.start({"0"}));

    const std::string name = shm_name("file");
    std::vector<std::string> args{"--name", name};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    args.push_back(file);
    std::string line;
    ChildProcess* pub = nullptr;
    ASSERT_TRUE(start_publish(args, &line, &pub));
    EXPECT_EQ(line, "published " + name + " 7x5 type " + std::to_string(c.type));
    EXPECT_TRUE(e2e::shm_object_exists(name));

    {
        Client cl;
        ASSERT_TRUE(cl.connect());
        for (const ImgNetRequest& w : {ImgNetRequest{0, 0, 7, 5, 1, 1}, ImgNetRequest{1, 1, 6, 4, 2, 2}}) {
            SCOPED_TRACE("window " + std::to_string(w.x0) + "," + std::to_string(w.y0) + " step " +
                         std::to_string(w.incrx));
            Reply r;
            ASSERT_TRUE(cl.request(w, &r));
            const int samples = (w.dx / w.incrx) * (w.dy / w.incry);
            EXPECT_EQ(r.hdr.bytes, 28 + c.channels * samples);
            EXPECT_EQ(r.hdr.dy, w.dy * c.channels) << e2e::describe(r.hdr);
            EXPECT_EQ(r.payload, expected_planes(pic, w));
        }
    }

    expect_clean_stop(pub, SIGINT, name);
    expect_placeholder(7, 5);
    EXPECT_FALSE(e2e::shm_object_exists(name));
}

INSTANTIATE_TEST_SUITE_P(Files, PublishFileE2E,
                         ::testing::Values(FileCase{"grey.png", 1, {}, 0}, FileCase{"rgb.png", 3, {}, 2},
                                           FileCase{"grey.pgm", 1, {}, 0}, FileCase{"rgb.ppm", 3, {}, 2},
                                           FileCase{"rgb-type3.png", 3, {"--type", "3"}, 3},
                                           FileCase{"grey-type1.pgm", 1, {"--type", "1"}, 1}),
                         [](const auto& info) {
                             std::string s;
                             for (char ch : std::string(info.param.file))
                                 if (std::isalnum(static_cast<unsigned char>(ch))) s += ch;
                             return s;
                         });

#ifdef TESKIMGNET_HAVE_JPEG
// pic as a JPEG file at quality 90 (grey or RGB), and the picture a decoder makes of it: what a
// publisher of the file must serve, plane by plane.
::testing::AssertionResult jpeg_file(const std::string& path, const Picture& pic, Picture* decoded) {
    std::vector<uint8_t> px(pic.samples.begin(), pic.samples.end());
    const bool rgb = pic.channels == 3;
    tjhandle enc = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(enc, px.data(), pic.width, 0, pic.height, rgb ? TJPF_RGB : TJPF_GRAY, &buf, &size,
                               rgb ? TJSAMP_444 : TJSAMP_GRAY, 90, 0);
    tjDestroy(enc);
    if (rc != 0) return ::testing::AssertionFailure() << "tjCompress2 failed";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(buf), static_cast<long>(size));
    *decoded = pic;
    std::vector<uint8_t> out(px.size());
    tjhandle dec = tjInitDecompress();
    const int drc = tjDecompress2(dec, buf, size, out.data(), pic.width, 0, pic.height, rgb ? TJPF_RGB : TJPF_GRAY, 0);
    tjDestroy(dec);
    tjFree(buf);
    if (drc != 0) return ::testing::AssertionFailure() << "tjDecompress2 failed";
    decoded->samples.assign(out.begin(), out.end());
    return ::testing::AssertionSuccess();
}
#endif

// JPEG files are read through libjpeg-turbo: grey ones as type 0, colour ones as three planes R, G, B.
TEST_F(PublishE2E, JpegPicturesAreServedAsTheyDecode) {
    ASSERT_TRUE(srv_.start({"0"}));
#ifdef TESKIMGNET_HAVE_JPEG
    for (int channels : {1, 3}) {
        SCOPED_TRACE(channels == 1 ? "grey" : "rgb");
        Picture decoded;
        const std::string file = dir_ + (channels == 1 ? "/grey.jpg" : "/rgb.jpeg");
        ASSERT_TRUE(jpeg_file(file, make_picture(24, 16, channels), &decoded));
        const std::string name = shm_name("jpeg");
        std::string line;
        ChildProcess* pub = nullptr;
        ASSERT_TRUE(start_publish({"--name", name, file}, &line, &pub));
        EXPECT_EQ(line, "published " + name + " 24x16 type " + (channels == 1 ? "0" : "2"));
        Reply r;
        const ImgNetRequest whole{0, 0, 24, 16, 1, 1};
        ASSERT_TRUE(e2e::fetch_once(whole, &r));
        EXPECT_EQ(r.payload, expected_planes(decoded, whole));
        expect_clean_stop(pub, SIGTERM, name);
    }
#else
    const std::string file = dir_ + "/x.jpg";
    std::ofstream(file, std::ios::binary) << "\xFF\xD8\xFF\xE0 not really";
    const std::string name = shm_name("jpeg");
    const ProcessResult r = e2e::run_program({kPublish, "--name", name, file}, Ms(5000));
    EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
    EXPECT_NE(r.err.find("this build has no JPEG support"), std::string::npos) << r.err;
    EXPECT_FALSE(e2e::shm_object_exists(name));
#endif
}

// With --wait, publish started before the server makes and draws its image, waits, and is served
// once the server is up; bounded, it gives up with nothing left behind.
TEST_F(PublishE2E, WaitHoldsTheImageUntilAServerAppears) {
    const std::string name = shm_name("wait");
    ChildProcess pub;
    ASSERT_TRUE(pub.start({kPublish, "--name", name, "--wait", "30", "--pattern", "64x12", "--fps", "50"}));
    // Waiting once it says so; the server must not come before that.
    const std::string waiting = "teskimgnet-publish: waiting for a server (no server running: there is no control FIFO " +
                                std::string(e2e::kFifoPath) + ")\n";
    const auto deadline = std::chrono::steady_clock::now() + Ms(5000);
    while (pub.err_so_far() != waiting && pub.running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(Ms(5));
    ASSERT_TRUE(pub.running()) << pub.wait(Ms(100)).err;
    ASSERT_EQ(pub.err_so_far(), waiting);
    ASSERT_TRUE(e2e::shm_object_exists(name)) << "no image made while waiting";
    EXPECT_EQ(pub.out_so_far(), "");

    ASSERT_TRUE(srv_.start({"0"}));
    const auto served = std::chrono::steady_clock::now() + Ms(5000);
    while (pub.out_so_far().find('\n') == std::string::npos && std::chrono::steady_clock::now() < served)
        std::this_thread::sleep_for(Ms(5));
    EXPECT_EQ(pub.out_so_far(), "published " + name + " 64x12 type 0\n");
    Reply r;
    ASSERT_TRUE(e2e::fetch_once({0, 0, 64, 12, 1, 1}, &r));
    EXPECT_EQ(r.hdr.dx, 64) << e2e::describe(r.hdr);  // the image, not the unclipped placeholder
    EXPECT_EQ(r.hdr.bytes, 28 + 64 * 12);

    ASSERT_TRUE(pub.send_signal(SIGTERM));
    const ProcessResult end = pub.wait(Ms(5000));
    EXPECT_TRUE(end.exited && end.exit_code == 0) << end.describe();
    EXPECT_EQ(end.err, waiting);
    EXPECT_FALSE(e2e::shm_object_exists(name));
}

TEST_F(PublishE2E, WaitGivesUpAfterItsBoundAndLeavesNoObject) {
    const std::string name = shm_name("waitbound");
    const auto t0 = std::chrono::steady_clock::now();
    const ProcessResult r = e2e::run_program({kPublish, "--name", name, "--wait=1", "--pattern", "8x8"}, Ms(10000));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, Ms(1000));
    EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
    EXPECT_NE(r.err.find("waiting for a server"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no server appeared within 1 s"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(e2e::shm_object_exists(name));
}

TEST_F(PublishE2E, SixteenBitGreyIsAnnouncedAsTypeNineWithNativeSamples) {
    Picture pic;
    pic.width = 5;
    pic.height = 3;
    pic.depth = 16;
    for (int i = 0; i < 15; ++i) pic.samples.push_back(static_cast<uint16_t>(0x0102 * (i + 1) + 0x8000));
    const std::string file = write_picture("deep.pgm", pic);
    ASSERT_TRUE(srv_.start({"0"}));
    const std::string name = shm_name("deep");
    std::string line;
    ChildProcess* pub = nullptr;
    ASSERT_TRUE(start_publish({"--name", name, file}, &line, &pub));
    EXPECT_EQ(line, "published " + name + " 5x3 type 9");

    // One plane of 16-bit samples in this host's byte order, rows 5 samples apart.
    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(e2e::shm_object_size(name), 30);
    void* m = mmap(nullptr, 30, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(m, MAP_FAILED);
    std::vector<uint16_t> held(15);
    std::memcpy(held.data(), m, 30);
    munmap(m, 30);
    EXPECT_EQ(held, pic.samples);

    Reply r;
    ASSERT_TRUE(e2e::fetch_once({0, 0, 5, 3, 1, 1}, &r));
    EXPECT_EQ(r.hdr.bytes, 28 + 2 * 15) << e2e::describe(r.hdr);
    EXPECT_EQ(r.hdr.dy, 3);
    // Every sample whole, low byte first, as this little-endian host holds it.
    std::vector<U8> want;
    for (uint16_t v : pic.samples) {
        want.push_back(static_cast<U8>(v & 0xFF));
        want.push_back(static_cast<U8>(v >> 8));
    }
    EXPECT_EQ(r.payload, want);

    expect_clean_stop(pub, SIGINT, name);
}

struct PatternCase {
    std::vector<std::string> typeArgs;
    U32 type;
    int planes;
};

class PublishPatternE2E : public PublishE2E, public ::testing::WithParamInterface<PatternCase> {};

TEST_P(PublishPatternE2E, PatternKeepsChangingUntilPublishIsTerminated) {
    const PatternCase c = GetParam();
    ASSERT_TRUE(srv_.start({"0"}));
    const std::string name = shm_name("pattern");
    std::vector<std::string> args{"--name", name, "--pattern", "64x12", "--fps", "50"};
    args.insert(args.end(), c.typeArgs.begin(), c.typeArgs.end());
    std::string line;
    ChildProcess* pub = nullptr;
    ASSERT_TRUE(start_publish(args, &line, &pub));
    EXPECT_EQ(line, "published " + name + " 64x12 type " + std::to_string(c.type));

    {
        Client cl;
        ASSERT_TRUE(cl.connect());
        Reply first;
        ASSERT_TRUE(cl.request({0, 0, 64, 12, 1, 1}, &first));
        EXPECT_EQ(first.hdr.dy, 12 * c.planes) << e2e::describe(first.hdr);
        ASSERT_EQ(first.payload.size(), static_cast<size_t>(64 * 12 * c.planes));
        // The planes carry different gradients, so a viewer sees colour and not grey.
        if (c.planes == 3) {
            EXPECT_NE(std::vector<U8>(first.payload.begin(), first.payload.begin() + 768),
                      std::vector<U8>(first.payload.begin() + 768, first.payload.begin() + 1536));
        }
        EXPECT_TRUE(expect_redrawn(cl, {0, 0, 64, 12, 1, 1}, first.payload));
    }

    expect_clean_stop(pub, SIGTERM, name);
    expect_placeholder(64, 12);
}

INSTANTIATE_TEST_SUITE_P(Types, PublishPatternE2E,
                         ::testing::Values(PatternCase{{}, 0, 1}, PatternCase{{"--type", "8"}, 8, 2},
                                           PatternCase{{"--type", "2"}, 2, 3}),
                         [](const auto& info) { return "Type" + std::to_string(info.param.type); });

// A closed terminal (SIGHUP) and SIGQUIT withdraw the image like SIGINT and SIGTERM do.
TEST_F(PublishE2E, HangupAndQuitWithdrawTheImageToo) {
    const std::string grey = write_picture("grey.pgm", make_picture(4, 3, 1));
    ASSERT_TRUE(srv_.start({"0"}));
    for (int sig : {SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string name = shm_name("stop");
        std::string line;
        ChildProcess* pub = nullptr;
        ASSERT_TRUE(start_publish({"--name", name, grey}, &line, &pub));
        ASSERT_TRUE(e2e::shm_object_exists(name));
        expect_clean_stop(pub, sig, name);
    }
}

// Below one frame a second the period is longer than a second: whole seconds and nanoseconds both count.
TEST_F(PublishE2E, PatternBelowOneFramePerSecondIsRedrawnAndStopsAtOnce) {
    ASSERT_TRUE(srv_.start({"0"}));
    const std::string name = shm_name("slow");
    std::string line;
    ChildProcess* pub = nullptr;
    ASSERT_TRUE(start_publish({"--name", name, "--pattern", "64x4", "--fps", "0.9"}, &line, &pub));
    {
        Client cl;
        ASSERT_TRUE(cl.connect());
        Reply first;
        ASSERT_TRUE(cl.request({0, 0, 64, 4, 1, 1}, &first));
        EXPECT_TRUE(expect_redrawn(cl, {0, 0, 64, 4, 1, 1}, first.payload));
    }
    // Mid-way through the next 1.1 s wait.
    expect_clean_stop(pub, SIGTERM, name);
}

TEST_F(PublishE2E, WithoutAServerPublishFailsAndLeavesNoObject) {
    const std::string grey = write_picture("grey.pgm", make_picture(4, 3, 1));
    const std::vector<std::vector<std::string>> inputs{{grey}, {"--pattern", "8x8"}};

    // First with no FIFO at all, then with a FIFO nobody reads (a server that was killed): the
    // object is made only in the second case and must be withdrawn again. publish knows only the real
    // control path, so the stale FIFO has to be staged there; SetUp made sure the path was free.
    StaleFifo fifo;
    for (bool staleFifo : {false, true}) {
        if (staleFifo) {
            ASSERT_TRUE(fifo.make());
        }
        for (const auto& in : inputs) {
            SCOPED_TRACE(std::string(staleFifo ? "stale FIFO, " : "no FIFO, ") + in.back());
            const std::string name = shm_name("noserver");
            std::vector<std::string> argv{kPublish, "--name", name};
            argv.insert(argv.end(), in.begin(), in.end());
            const ProcessResult r = e2e::run_program(argv, Ms(5000));
            ASSERT_TRUE(r.ended);
            EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
            EXPECT_NE(r.err.find("no server running"), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_FALSE(e2e::shm_object_exists(name));
        }
    }
}

TEST_F(PublishE2E, UnreadablePicturesFailWithStatusOneAndNameTheFile) {
    ASSERT_TRUE(srv_.start({"0"}));
    const std::string garbage = dir_ + "/garbage.png";
    std::ofstream(garbage) << "not a picture";
    for (const std::string& file : {dir_ + "/missing.png", garbage}) {
        SCOPED_TRACE(file);
        const std::string name = shm_name("unreadable");
        const ProcessResult r = e2e::run_program({kPublish, "--name", name, file}, Ms(5000));
        ASSERT_TRUE(r.ended);
        EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
        EXPECT_NE(r.err.find(file), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(e2e::shm_object_exists(name));
    }
}

}  // namespace
