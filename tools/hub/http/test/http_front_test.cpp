// The HTTP front in-process over real sockets, fed by a stand-in core (fake_frames.h) whose frames
// the real hub_cut cuts: renderings shared between viewers, exact frames by number, every limit with
// its 4xx, slow requests timed out while others are answered, and slow viewers kept recent.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "fake_frames.h"
#include "hub_http.h"
#include "hub_http_client.h"
#include "levels.h"

namespace {

using hubtest::Ms;
using Clock = std::chrono::steady_clock;

std::string json_field(const std::string& json, const std::string& name) {
    const size_t at = json.find("\"" + name + "\":");
    if (at == std::string::npos) return "<none>";
    // Steps over the name, its two quotes and the colon: in {"frame":12} the match is at 1, so the
    // value begins at 1 + 5 + 3 = 9.
    size_t pos = at + name.size() + 3;
    if (json[pos] == '"') return json.substr(pos + 1, json.find('"', pos + 1) - pos - 1);
    return json.substr(pos, json.find_first_of(",}", pos) - pos);
}

// Reads only the JPEG header, so it proves the size and that the header parses, not that the
// picture decodes.
bool jpeg_size(const std::string& bytes, int* w, int* h) {
    tjhandle tj = tjInitDecompress();
    int sub = 0, space = 0;
    const int rc = tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), w, h,
                                       &sub, &space);
    tjDestroy(tj);
    return rc == 0;
}

// A fleet of two devices: "cam" with a 64 x 48 colour image, "dark" without producer.
class Front : public ::testing::Test {
protected:
    void SetUp() override { start({{"cam", true, 64, 48, 3, 8, true}, {"dark", false, 0, 0, 1, 8, true}}, 20); }

    // Also called from within tests to replace the default fleet; port_ then changes, and requests
    // made later reach the new front. The head timeout is cut to a second so that the deadline
    // test stays short.
    void start(std::vector<FakeDevice> devs, int periodMs, bool single = false) {
        // The front was given the frames by reference, so it has to be gone before the next line
        // replaces them.
        http_.reset();
        frames_ = std::make_unique<FakeFrames>(std::move(devs), periodMs);
        HubHttpConfig cfg;
        // Port 0 lets the system choose a free one, so tests running side by side do not collide.
        cfg.listen = "127.0.0.1:0";
        cfg.single = single;
        cfg.head_timeout_ms = 1000;
        std::string err;
        http_ = hub_http_start(*frames_, cfg, &err);
        ASSERT_TRUE(http_) << err;
        port_ = http_->port();
    }

    void TearDown() override {
        // Same order as in start(): the front ends while the frames it reads still exist.
        http_.reset();
        frames_.reset();
    }

    // Reads the device's own /status, not /devices.json. Each call is a request of its own, so two
    // fields read in a row may belong to different moments.
    std::string devices_field(const std::string& device, const std::string& name) {
        const std::string j = hubtest::get(port_, "/d/" + device + "/status").body;
        return json_field(j, name);
    }

    std::unique_ptr<FakeFrames> frames_;
    std::unique_ptr<HubHttp> http_;
    int port_ = 0;
};

TEST_F(Front, JpegSnapshotIsTheViewAtItsStepAndCachedByFrameNumber) {
    const hubtest::Response a = hubtest::get(port_, "/d/cam/snapshot.jpg?window=8,4,32,24&step=2&quality=70");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.header("content-type"), "image/jpeg");
    EXPECT_EQ(a.header("x-window"), "8,4,32,24");
    EXPECT_EQ(a.header("x-step"), "2,2");
    EXPECT_EQ(a.header("x-image-size"), "64x48");
    EXPECT_EQ(a.header("x-image"), "3 planes, 8-bit");
    EXPECT_EQ(a.header("cache-control"), "public, max-age=1");
    int w = 0, h = 0;
    ASSERT_TRUE(jpeg_size(a.body, &w, &h));
    // The window's 32 x 24 pixels at step 2 in both directions leave 16 x 12.
    EXPECT_EQ(w, 16);
    EXPECT_EQ(h, 12);
    const std::string etag = a.header("etag");
    ASSERT_NE(etag.find(a.header("x-frame")), std::string::npos) << etag;
    // The tag names the frame: asked again with it, the same frame is 304 and a later one is new.
    const hubtest::Response b =
        hubtest::get(port_, "/d/cam/snapshot.jpg?window=8,4,32,24&step=2&quality=70", "If-None-Match: " + etag + "\r\n");
    // A new frame comes about every 20 ms, so the second request may meet the same frame or a
    // later one. Either is correct, and each has its own expected answer.
    if (b.header("x-frame") == a.header("x-frame")) {
        EXPECT_EQ(b.status, 304);
        EXPECT_TRUE(b.body.empty());
    } else {
        EXPECT_EQ(b.status, 200);
        EXPECT_NE(b.header("etag"), etag);
    }
}

TEST_F(Front, FrameByNumberIsTheServersReplyAndGoneOnceNoLongerHeld) {
    const hubtest::Response newest = hubtest::get(port_, "/d/cam/frame.bin?window=3,5,20,10&step=3,2");
    ASSERT_EQ(newest.status, 200) << newest.body;
    const uint64_t seq = std::stoull(newest.header("x-frame"));
    // Holding the frame here keeps its samples alive for the cut below even after the fake has
    // dropped it from its history.
    HubFramePtr f = frames_->frame("cam", seq);
    ASSERT_TRUE(f);
    HubReplyBuffer buf;
    HubReplyPtr want;
    const char* why = "";
    // The expected bytes come from the real cutter with the same window and steps, so the body
    // must match header and samples alike.
    ASSERT_EQ(hub_cut(*f, ImgNetRequest{3, 5, 20, 10, 3, 2}, &buf, &want, &why), HubCut::Reply);
    EXPECT_EQ(newest.body, std::string(want->begin(), want->end()));
    // Now asked by number: frames have moved on since, yet the body must be the same bytes. This
    // has to happen while the fake still holds the frame.
    const hubtest::Response again =
        hubtest::get(port_, "/d/cam/frame.bin?frame=" + std::to_string(seq) + "&window=3,5,20,10&step=3,2");
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.body, newest.body);
    while (frames_->frame("cam", seq)) std::this_thread::sleep_for(Ms(20));
    // The fake has just let the frame go, so the front must say 410 for a number that did exist.
    const hubtest::Response gone =
        hubtest::get(port_, "/d/cam/frame.bin?frame=" + std::to_string(seq) + "&window=3,5,20,10&step=3,2");
    EXPECT_EQ(gone.status, 410) << gone.body;
}

// One row of the table: raw bytes to send and the status they must earn. The name becomes part of
// the test's name, so it must be unique and made of letters, digits or underscores.
struct Refusal {
    const char* name;
    std::string request;
    int status;
};
// Lets gtest print a failing row by its name instead of dumping the object's bytes.
std::ostream& operator<<(std::ostream& os, const Refusal& r) { return os << r.name; }

class FrontRefuses : public Front, public ::testing::WithParamInterface<Refusal> {};

TEST_P(FrontRefuses, WithItsStatusAndAClearReason) {
    const int fd = hubtest::connect_local(port_);
    ASSERT_GE(fd, 0);
    // Sent as raw bytes over a plain socket, since several rows are requests that a well-behaved
    // client would not form.
    hubtest::send_all(fd, GetParam().request);
    const hubtest::Response r = hubtest::read_response(fd, Ms(3000));
    close(fd);
    EXPECT_EQ(r.status, GetParam().status) << r.body;
    EXPECT_FALSE(r.body.empty());
    // Nothing else is held up.
    EXPECT_EQ(hubtest::get(port_, "/d/cam/status").status, 200);
}

// Ends without the blank line that closes a head, so that users can add header lines or, as the
// slow-head test does, finish it themselves.
const std::string kGet = "GET /d/cam/snapshot.jpg HTTP/1.1\r\nHost: localhost\r\n";

// Sizes are chosen against the limits. HugeBody announces 100 GiB but sends 10000 bytes, so the
// refusal must come from the header alone. HugePlaceholderView asks for 8192 x 8192 = 67108864
// samples where 16777216 are allowed, on a device that has no image. ViewBeginningOutside starts
// at column 64 of an image whose last column is 63. FleetRootStream is refused because a fleet's
// root names no device.
INSTANTIATE_TEST_SUITE_P(
    Table, FrontRefuses,
    ::testing::Values(
        Refusal{"HeaderLinesOf8000Bytes", [] {
                    std::string s = kGet;
                    // A hundred such lines make about 800000 bytes of head.
                    for (int i = 0; i < 100; ++i) s += "X-Big" + std::to_string(i) + ": " + std::string(8000, 'x') + "\r\n";
                    return s + "\r\n";
                }(), 431},
        Refusal{"HugeBody", kGet + "Content-Length: 107374182400\r\n\r\n" + std::string(10000, 'b'), 413},
        Refusal{"ChunkedBody", kGet + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 413},
        Refusal{"Post", "POST /d/cam/status HTTP/1.1\r\nHost: localhost\r\n\r\n", 405},
        Refusal{"ForeignHost", "GET /d/cam/status HTTP/1.1\r\nHost: attacker.example\r\n\r\n", 421},
        Refusal{"NoHost", "GET /d/cam/status HTTP/1.1\r\n\r\n", 400},
        Refusal{"LongUrl", "GET /d/cam/status?" + std::string(4000, 'q') + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 414},
        Refusal{"HugePlaceholderView", "GET /d/dark/stream.mjpg?window=0,0,8192,8192 HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
        Refusal{"ViewBeginningOutside", "GET /d/cam/snapshot.png?window=64,0,8,8 HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
        Refusal{"UnknownParameter", "GET /d/cam/stream.mjpg?zoom=2 HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
        Refusal{"UnknownDevice", "GET /d/nope/stream.mjpg HTTP/1.1\r\nHost: localhost\r\n\r\n", 404},
        Refusal{"FleetRootStream", "GET /stream.mjpg HTTP/1.1\r\nHost: localhost\r\n\r\n", 404}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Front, HistogramIsTheViewsSamplesAndItsLevelsAreTheJpegs) {
    // Sixteen bits, because automatic levels are the default there and each sample takes two
    // bytes.
    start({{"deep", true, 40, 30, 1, 16, true}}, 20);
    const std::string view = "window=4,2,30,20&step=2";
    const hubtest::Response h = hubtest::get(port_, "/d/deep/histogram.json?" + view);
    ASSERT_EQ(h.status, 200) << h.body;
    EXPECT_EQ(h.header("content-type"), "application/json");
    const std::string seq = json_field(h.body, "frame");
    // Asks for the very frame the histogram counted; the newest one would hold other samples and
    // the comparison would mean nothing.
    const hubtest::Response bin = hubtest::get(port_, "/d/deep/frame.bin?frame=" + seq + "&" + view);
    ASSERT_EQ(bin.status, 200) << bin.body;
    // The samples of that frame's reply, counted here.
    const size_t n = (bin.body.size() - kImgNetReplyHeaderSize) / 2;
    // The 30 x 20 window at step 2 gives 15 x 10 samples, 300 bytes after the reply header.
    ASSERT_EQ(n, 15u * 10u);
    const auto* p = reinterpret_cast<const uint8_t*>(bin.body.data()) + kImgNetReplyHeaderSize;
    const SampleStats want = sample_stats(p, n, 2);
    EXPECT_EQ(json_field(h.body, "count"), std::to_string(n));
    EXPECT_EQ(json_field(h.body, "min"), std::to_string(want.min));
    EXPECT_EQ(json_field(h.body, "max"), std::to_string(want.max));
    // Compared as one string, so the order and spelling of the fields are fixed too, not only
    // their values.
    EXPECT_EQ(h.body, "{\"frame\":" + seq + ",\"window\":[4,2,30,20],\"step\":[2,2]," +
                          histogram_json(want, {Levels::Auto, 0, 0}, levels_range({Levels::Auto, 0, 0}, &want, 2), 256) +
                          "}");
    // Auto is the default at 16 bits; manual levels and a map are taken as given, bad ones refused.
    const hubtest::Response jpeg = hubtest::get(port_, "/d/deep/snapshot.jpg?" + view + "&frame=" + seq);
    EXPECT_EQ(jpeg.status, 400) << "a snapshot is of the newest frame";
    const hubtest::Response a = hubtest::get(port_, "/d/deep/snapshot.jpg?" + view);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.header("x-data-bits"), "16");
    const hubtest::Response m = hubtest::get(port_, "/d/deep/snapshot.jpg?" + view + "&levels=100,900&cmap=viridis");
    ASSERT_EQ(m.status, 200) << m.body;
    EXPECT_EQ(m.header("x-levels"), "100,900");
    // Levels in descending order, an unknown colour map and a parameter given twice.
    for (const char* bad : {"levels=9,3", "cmap=rainbow", "levels=auto&levels=full"})
        EXPECT_EQ(hubtest::get(port_, "/d/deep/snapshot.jpg?" + std::string(bad)).status, 400) << bad;
    EXPECT_EQ(hubtest::get(port_, "/d/deep/snapshot.png?levels=auto").status, 400) << "a PNG holds the samples";
}

// The viewer asks for a histogram beside its stream: once answered it must not keep the device
// watched, or a paused viewer would hold the image server for the idle time of a snapshot's URL.
TEST_F(Front, HistogramLetsGoOfItsDeviceOnceAnsweredWhileASnapshotsUrlStaysCached) {
    start({{"deep", true, 40, 30, 1, 16, true}}, 20);
    ASSERT_EQ(hubtest::get(port_, "/d/deep/histogram.json?step=2").status, 200);
    // Well within the 5 s a cached slot is kept, on a loaded machine too.
    const auto until = Clock::now() + Ms(3000);
    while (frames_->watchers("deep") > 0 && Clock::now() < until) std::this_thread::sleep_for(Ms(20));
    EXPECT_EQ(frames_->watchers("deep"), 0);
    ASSERT_EQ(hubtest::get(port_, "/d/deep/snapshot.jpg?step=2").status, 200);
    // The histogram's watch has already gone, so this one belongs to the snapshot alone.
    EXPECT_EQ(frames_->watchers("deep"), 1) << "a snapshot's slot is kept for its URL";
}

TEST_F(Front, StartLineListsTheDevicesAndTheAddressesAWildcardIsReachedAt) {
    const std::string p = std::to_string(port_);
    EXPECT_EQ(http_->banner("teskimgnet-hub"), "teskimgnet-hub: http://127.0.0.1:" + p +
                                                   "/, the dashboard of 2 devices: cam (127.0.0.1:2002), dark (127.0.0.1:2002)");
    HubHttpConfig cfg;
    cfg.listen = "0.0.0.0:0";
    std::string err;
    // A second front over the same frames. It is local to the test and so ends before TearDown()
    // destroys them.
    std::unique_ptr<HubHttp> any = hub_http_start(*frames_, cfg, &err);
    ASSERT_TRUE(any) << err;
    const std::string line = any->banner("teskimgnet-hub");
    // The wildcard is an address to listen on, not one to open in a browser, so it must not be
    // printed.
    EXPECT_EQ(line.find("0.0.0.0"), std::string::npos) << line;
    // The loopback comes last, after the addresses other machines use.
    const std::string loop = "http://127.0.0.1:" + std::to_string(any->port()) + "/";
    EXPECT_NE(line.find(loop), std::string::npos) << line;
    // The address has to stand in the list before the description, not somewhere after it.
    EXPECT_LT(line.find(loop), line.find(", the dashboard")) << line;
}

TEST_F(Front, SlowHeadsAreCutAtTheDeadlineWhilePagesAndStatusAnswerAtOnce) {
    // Sixty connections that each trickle a head without ever finishing it.
    std::vector<int> slow;
    for (int i = 0; i < 60; ++i) {
        const int fd = hubtest::connect_local(port_);
        ASSERT_GE(fd, 0);
        slow.push_back(fd);
    }
    const auto t0 = Clock::now();
    const std::string head = kGet + "\r\n";
    // Runs for 1.5 s, past the fixture's deadline of one second, so the requests below are
    // answered before, during and after the cut.
    for (size_t b = 0; Clock::now() - t0 < Ms(1500); ++b) {
        // One byte a round from the first ten, "GET /d/cam", over and over. No line end is ever
        // sent, so the head stays incomplete, and the steady trickle shows that new bytes do not
        // push the deadline back.
        for (int fd : slow) hubtest::send_all(fd, head.substr(b % 10, 1));
        const auto q = Clock::now();
        ASSERT_EQ(hubtest::get(port_, "/d/cam/status", {}, Ms(1000)).status, 200);
        ASSERT_EQ(hubtest::get(port_, "/", {}, Ms(1000)).status, 200);
        // Covers both requests together, which is stricter than the limit each has on its own.
        EXPECT_LT(Clock::now() - q, Ms(1000));
        std::this_thread::sleep_for(Ms(100));
    }
    for (int fd : slow) {
        // The 408 may have been sent long before; it waits in the socket until read here.
        EXPECT_EQ(hubtest::read_response(fd, Ms(2000)).status, 408);
        close(fd);
    }
}

// Strictness on one connection: a request with two Content-Length lines is refused, and every
// request pipelined before the client's FIN is answered, in order, before the connection closes.
TEST_F(Front, RepeatedContentLengthIsRefusedAndEveryPipelinedRequestBeforeTheEndIsAnswered) {
    const int dup = hubtest::connect_local(port_);
    ASSERT_GE(dup, 0);
    // Both lines say 0, so it is the repetition that is refused, not a conflict between values.
    hubtest::send_all(dup, "GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(hubtest::read_response(dup, Ms(2000)).status, 400);
    close(dup);

    constexpr int kRequests = 500;
    const int fd = hubtest::connect_local(port_);
    ASSERT_GE(fd, 0);
    std::string all;
    for (int i = 0; i < kRequests; ++i) all += "GET /d/cam/status HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // Writes from a second thread while this one reads. With a single thread, both sides could
    // fill their socket buffers and wait for each other.
    std::thread writer([&] {
        hubtest::send_all(fd, all);
        // Closes only the sending half: the hub sees the end of the requests, while the answers
        // can still be received.
        shutdown(fd, SHUT_WR);
    });
    // Everything up to the hub's close: the answers one after another.
    std::string got;
    char buf[65536];
    timeval tv{10, 0};
    // Should the hub never close, recv gives up after ten seconds without data, and the count
    // below shows what is missing.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    writer.join();
    close(fd);
    int answered = 0;
    for (size_t at = got.find("HTTP/1.1 200 "); at != std::string::npos; at = got.find("HTTP/1.1 200 ", at + 1))
        ++answered;
    EXPECT_EQ(answered, kRequests);
}

TEST_F(Front, ManyStreamsOfOneViewShareOneEncodePerFrame) {
    constexpr int kStreams = 100;
    std::vector<std::unique_ptr<hubtest::Stream>> streams;
    for (int i = 0; i < kStreams; ++i) {
        streams.push_back(std::make_unique<hubtest::Stream>());
        ASSERT_TRUE(streams.back()->open(port_, "/d/cam/stream.mjpg?step=2")) << i;
    }
    // Only streams count as viewers; the status request that asks is not among them.
    EXPECT_EQ(devices_field("cam", "viewers"), std::to_string(kStreams));
    // Opening the streams has already caused encodes, so only the growth from here on is judged.
    const uint64_t framesBefore = std::stoull(devices_field("cam", "frames"));
    const uint64_t encodesBefore = std::stoull(devices_field("cam", "jpeg_encodes"));
    for (auto& s : streams) {
        hubtest::Part p;
        // The streams are read one after another, so the later ones find parts already waiting.
        std::set<std::string> seen;  // distinct frames: a part may be sent again after a second
        while (seen.size() < 5) {
            ASSERT_TRUE(s->next(&p));
            seen.insert(p.headers["x-frame"]);
        }
        EXPECT_EQ(p.headers["x-window"], "0,0,64,48");
    }
    // Frames are read before encodes here. A frame that arrives between the two requests adds an
    // encode but is not in the frame count, hence the one allowed extra below.
    const uint64_t frames = std::stoull(devices_field("cam", "frames")) - framesBefore;
    const uint64_t encodes = std::stoull(devices_field("cam", "jpeg_encodes")) - encodesBefore;
    // Makes sure that frames did pass, or the next check would hold for an idle front.
    EXPECT_GE(frames, 3u);
    // For five frames that is at most 6 encodes; one for each viewer would be 500.
    EXPECT_LE(encodes, frames + 1) << "one encode per frame and view, whatever the number of viewers";
}

TEST_F(Front, SlowViewerGetsRecentFramesNotAQueueOfOldOnes) {
    // Each frame is 640 x 480 x 3 = 921600 bytes before encoding, and one comes about every 40 ms.
    start({{"big", true, 640, 480, 3, 8, true}}, 40);
    hubtest::Stream s;
    ASSERT_TRUE(s.open(port_, "/d/big/stream.mjpg", 16384));
    // About 1 MB a second: a tenth of what the stream would take at the device's 25 frames a second.
    const auto t0 = Clock::now();
    // The oldest age seen, in milliseconds. With a queue, a viewer at a tenth of the speed would
    // after 5 s be showing what was sent at 0.5 s, some 4500 ms old.
    int64_t worst = 0;
    int parts = 0;
    size_t bytes = 0;
    while (Clock::now() - t0 < Ms(5000)) {
        s.read_some(32768, Ms(1000));
        std::this_thread::sleep_for(Ms(30));
        hubtest::Part p;
        while (s.take(&p)) {
            // The wall clock, because x-frame-time is compared with it; the length of the test is
            // measured on the steady clock, which cannot jump.
            const int64_t now = std::chrono::duration_cast<Ms>(std::chrono::system_clock::now().time_since_epoch()).count();
            const int64_t age = now - std::stoll(p.headers["x-frame-time"]);
            // The first second is left out, while the connection is still settling.
            if (Clock::now() - t0 > Ms(1000)) worst = std::max(worst, age);
            ++parts;
            bytes = p.body.size();
        }
    }
    // Without parts, worst would still be 0 and the age check would pass for nothing.
    EXPECT_GT(parts, 3);
    EXPECT_LT(worst, 1000) << "ms old at the slow viewer, parts of " << bytes << " bytes, " << parts << " parts";
}

TEST_F(Front, SingleDevicePathsOfTodayAndTheFleetsDashboard) {
    EXPECT_NE(hubtest::get(port_, "/").body.find("<"), std::string::npos);
    const hubtest::Response dash = hubtest::get(port_, "/");
    const hubtest::Response viewer = hubtest::get(port_, "/d/cam/");
    EXPECT_EQ(dash.status, 200);
    EXPECT_EQ(viewer.status, 200);
    EXPECT_NE(dash.body, viewer.body) << "a fleet's root is the dashboard";
    // Without the final slash the device's page is a redirect.
    EXPECT_EQ(hubtest::get(port_, "/d/cam").status, 301);
    const std::string devices = hubtest::get(port_, "/devices.json").body;
    EXPECT_NE(devices.find("\"name\":\"dark\""), std::string::npos) << devices;
    // An away card's "last seen": the newest frame's arrival on the wall clock, Unix milliseconds.
    const long long seen = std::stoll(devices_field("cam", "last_seen_ms"));
    const long long now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The value was read before now was taken, so it cannot be much later; 50 ms allow for
    // converting between the steady clock of arrivals and the wall clock.
    EXPECT_LE(seen, now + 50);
    EXPECT_GT(seen, now - 5000);
    // A single device with an empty name: its routes now stand at the root, without /d/NAME.
    start({{"", true, 32, 24, 1, 16, true}}, 20, true);
    // The page kept from the fleet's /d/cam/ must be the very bytes served at the root here, so
    // the viewer page does not depend on the device.
    EXPECT_EQ(hubtest::get(port_, "/").body, viewer.body);
    const hubtest::Response png = hubtest::get(port_, "/snapshot.png?step=2");
    EXPECT_EQ(png.status, 200) << png.body;
    EXPECT_EQ(png.header("x-image"), "1 plane, 16-bit");
    EXPECT_EQ(json_field(hubtest::get(port_, "/status").body, "upstream"), "up");
    hubtest::Stream s;
    ASSERT_TRUE(s.open(port_, "/stream.mjpg"));
    hubtest::Part p;
    ASSERT_TRUE(s.next(&p));
    // No window was asked for, so the part covers the whole 32 x 24 image.
    EXPECT_EQ(p.headers["x-window"], "0,0,32,24");
}

}  // namespace
