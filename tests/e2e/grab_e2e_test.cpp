// teskimgnet-grab against the real server, with pictures handed over by teskimgnet-publish or by the
// harness's producer child. The files grab writes are decoded by tool_fixtures.h on their own, not with
// the tools' reader.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#ifdef TESKIMGNET_HAVE_PNG
#include <png.h>
#endif

#include "client.h"
#include "harness.h"
#include "imagefile.h"
#include "test_emulator.h"
#include "tool_fixtures.h"

namespace {

using e2e::Decoded;
using e2e::Ms;
using e2e::Publisher;
using e2e::TempDir;
using e2e::at;
using e2e::decode;
using e2e::decodes_to;
using e2e::file_bytes;
using e2e::grab;
using e2e::grey_picture;
using e2e::rgb_picture;

// A grab of the placeholder: the file is written, the message says so, the status is 3.
#define EXPECT_GRAB_PLACEHOLDER(r)                                                                     \
    do {                                                                                               \
        EXPECT_TRUE((r).exited && (r).exit_code == 3) << (r).describe() << ": " << (r).err;            \
        EXPECT_NE((r).err.find("no image published: the placeholder picture was served"), std::string::npos) \
            << (r).err;                                                                                \
    } while (0)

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

    for (const char* out : {"out.pgm", "out.png"}) {
        if (image_format_from_path(out) == ImageFormat::Png && !image_png_supported())
            GTEST_SKIP() << "built without libpng: the .png case";
        const e2e::ProcessResult bad = grab({"-o", dir_.file(out)});
        EXPECT_TRUE(bad.exited && bad.exit_code == 2) << bad.describe();
        EXPECT_NE(bad.err.find("32-bit samples can only be written to a .raw file"), std::string::npos) << bad.err;
        EXPECT_FALSE(std::filesystem::exists(dir_.file(out)));
        EXPECT_TRUE(srv_.running());
    }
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

TEST_F(GrabE2e, LayoutByHandThatTheRepliesCannotFitIsBadUsageNotAChangeOfTheImage) {
    // 8-bit samples read as 16-bit ones: the reply holds half the bytes that layout needs.
    ASSERT_NO_FATAL_FAILURE(publish("in.pgm", grey_picture(30, 60, 8), "0"));
    for (const std::vector<std::string>& layout :
         {std::vector<std::string>{"--planes", "1", "--bpp", "16"}, std::vector<std::string>{"--type", "gray16"}}) {
        SCOPED_TRACE(layout[0]);
        std::vector<std::string> args = layout;
        args.insert(args.end(), {"-o", dir_.file("out.raw")});
        const e2e::ProcessResult r = grab(args);
        EXPECT_TRUE(r.exited && r.exit_code == 2) << r.describe() << ": " << r.err;
        EXPECT_NE(r.err.find("the replies do not fit 1 plane of 16-bit samples: the server serves 30 x 60, 1 plane"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("changed"), std::string::npos) << r.err;
    }
    unpublish();
}

// The whole 640 x 480 placeholder of a frame, every pixel.
void expect_placeholder_frame(const Decoded& d, int frame) {
    ASSERT_EQ(d.width, 640);
    ASSERT_EQ(d.height, 480);
    ASSERT_EQ(d.channels, 1);
    ASSERT_EQ(d.depth, 8);
    const std::vector<U8> want = e2e::placeholder_oracle(640, 480, static_cast<U32>(frame));
    int wrong = 0;
    for (size_t i = 0; i < want.size(); ++i) wrong += d.samples[i] != want[i];
    EXPECT_EQ(wrong, 0) << "pixels off the placeholder picture of frame " << frame;
}

// The probes that settle on the placeholder take its first frames.
constexpr int kFirstGrabbedFrame = kClientSettlePlaceholder;

TEST_F(GrabE2e, NoProducerGivesThePlaceholderPictureAndSaysSo) {
    REQUIRE_PNG();
    const e2e::ProcessResult r = grab({"-o", dir_.file("ph.png")});
    EXPECT_GRAB_PLACEHOLDER(r);
    Decoded d;
    ASSERT_TRUE(decode(dir_.file("ph.png"), &d));
    expect_placeholder_frame(d, kFirstGrabbedFrame);

    const e2e::ProcessResult small = grab({"-w", "0,0,64,48", "-s", "2,2", "-o", dir_.file("small.pgm")});
    EXPECT_GRAB_PLACEHOLDER(small);
    ASSERT_TRUE(decode(dir_.file("small.pgm"), &d));
    EXPECT_EQ(d.width, 32);
    EXPECT_EQ(d.height, 24);
}

TEST_F(GrabE2e, CountWritesANumberedSeriesOrKeepsTheLast) {
    REQUIRE_PNG();
    const e2e::ProcessResult r = grab({"-n", "4", "--stats", "-o", dir_.file("frame-%02d.png")});
    EXPECT_GRAB_PLACEHOLDER(r);
    EXPECT_NE(r.err.find("4 replies in"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("replies/s"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("MB/s"), std::string::npos) << r.err;
    for (int i = 0; i < 4; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "frame-%02d.png", i);
        SCOPED_TRACE(name);
        Decoded d;
        ASSERT_TRUE(decode(dir_.file(name), &d));
        expect_placeholder_frame(d, kFirstGrabbedFrame + i);  // one reply each, in order, after the probes
    }
    EXPECT_FALSE(std::filesystem::exists(dir_.file("frame-04.png")));

    const e2e::ProcessResult last = grab({"-n", "3", "-o", dir_.file("last.png")});
    EXPECT_GRAB_PLACEHOLDER(last);
    EXPECT_EQ(last.err, "teskimgnet-grab: no image published: the placeholder picture was served\n");
    Decoded d;
    ASSERT_TRUE(decode(dir_.file("last.png"), &d));
    expect_placeholder_frame(d, kFirstGrabbedFrame + 2);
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
        EXPECT_GRAB_PLACEHOLDER(r);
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
        // The server would serve the last column: never the window meant.
        {{"-w", "700,0,10,10"}, 2, "lies outside the 100 x 80 image"},
        {{"-w", "0,80,10,10"}, 2, "lies outside the 100 x 80 image"},
        // A layout given by hand still takes the size from the probe, so the clip is predicted the same.
        {{"--planes", "1", "--bpp", "8", "-w", "100,0,10,10"}, 2, "lies outside the 100 x 80 image"},
        {{"--type", "gray8", "-w", "150,0,10,10"}, 2, "lies outside the 100 x 80 image"},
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

// Waits until the server blocks receiving a request: it has made its check of the producer for that
// request, and the next check comes only after its reply.
// Under an emulator /proc shows the host's system call numbers, not this build's: there the kernel
// function the process waits in (wchan) tells a blocking receive on a socket.
bool waiting_call(const std::string& call) {
    for (const long nr : {long{SYS_recvfrom}, long{SYS_read}, long{SYS_ppoll},
#ifdef SYS_poll
                          long{SYS_poll},
#endif
         })
        if (call == std::to_string(nr)) return true;
    return false;
}

::testing::AssertionResult wait_until_receiving(pid_t pid, Ms timeout) {
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    const std::string wchanPath = "/proc/" + std::to_string(pid) + "/wchan";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string call, wchan;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(path);
        if (!(in >> call)) return ::testing::AssertionFailure() << "cannot read " << path;
        // It waits for the request in a poll of the client's socket, then receives it.
        if (!TESKIMGNET_TEST_EMULATED && waiting_call(call)) return ::testing::AssertionSuccess();
        std::ifstream w(wchanPath);
        if (TESKIMGNET_TEST_EMULATED && w >> wchan &&
            (wchan == "wait_woken" || wchan.starts_with("poll_schedule_timeout") || wchan.starts_with("do_sys_poll")))
            return ::testing::AssertionSuccess();
        std::this_thread::sleep_for(Ms(1));
    }
    return ::testing::AssertionFailure() << "the server did not wait for a request; last in system call " << call;
}

// A TCP relay between one client and the server that hands each 24-byte request to a hook before it
// passes it on, so a test can act at an exact point of a client's conversation.
class RequestRelay {
public:
    using Hook = std::function<void(int index)>;
    explicit RequestRelay(Hook hook) : hook_(std::move(hook)) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 1) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~RequestRelay() {
        if (listen_ >= 0) shutdown(listen_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) close(listen_);
    }
    int port() const { return port_; }
    int requests() const { return requests_; }

private:
    void run() {
        const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(e2e::kPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) relay(c, s);
        if (s >= 0) close(s);
        close(c);
    }
    void relay(int c, int s) {
        std::vector<char> pending;
        char buf[65536];
        for (;;) {
            pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
            if (poll(p, 2, 30000) <= 0) return;
            if (p[0].revents != 0) {
                const ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) return;
                pending.insert(pending.end(), buf, buf + n);
                while (pending.size() >= kImgNetRequestSize) {
                    hook_(requests_++);
                    if (send(s, pending.data(), kImgNetRequestSize, MSG_NOSIGNAL) < 0) return;
                    pending.erase(pending.begin(), pending.begin() + kImgNetRequestSize);
                }
            }
            if (p[1].revents != 0) {
                const ssize_t n = recv(s, buf, sizeof buf, 0);
                if (n <= 0 || send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
            }
        }
    }

    Hook hook_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<int> requests_{0};
    std::thread thread_;
};

TEST_F(GrabE2e, GrabsAgainWhenTheProducerLeftBetweenTheProbeAndTheReply) {
    // Within a one-plane 8-bit image, the placeholder's reply has the image's header and length: the
    // reply alone cannot show that the producer left, the probe after it does, and grab starts over.
    e2e::ProducerChild prod;
    ASSERT_TRUE(prod.start(e2e::image_setup(0, 100, 80, 100)));
    std::atomic<bool> left{false};
    RequestRelay relay([&](int index) {
        // The settling probes are answered; the producer leaves before the window is asked for.
        if (index == kClientSettleAttached) left = wait_until_receiving(srv_.pid(), Ms(5000)) && prod.exit();
    });
    ASSERT_NE(relay.port(), 0);
    const e2e::ProcessResult r = grab({"-p", std::to_string(relay.port()), "-o", dir_.file("x.pgm")});
    EXPECT_TRUE(left);
    EXPECT_GRAB_PLACEHOLDER(r);
    // The probes, the request and the probe after it, then a whole grab of the placeholder.
    EXPECT_GE(relay.requests(), kClientSettleAttached + 2 + kClientSettlePlaceholder + 2);
    Decoded d;
    ASSERT_TRUE(decode(dir_.file("x.pgm"), &d));
    EXPECT_EQ(d.width, 640) << "the file holds the window of the image that was gone";
    EXPECT_EQ(d.height, 480);
}

TEST_F(GrabE2e, ReportsAServerThatEndsInsteadOfReplying) {
    // A record of the unlisted type 12 for an existing object: the server fails on it at the FIFO
    // poll it makes when grab connects, before it reads the probe.
    e2e::ProducerChild prod;
    e2e::ProducerSpec setup = e2e::image_setup(0, 100, 80, 100);
    setup.editRecord = [](TeskImgNetCtl& ctl) { ctl.img.type = 12; };
    ASSERT_TRUE(prod.start(setup));
    const e2e::ProcessResult r = grab({"-o", dir_.file("x.raw")});
    EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
    EXPECT_NE(r.err.find("closed the connection without a reply"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir_.file("x.raw")));
    const e2e::ProcessResult s = srv_.wait_exit();
    EXPECT_TRUE(s.exited && s.exit_code == 253) << s.describe();
    EXPECT_NE(s.out.find("Server Loop returned with Error -3055!"), std::string::npos) << s.out;
}

// The pattern's stamp read back: frame numbers that never go back, a lag of the pattern's frame
// period or so, for grey, two-plane, RGB and 16-bit images alike.
TEST_F(GrabE2e, StampGivesTheFrameNumberAndLagOfThePattern) {
    for (const char* type : {"gray8", "planes2", "rgb", "gray16"}) {
        SCOPED_TRACE(type);
        Publisher pub;
        ASSERT_TRUE(pub.start("200x60", {"--fps", "100", "--type", type, "--pattern"}, "stamp"));
        // One line per reply; "no stamp" for a frame caught while it was drawn (its check fails).
        auto stamps = [](const std::string& out, std::vector<long>* frames, std::vector<long>* lags) {
            size_t lines = 0;
            for (size_t at = 0; at < out.size(); ++lines) {
                const size_t nl = out.find('\n', at);
                const std::string line = out.substr(at, nl - at);
                long frame = -1, lag = 0;
                if (std::sscanf(line.c_str(), "frame %ld lag %ld ms", &frame, &lag) == 2) {
                    frames->push_back(frame);
                    lags->push_back(lag);
                } else {
                    EXPECT_EQ(line, "no stamp");
                }
                at = nl + 1;
            }
            return lines;
        };
        const e2e::ProcessResult r = grab({"--stamp", "-n", "20"});
        EXPECT_GRAB_OK(r);
        std::vector<long> frames, lags;
        EXPECT_EQ(stamps(r.out, &frames, &lags), 20u) << r.out;
        ASSERT_GE(frames.size(), 10u) << r.out;
        EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end())) << r.out;
        for (long lag : lags) EXPECT_TRUE(lag >= 0 && lag < 5000) << r.out;
        // The counter goes on from frame to frame.
        const auto deadline = std::chrono::steady_clock::now() + Ms(5000);
        std::vector<long> later;
        while ((later.empty() || later.back() <= frames.back()) && std::chrono::steady_clock::now() < deadline) {
            const e2e::ProcessResult again = grab({"--stamp"});
            if (stamps(again.out, &later, &lags) == 1 && again.out != "no stamp\n") {
                EXPECT_GRAB_OK(again);
            }
        }
        ASSERT_FALSE(later.empty());
        EXPECT_GT(later.back(), frames.back());
        // Steps up to the cell size (2 pixels here) still find every cell; larger ones or a window
        // beside the stamp do not, and say what the stamp needs.
        EXPECT_GRAB_OK(grab({"--stamp", "-s", "2,2", "-o", dir_.file("s.raw")}));
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--stamp", "-s", "3,3"}, std::vector<std::string>{"--stamp", "-w", "1,0,190,60"}}) {
            const e2e::ProcessResult bad = grab(args);
            EXPECT_TRUE(bad.exited && bad.exit_code == 1) << bad.describe();
            EXPECT_NE(bad.err.find("the window does not hold the stamp: it needs the 192 x 2 pixels at 0,0"),
                      std::string::npos)
                << bad.err;
        }
        const e2e::ProcessResult end = pub.stop();
        EXPECT_TRUE(end.exited && end.exit_code == 0) << end.describe();
    }
}

TEST_F(GrabE2e, StampOfAPictureWithoutOneFails) {
    ASSERT_NO_FATAL_FAILURE(publish("in.pgm", grey_picture(200, 60, 8), "0"));
    const e2e::ProcessResult r = grab({"--stamp"});
    EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
    EXPECT_EQ(r.out, "no stamp\n");
    EXPECT_NE(r.err.find("no reply held a readable stamp"), std::string::npos) << r.err;
    unpublish();
}

// A client served by the server keeps grab waiting: after 2 s grab says why, once, and is served
// as soon as the other client has gone.
TEST_F(GrabE2e, TellsOnceThatTheServerIsBusyAndWaitsForIt) {
    e2e::Client other;
    ASSERT_TRUE(other.connect());
    e2e::Reply reply;
    ASSERT_TRUE(other.request({0, 0, 4, 4, 1, 1}, &reply));  // the server is with this client now

    const std::string errFile = dir_.file("grab.err");
    e2e::ChildProcess g;
    ASSERT_TRUE(g.start({TESKIMGNET_GRAB_BIN, "-H", "127.0.0.1", "-w", "0,0,8,8", "-p2002", "-o", dir_.file("x.pgm")}, {},
                        [&errFile] {
                            const int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                            if (fd >= 0) dup2(fd, STDERR_FILENO);
                        }));
    // The notice names this very command through a hub: -H and -p give way to the hub's port.
    const std::string notice =
        "teskimgnet-grab: 127.0.0.1:2002 has not answered in 2 s: the server is probably serving another "
        "client (it serves one at a time); still waiting. teskimgnet-hub lets several clients share it "
        "(browsers too, in place of teskimgnet-web): with 'teskimgnet-hub --server 127.0.0.1:2002' running, "
        "this is: teskimgnet-grab -p 2003 -w 0,0,8,8 -o " + dir_.file("x.pgm") + "\n";
    const auto deadline = std::chrono::steady_clock::now() + Ms(10000);
    while (file_bytes(errFile).empty() && g.running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(Ms(20));
    const std::vector<uint8_t> told = file_bytes(errFile);
    EXPECT_EQ(std::string(told.begin(), told.end()), notice);
    EXPECT_TRUE(g.running()) << "grab gave up instead of waiting";
    other.close();
    const e2e::ProcessResult r = g.wait(Ms(10000));
    EXPECT_TRUE(r.exited && r.exit_code == 3) << r.describe();  // served: the placeholder
    const std::vector<uint8_t> all = file_bytes(errFile);
    EXPECT_EQ(std::string(all.begin(), all.end()),
              notice + "teskimgnet-grab: no image published: the placeholder picture was served\n");
}

TEST(GrabE2eNoServer, ReportsTheRefusedConnection) {
    ASSERT_TRUE(e2e::preconditions_ok());
    TempDir dir;
    // A .pgm file: the refusal comes after the connection is tried, with or without PNG support.
    const e2e::ProcessResult r = grab({"-o", dir.file("x.pgm")});
    EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
    EXPECT_NE(r.err.find("cannot connect to 127.0.0.1:2002"), std::string::npos) << r.err;
}

}  // namespace
