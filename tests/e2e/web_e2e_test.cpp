// teskimgnet-web against the real server and real teskimgnet-publish, over real HTTP: snapshots, the
// MJPEG stream, several browsers at once, refused queries, and the upstream connection's life.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "core/wire.h"
#include "harness.h"
#include "imagefile.h"
#include "tool_fixtures.h"

namespace {

using e2e::Ms;
using Clock = std::chrono::steady_clock;

// teskimgnet-web on a port of its own choosing, read from its first line.
class WebProcess {
public:
    ~WebProcess() { stop(); }

    // A short linger by default, so that grab soon gets its turn after a snapshot.
    ::testing::AssertionResult start(const std::vector<std::string>& args = {"--listen", "127.0.0.1:0", "--linger",
                                                                            "200"}) {
        std::vector<std::string> argv{TESKIMGNET_WEB_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        if (auto st = proc_.start(argv); !st) return st;
        const auto deadline = Clock::now() + Ms(5000);
        const std::string mark = "http://127.0.0.1:";
        while (proc_.out_so_far().find('\n') == std::string::npos) {
            if (!proc_.running() || Clock::now() > deadline) {
                const e2e::ProcessResult r = proc_.kill_and_reap();
                return ::testing::AssertionFailure() << "web did not get ready (" << r.describe() << "): " << r.err;
            }
            std::this_thread::sleep_for(Ms(10));
        }
        const std::string& line = proc_.out_so_far();
        const size_t at = line.find(mark);
        if (at == std::string::npos) return ::testing::AssertionFailure() << "unexpected first line: " << line;
        port_ = std::stoi(line.substr(at + mark.size()));
        return ::testing::AssertionSuccess();
    }

    e2e::ProcessResult stop(int sig = SIGTERM) {
        if (!proc_.running()) return result_;
        proc_.send_signal(sig);
        result_ = proc_.wait(Ms(10000));
        if (!result_.ended) result_ = proc_.kill_and_reap();
        return result_;
    }

    int port() const { return port_; }
    bool running() { return proc_.running(); }

private:
    e2e::ChildProcess proc_;
    e2e::ProcessResult result_;
    int port_ = 0;
};

struct Part {
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// Splits a multipart/x-mixed-replace body into parts as the bytes arrive: each part's headers up to
// the blank line, then Content-Length bytes.
class PartParser {
public:
    // Returns the parts completed by these bytes.
    std::vector<Part> feed(const char* data, size_t len) {
        buf_.append(data, len);
        std::vector<Part> out;
        for (;;) {
            const size_t end = buf_.find("\r\n\r\n");
            if (end == std::string::npos) break;
            Part p;
            size_t pos = 0;
            while (pos < end) {
                size_t nl = buf_.find("\r\n", pos);
                if (nl == std::string::npos || nl > end) nl = end;
                const std::string line = buf_.substr(pos, nl - pos);
                const size_t colon = line.find(':');
                if (colon != std::string::npos) {
                    std::string name = line.substr(0, colon);
                    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    p.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
                }
                pos = nl + 2;
            }
            const size_t len = std::stoul(p.headers.count("content-length") ? p.headers["content-length"] : "0");
            if (buf_.size() < end + 4 + len) break;
            p.body = buf_.substr(end + 4, len);
            buf_.erase(0, end + 4 + len);
            out.push_back(std::move(p));
        }
        return out;
    }

private:
    std::string buf_;
};

struct StreamResult {
    int status = 0;
    std::string contentType;
    std::string error;  // body of a refused request, or what went wrong
    std::vector<Part> parts;
};

// Reads `count` parts of a stream (or fewer, when `timeout` passes first).
StreamResult read_stream(int port, const std::string& path, size_t count, Ms timeout = Ms(10000)) {
    StreamResult r;
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(timeout).count() + 1);
    PartParser parser;
    const auto deadline = Clock::now() + timeout;
    auto res = cli.Get(
        path,
        [&](const httplib::Response& resp) {
            r.status = resp.status;
            r.contentType = resp.get_header_value("Content-Type");
            return true;
        },
        [&](const char* data, size_t len) {
            if (r.status != 200) {
                r.error.append(data, len);
                return true;
            }
            // One chunk may complete several parts: the ones beyond `count` are not asked for.
            for (Part& p : parser.feed(data, len))
                if (r.parts.size() < count) r.parts.push_back(std::move(p));
            return r.parts.size() < count && Clock::now() < deadline;
        });
    if (!res && r.parts.size() < count && r.status == 200) r.error = "stream ended: " + httplib::to_string(res.error());
    return r;
}

struct Jpeg {
    int width = 0, height = 0, channels = 0;
    std::vector<uint8_t> pixels;
};

::testing::AssertionResult jpeg_decode(const std::string& bytes, Jpeg* out) {
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, space = 0;
    const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
    if (tjDecompressHeader3(tj, src, bytes.size(), &w, &h, &sub, &space) != 0) {
        tjDestroy(tj);
        return ::testing::AssertionFailure() << "not a JPEG (" << bytes.size() << " bytes)";
    }
    out->width = w;
    out->height = h;
    out->channels = space == TJCS_GRAY ? 1 : 3;
    out->pixels.resize(static_cast<size_t>(w) * h * out->channels);
    const int rc = tjDecompress2(tj, src, bytes.size(), out->pixels.data(), w, 0, h,
                                 out->channels == 1 ? TJPF_GRAY : TJPF_RGB, 0);
    tjDestroy(tj);
    if (rc != 0) return ::testing::AssertionFailure() << "JPEG does not decode";
    return ::testing::AssertionSuccess();
}

// A JSON field of /status, as text (strings without their quotes).
std::string status_field(int port, const std::string& name) {
    httplib::Client cli("127.0.0.1", port);
    auto res = cli.Get("/status");
    if (!res || res->status != 200) return "<no status>";
    const std::string& b = res->body;
    const size_t at = b.find("\"" + name + "\":");
    if (at == std::string::npos) return "<no " + name + ">";
    size_t pos = at + name.size() + 3;
    if (b[pos] == '"') return b.substr(pos + 1, b.find('"', pos + 1) - pos - 1);
    return b.substr(pos, b.find_first_of(",}", pos) - pos);
}

// Waits until /status says `want` for `field`.
::testing::AssertionResult status_becomes(int port, const std::string& field, const std::string& want,
                                          Ms timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string got;
    while ((got = status_field(port, field)) != want) {
        if (Clock::now() > deadline)
            return ::testing::AssertionFailure() << field << " is " << got << ", not " << want << ", after "
                                                 << timeout.count() << " ms";
        std::this_thread::sleep_for(Ms(50));
    }
    return ::testing::AssertionSuccess();
}

class WebE2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(e2e::preconditions_ok());
        ASSERT_TRUE(dir_.ok());
        // A short pause, as a real server has: the stream's rate stays modest.
        ASSERT_TRUE(start_server());
        ASSERT_TRUE(web_.start());
    }
    void TearDown() override {
        const e2e::ProcessResult w = web_.stop();
        EXPECT_TRUE(w.exited && w.exit_code == 0) << "web: " << w.describe() << ": " << w.err;
        // Whatever the browsers asked, the image server must still serve.
        if (srv_->running()) {
            const e2e::ProcessResult r = srv_->stop(SIGTERM);
            EXPECT_EQ(r.term_signal, SIGTERM) << "server: " << r.describe() << ": " << r.out;
        } else {
            ADD_FAILURE() << "the image server ended: " << srv_->wait_exit(Ms(100)).out;
        }
        EXPECT_FALSE(e2e::fifo_exists());
    }

    // A new server process (the last one, if any, has ended).
    ::testing::AssertionResult start_server() {
        srv_ = std::make_unique<e2e::ServerProcess>();
        return srv_->start({"5"});
    }

    ::testing::AssertionResult publish(const Picture& pic, const std::string& file) {
        std::string err;
        if (!picture_write(dir_.file(file), pic, &err)) return ::testing::AssertionFailure() << err;
        pub_ = std::make_unique<e2e::Publisher>();
        return pub_->start(dir_.file(file), {}, "web");
    }
    ::testing::AssertionResult publish_pattern(const std::string& size) {
        pub_ = std::make_unique<e2e::Publisher>();
        return pub_->start(size, {"--fps", "50", "--pattern"}, "web");
    }

    httplib::Result get(const std::string& path) {
        httplib::Client cli("127.0.0.1", web_.port());
        cli.set_read_timeout(15);
        return cli.Get(path);
    }

    e2e::TempDir dir_;
    std::unique_ptr<e2e::ServerProcess> srv_;
    WebProcess web_;
    std::unique_ptr<e2e::Publisher> pub_;
};

// ---- the snapshot is what grab gets ----

struct SnapshotCase {
    const char* name;
    bool rgb;
    const char* query;             // of /snapshot.png
    std::vector<std::string> grab; // the same view in grab's words
    const char* window;            // X-Window the snapshot reports
};

class WebSnapshot : public WebE2e, public ::testing::WithParamInterface<SnapshotCase> {};

TEST_P(WebSnapshot, DecodesToTheSamePixelsAsGrabOfTheSameWindow) {
    if (!image_png_supported()) GTEST_SKIP() << "built without libpng";
    const SnapshotCase& c = GetParam();
    ASSERT_TRUE(publish(c.rgb ? e2e::rgb_picture(48, 40) : e2e::grey_picture(48, 40, 8), c.rgb ? "in.ppm" : "in.pgm"));

    auto res = get(std::string("/snapshot.png") + c.query);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(res->get_header_value("X-Window"), c.window);
    EXPECT_EQ(res->get_header_value("X-Image-Size"), "48x40");
    EXPECT_EQ(res->get_header_value("X-Image"), c.rgb ? "3 planes, 8-bit" : "1 plane, 8-bit");
    {
        std::ofstream(dir_.file("snap.png"), std::ios::binary) << res->body;
    }

    std::vector<std::string> args = c.grab;
    args.insert(args.end(), {"-o", dir_.file("grab.png")});
    const e2e::ProcessResult g = e2e::grab(args);
    ASSERT_TRUE(g.exited && g.exit_code == 0) << g.describe() << ": " << g.err;
    e2e::Decoded want;
    ASSERT_TRUE(e2e::decode(dir_.file("grab.png"), &want));
    EXPECT_EQ(want.channels, c.rgb ? 3 : 1);
    EXPECT_TRUE(e2e::decodes_to(dir_.file("snap.png"), want));
}

INSTANTIATE_TEST_SUITE_P(
    Views, WebSnapshot,
    ::testing::Values(SnapshotCase{"WholeRgbImage", true, "", {}, "0,0,48,40"},
                      SnapshotCase{"RgbWindowWithSteps", true, "?window=10,5,33,21&step=2,3",
                                   {"-w", "10,5,33,21", "-s", "2,3"}, "10,5,33,21"},
                      SnapshotCase{"GreyWindowAtStepOne", false, "?window=3,7,17,9", {"-w", "3,7,17,9"}, "3,7,17,9"},
                      SnapshotCase{"WindowCutAtTheImageEdge", true, "?window=40,30,100,100&step=2",
                                   {"-w", "40,30,100,100", "-s", "2,2"}, "40,30,8,10"}),
    [](const ::testing::TestParamInfo<SnapshotCase>& i) { return i.param.name; });

// ---- frame.bin is the server's own reply ----

struct FrameBinCase {
    const char* name;
    const char* query;  // of /frame.bin
    ImgNetRequest req;  // the same view as a request to the server
};

class WebFrameBin : public WebE2e, public ::testing::WithParamInterface<FrameBinCase> {};

TEST_P(WebFrameBin, IsTheServersOwnReplyByteForByte) {
    const FrameBinCase& c = GetParam();
    ASSERT_TRUE(publish(e2e::rgb_picture(48, 40), "in.ppm"));
    auto res = get(std::string("/frame.bin") + c.query);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(res->get_header_value("X-Image"), "3 planes, 8-bit");
    const std::string seq = res->get_header_value("X-Frame");
    ASSERT_FALSE(seq.empty());

    // Nobody watches that view any more: its frames are not held, and asking does not reconnect.
    // The hub keeps a frame URL's view 5 s for its cache, then the linger: more than the bridge's 5 s.
    ASSERT_TRUE(status_becomes(web_.port(), "upstream", "idle", Ms(10000)));
    std::string byNumber = std::string("/frame.bin") + (c.query[0] ? std::string(c.query) + "&" : "?") + "frame=" + seq;
    auto gone = get(byNumber);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 410) << gone->body;
    EXPECT_EQ(status_field(web_.port(), "attempts"), "1");

    // The server, asked directly for the same view, answers with exactly these bytes.
    ClientConnection conn;
    ASSERT_TRUE(conn.connect("127.0.0.1", kImgNetPort).ok());
    conn.set_io_timeout(5000);
    ClientReply reply;
    const ClientStatus st = conn.request(c.req, &reply);
    ASSERT_TRUE(st.ok()) << st.message;
    conn.end();
    std::array<U8, kImgNetReplyHeaderSize> head{};
    wire_encode_header(reply.hdr, head);
    std::string want(reinterpret_cast<const char*>(head.data()), head.size());
    want.append(reinterpret_cast<const char*>(reply.payload.data()), reply.payload.size());
    EXPECT_EQ(res->body.size(), want.size());
    EXPECT_TRUE(res->body == want) << "frame.bin differs from the server's reply";
}

INSTANTIATE_TEST_SUITE_P(
    Views, WebFrameBin,
    ::testing::Values(FrameBinCase{"WholeImage", "", {0, 0, 48, 40, 1, 1}},
                      FrameBinCase{"WindowWithSteps", "?window=10,5,33,21&step=2,3", {10, 5, 33, 21, 2, 3}},
                      FrameBinCase{"WindowCutAtTheImageEdge", "?window=40,30,100,100&step=2", {40, 30, 100, 100, 2, 2}}),
    [](const ::testing::TestParamInfo<FrameBinCase>& i) { return i.param.name; });

// ---- the stream ----

TEST_F(WebE2e, StreamDeliversSuccessiveJpegFramesOfTheMovingPattern) {
    ASSERT_TRUE(publish_pattern("160x120"));
    const StreamResult r = read_stream(web_.port(), "/stream.mjpg?step=2&quality=90", 40);
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.contentType, "multipart/x-mixed-replace; boundary=teskimgnetframe");
    ASSERT_EQ(r.parts.size(), 40u) << r.error;
    std::vector<Jpeg> frames(r.parts.size());
    long lastSeq = 0;
    for (size_t i = 0; i < r.parts.size(); ++i) {
        SCOPED_TRACE("part " + std::to_string(i));
        const Part& p = r.parts[i];
        EXPECT_EQ(p.headers.at("content-type"), "image/jpeg");
        EXPECT_EQ(p.headers.at("x-window"), "0,0,160,120");
        EXPECT_EQ(p.headers.at("x-step"), "2,2");
        // Never an older frame; the same one again only when no new frame came for a second (the
        // stream repeats its last part then, as a slow emulated producer can make it do).
        const long seq = std::stol(p.headers.at("x-frame"));
        EXPECT_GE(seq, lastSeq);
        if (i > 0 && seq == lastSeq) {
            EXPECT_EQ(p.body, r.parts[i - 1].body) << "a repeat of another picture";
        }
        lastSeq = seq;
        ASSERT_TRUE(jpeg_decode(p.body, &frames[i]));
        EXPECT_EQ(frames[i].width, 80);
        EXPECT_EQ(frames[i].height, 60);
    }
    // The pattern moves while the frames come: the last frame is not the first.
    EXPECT_GT(lastSeq, std::stol(r.parts.front().headers.at("x-frame")));
    EXPECT_NE(frames.front().pixels, frames.back().pixels);
}

TEST_F(WebE2e, StreamShowsThreePlanesAsColourAndTheWindowAskedFor) {
    Picture pic;  // left half pure red, right half pure blue
    pic.width = 64;
    pic.height = 32;
    pic.channels = 3;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x) pic.samples.insert(pic.samples.end(), {uint16_t(x < 32 ? 255 : 0), 0, uint16_t(x < 32 ? 0 : 255)});
    ASSERT_TRUE(publish(pic, "in.ppm"));
    const StreamResult r = read_stream(web_.port(), "/stream.mjpg?window=40,0,16,16", 1);
    ASSERT_GE(r.parts.size(), 1u) << r.status << " " << r.error;
    EXPECT_EQ(r.parts[0].headers.at("x-window"), "40,0,16,16");
    EXPECT_EQ(r.parts[0].headers.at("x-image"), "3 planes, 8-bit");
    Jpeg j;
    ASSERT_TRUE(jpeg_decode(r.parts[0].body, &j));
    ASSERT_EQ(j.channels, 3);
    ASSERT_EQ(j.width, 16);
    const uint8_t* mid = &j.pixels[(8 * 16 + 8) * 3];
    EXPECT_LT(mid[0], 30);
    EXPECT_GT(mid[2], 220);
}

// 16-bit samples: by default auto levels spread them from black to white; levels=full shows them by
// their top byte, as the 8-bit picture of the whole range.
TEST_F(WebE2e, StreamShowsSixteenBitSamplesWithAutoLevelsOrFullByTheirTopByte) {
    Picture pic;  // left half 0x12ff, right half 0xee01: the low bytes would show the halves the other way
    pic.width = 32;
    pic.height = 16;
    pic.channels = 1;
    pic.depth = 16;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x) pic.samples.push_back(x < 16 ? 0x12ff : 0xee01);
    ASSERT_TRUE(publish(pic, "in.pgm"));
    struct Case {
        const char* query;
        int left, right;
        const char* levels;
    };
    for (const Case& c : {Case{"", 0, 255, "4863,60929"}, Case{"&levels=full", 0x12, 0xee, "0,65535"}}) {
        const StreamResult r = read_stream(web_.port(), std::string("/stream.mjpg?quality=100") + c.query, 1);
        ASSERT_GE(r.parts.size(), 1u) << r.status << " " << r.error;
        EXPECT_EQ(r.parts[0].headers.at("x-image"), "1 plane, 16-bit");
        EXPECT_EQ(r.parts[0].headers.at("x-levels"), c.levels) << c.query;
        Jpeg j;
        ASSERT_TRUE(jpeg_decode(r.parts[0].body, &j));
        ASSERT_EQ(j.channels, 1);
        ASSERT_EQ(j.width, 32);
        EXPECT_NEAR(j.pixels[8 * 32 + 4], c.left, 3) << c.query;
        EXPECT_NEAR(j.pixels[8 * 32 + 28], c.right, 3) << c.query;
    }
}

TEST_F(WebE2e, TwoBrowsersAtOnceBothReceiveFramesOverOneUpstreamConnection) {
    ASSERT_TRUE(publish_pattern("160x120"));
    // A linger longer than the test: on a loaded machine one stream may get its 30 frames before the
    // other has begun, and with the fixture's 200 ms the connection would rightly end in between.
    WebProcess web;
    ASSERT_TRUE(web.start({"--listen", "127.0.0.1:0", "--linger", "60000"}));
    StreamResult a, b;
    std::thread ta([&] { a = read_stream(web.port(), "/stream.mjpg", 30); });
    std::thread tb([&] { b = read_stream(web.port(), "/stream.mjpg?window=20,10,40,30", 30); });
    ta.join();
    tb.join();
    EXPECT_EQ(a.parts.size(), 30u) << a.status << " " << a.error;
    EXPECT_EQ(b.parts.size(), 30u) << b.status << " " << b.error;
    if (!b.parts.empty()) {
        EXPECT_EQ(b.parts.back().headers.at("x-window"), "20,10,40,30");
    }
    EXPECT_EQ(status_field(web.port(), "connections"), "1");
    const e2e::ProcessResult w = web.stop();
    EXPECT_TRUE(w.exited && w.exit_code == 0) << "web: " << w.describe() << ": " << w.err;
}

TEST_F(WebE2e, StalledBrowserDoesNotHoldUpTheOthers) {
    ASSERT_TRUE(publish_pattern("320x240"));
    // A browser that asks for the stream and then reads nothing: its socket buffers fill and stay full.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(web_.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string req = "GET /stream.mjpg HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    std::this_thread::sleep_for(Ms(1000));

    const StreamResult r = read_stream(web_.port(), "/stream.mjpg", 50, Ms(5000));
    EXPECT_EQ(r.parts.size(), 50u) << r.status << " " << r.error;
    close(fd);
}

// ---- refused queries ----

TEST_F(WebE2e, BadQueryValuesGetA400WithAClearMessageAndNothingElseHappens) {
    ASSERT_TRUE(publish(e2e::grey_picture(64, 48, 8), "in.pgm"));
    struct Case {
        const char* path;
        const char* message;
    };
    const Case cases[] = {
        {"/stream.mjpg?window=abc", "bad window 'abc'"},
        {"/stream.mjpg?window=1,2,3", "bad window '1,2,3'"},
        {"/stream.mjpg?window=0,0,0,10", "W and H at least 1"},
        {"/stream.mjpg?window=-1,0,5,5", "bad window '-1,0,5,5'"},
        {"/stream.mjpg?window=0,0,99999999999,5", "bad window"},
        {"/stream.mjpg?window=0,%200,5,5", "bad window"},
        {"/stream.mjpg?step=0", "bad step '0'"},
        {"/stream.mjpg?step=1,2,3", "bad step '1,2,3'"},
        {"/stream.mjpg?quality=0", "bad quality '0'"},
        {"/stream.mjpg?quality=101", "bad quality '101'"},
        {"/stream.mjpg?quality=high", "bad quality 'high'"},
        {"/stream.mjpg?zoom=2", "unknown parameter 'zoom'"},
        {"/stream.mjpg?step=1&step=2", "'step' is given more than once"},
        {"/snapshot.png?quality=50", "unknown parameter 'quality'"},
        // Well-formed, but the image cannot serve them: the server would end itself on such a request.
        {"/stream.mjpg?window=64,0,8,8", "lies outside the 64 x 48 image"},
        // The server would serve a strip of the last row: refused by the one policy of every front end.
        {"/snapshot.png?window=10,100,8,8", "window 10,100,8,8 lies outside the 64 x 48 image"},
        {"/snapshot.png?window=0,47,64,1&step=2", "no whole step"},
        {"/snapshot.png?step=100", "no whole step"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto res = get(c.path);
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, 400);
        EXPECT_NE(res->body.find(c.message), std::string::npos) << res->body;
    }
    // Still serving, and the image server still there.
    auto res = get("/snapshot.png?window=0,0,8,8");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

// ---- the upstream connection ----

TEST_F(WebE2e, LetsTheServerGoSoonAfterTheLastBrowserLeaves) {
    ASSERT_TRUE(publish_pattern("64x48"));
    EXPECT_EQ(status_field(web_.port(), "upstream"), "idle");
    ASSERT_EQ(read_stream(web_.port(), "/stream.mjpg", 3).parts.size(), 3u);
    // The server serves one client at a time: grab gets its turn only once the bridge has let go.
    const auto t0 = Clock::now();
    const e2e::ProcessResult g = e2e::grab({"-w", "0,0,8,8", "-o", dir_.file("g.pgm")});
    EXPECT_TRUE(g.exited && g.exit_code == 0) << g.describe() << ": " << g.err;
    EXPECT_LT(Clock::now() - t0, Ms(6000));
    // The bridge ends its connection before it says so: grab may be through in between.
    EXPECT_TRUE(status_becomes(web_.port(), "upstream", "idle", Ms(2000)));
}

TEST_F(WebE2e, ServerThatGoesAwayIsReportedAndTheStreamResumesWhenItComesBack) {
    ASSERT_TRUE(publish_pattern("64x48"));
    std::mutex m;
    std::vector<long> seqs;  // X-Frame of every part, repeats included
    // The stream sends a part at least every second, so the reader soon sees that it is to stop.
    std::jthread reader([&](std::stop_token st) {
        httplib::Client cli("127.0.0.1", web_.port());
        cli.set_read_timeout(30);
        PartParser parser;
        cli.Get("/stream.mjpg", [&](const char* data, size_t len) {
            for (Part& p : parser.feed(data, len)) {
                std::lock_guard lk(m);
                seqs.push_back(std::stol(p.headers.at("x-frame")));
            }
            return !st.stop_requested();
        });
    });
    auto newest = [&] {
        std::lock_guard lk(m);
        return seqs.empty() ? 0L : seqs.back();
    };
    auto frames_after = [&](long seq, Ms timeout) {
        const auto deadline = Clock::now() + timeout;
        while (newest() <= seq && Clock::now() < deadline) std::this_thread::sleep_for(Ms(20));
        return newest() > seq;
    };
    ASSERT_TRUE(frames_after(0, Ms(5000)));

    pub_->stop();
    srv_->stop(SIGTERM);
    EXPECT_TRUE(status_becomes(web_.port(), "upstream", "down", Ms(5000)));
    EXPECT_NE(status_field(web_.port(), "message"), "");
    const long before = newest();
    // A few attempts in vain, each said on stderr no more than once.
    const int attempts = std::stoi(status_field(web_.port(), "attempts"));
    EXPECT_TRUE(status_becomes(web_.port(), "attempts", std::to_string(attempts + 2), Ms(5000)));

    ASSERT_TRUE(start_server());
    ASSERT_TRUE(publish_pattern("64x48"));
    EXPECT_TRUE(status_becomes(web_.port(), "upstream", "up", Ms(5000)));
    EXPECT_TRUE(frames_after(before, Ms(5000))) << "no new frame after the server came back";

    reader.request_stop();
    reader.join();
    const e2e::ProcessResult w = web_.stop();
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = w.err.find(what); at != std::string::npos; at = w.err.find(what, at + 1)) ++n;
        return n;
    };
    // Said once each: the hub's wording ("is away: REASON", the first failure's reason) replaces the
    // bridge's ("Connection refused" of the first failed connect).
    EXPECT_EQ(count("is away"), 1u) << w.err;
    EXPECT_EQ(count("is back"), 1u) << w.err;
}

// ---- the command line ----

TEST(WebE2eCommandLine, RefusesBadUsageAndServesNothing) {
    ASSERT_TRUE(e2e::preconditions_ok());
    struct Case {
        std::vector<std::string> args;
        const char* message_part;
    };
    const Case cases[] = {
        {{"--server", "127.0.0.1"}, "bad --server"},
        {{"--server", "127.0.0.1:0"}, "bad --server"},
        {{"--server", "127.0.0.1:65536"}, "bad --server"},
        {{"--server", ":2002"}, "bad --server"},
        {{"--listen", "127.0.0.1:x"}, "bad --listen"},
        {{"--listen", "[::1:80"}, "bad --listen"},
        {{"--linger", "-1"}, "bad --linger"},
        {{"--linger", "600001"}, "bad --linger"},
        {{"--linger", "2s"}, "bad --linger"},
        {{"--bogus"}, "--bogus"},
        {{"--server"}, "--server"},
        {{"extra"}, "unexpected argument: extra"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        std::vector<std::string> argv{TESKIMGNET_WEB_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const e2e::ProcessResult r = e2e::run_program(argv);
        EXPECT_TRUE(r.exited && r.exit_code == 2) << r.describe() << ": " << r.err;
        EXPECT_NE(r.err.find(c.message_part), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    const e2e::ProcessResult help = e2e::run_program({TESKIMGNET_WEB_BIN, "--help"});
    EXPECT_TRUE(help.exited && help.exit_code == 0) << help.describe();
    EXPECT_EQ(help.out.rfind("Usage: teskimgnet-web", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
}

TEST(WebE2eCommandLine, AnAddressInUseEndsWithStatusOne) {
    ASSERT_TRUE(e2e::preconditions_ok());
    WebProcess first;
    ASSERT_TRUE(first.start({"--listen", "127.0.0.1:0"}));
    const std::string taken = "127.0.0.1:" + std::to_string(first.port());
    const e2e::ProcessResult r = e2e::run_program({TESKIMGNET_WEB_BIN, "--listen", taken});
    EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
    EXPECT_NE(r.err.find("cannot listen on " + taken), std::string::npos) << r.err;
}

TEST(WebE2eCommandLine, EachStopSignalEndsItWithStatusZeroWhileAStreamRuns) {
    ASSERT_TRUE(e2e::preconditions_ok());
    e2e::ServerProcess srv;
    ASSERT_TRUE(srv.start({"5"}));
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        WebProcess web;
        ASSERT_TRUE(web.start({"--listen", "127.0.0.1:0", "--linger", "0"}));
        // A browser watching the placeholder until the stream ends with the bridge.
        std::atomic<size_t> parts{0};
        std::thread viewer([&] {
            httplib::Client cli("127.0.0.1", web.port());
            cli.set_read_timeout(20);
            PartParser parser;
            cli.Get("/stream.mjpg", [&](const char* data, size_t len) {
                parts += parser.feed(data, len).size();
                return true;
            });
        });
        const auto deadline = Clock::now() + Ms(5000);
        while (parts == 0 && Clock::now() < deadline) std::this_thread::sleep_for(Ms(10));
        EXPECT_GT(parts, 0u) << "no frame";
        const e2e::ProcessResult w = web.stop(sig);
        viewer.join();
        EXPECT_TRUE(w.exited && w.exit_code == 0) << w.describe() << ": " << w.err;
    }
    // The bridge ended its connection in order each time: the server still serves.
    EXPECT_TRUE(srv.running());
}

TEST(WebE2eCommandLine, AStopSignalBeforeItListensStillEndsItWithStatusZero) {
    ASSERT_TRUE(e2e::preconditions_ok());
    // Its stdout is a full FIFO: the address line holds it up after it has bound its port and
    // started its threads, but before it listens; the signal comes while it waits there.
    char dir[] = "/tmp/teskimgnet-e2e-web-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/out";
    ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
    const int reader = open(out.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    char fill[4096] = {};
    for (size_t n : {sizeof fill, size_t{1}})
        while (write(reader, fill, n) > 0) {
        }
    e2e::ChildProcess web;
    ASSERT_TRUE(web.start({TESKIMGNET_WEB_BIN, "--listen", "127.0.0.1:8080"}, {}, [&] {
        const int fd = open(out.c_str(), O_WRONLY);
        dup2(fd, 1);
        close(fd);
    }));
    // Bound (the port takes connections) means its stop signals are blocked and wait for it.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8080);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool bound = false;
    for (const auto deadline = Clock::now() + Ms(5000); !bound && Clock::now() < deadline;) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bound = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (!bound) std::this_thread::sleep_for(Ms(10));
    }
    EXPECT_TRUE(bound) << "teskimgnet-web did not bind its port";
    web.send_signal(SIGTERM);
    std::this_thread::sleep_for(Ms(300));  // time to take the signal before the line is written
    while (read(reader, fill, sizeof fill) > 0) {
    }
    const e2e::ProcessResult r = web.wait(Ms(10000));
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.describe() << ": " << r.err;
    close(reader);
    std::filesystem::remove_all(dir);
}

}  // namespace
