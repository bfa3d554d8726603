// teskimgnet-hub against the real server, real producers and real teskimgnet-publish: replies through
// the hub equal the server's own byte for byte (many clients at once), the placeholder too, requests
// the server would end itself on close only their own client, and the image changing under load never
// ends the server.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "harness.h"
#include "hub_process.h"
#include "imagefile.h"
#include "isolation.h"
#include "tool_fixtures.h"

namespace hub_e2e {

using e2e::Ms;
using Clock = std::chrono::steady_clock;

using e2e::HubProcess;
using e2e::kHubPort;
constexpr I32 kFar = 1 << 30;

// The whole reply as bytes: header then payload, as they came over the wire.
std::vector<U8> bytes_of(const ClientReply& r) {
    std::vector<U8> out(kImgNetReplyHeaderSize);
    wire_encode_header(r.hdr, std::span<U8, kImgNetReplyHeaderSize>(out.data(), kImgNetReplyHeaderSize));
    out.insert(out.end(), r.payload.begin(), r.payload.end());
    return out;
}

// One request on an open connection; the reply's bytes, or a failure naming what went wrong.
::testing::AssertionResult ask(ClientConnection* c, const ImgNetRequest& req, std::vector<U8>* out) {
    ClientReply r;
    const ClientStatus st = c->request(req, &r);
    if (!st.ok()) return ::testing::AssertionFailure() << st.message;
    *out = bytes_of(r);
    return ::testing::AssertionSuccess();
}

// The replies of one fresh connection to port for the requests in order.
::testing::AssertionResult replies_of(int port, const std::vector<ImgNetRequest>& reqs,
                                      std::vector<std::vector<U8>>* out, int timeout_ms = 10000) {
    ClientConnection c;
    if (auto st = c.connect("127.0.0.1", port); !st.ok()) return ::testing::AssertionFailure() << st.message;
    c.set_io_timeout(timeout_ms);
    out->clear();
    for (const ImgNetRequest& r : reqs) {
        std::vector<U8> b;
        if (auto st = ask(&c, r, &b); !st) return st;
        out->push_back(std::move(b));
    }
    c.end();
    return ::testing::AssertionSuccess();
}

// A connection to the hub whose replies may take a while (they wait for the device's next frame).
::testing::AssertionResult open_hub(ClientConnection* c) {
    if (auto st = c->connect("127.0.0.1", kHubPort); !st.ok()) return ::testing::AssertionFailure() << st.message;
    c->set_io_timeout(5000);
    return ::testing::AssertionSuccess();
}

// True when the connection ends without a byte of reply.
::testing::AssertionResult closes_without_reply(ClientConnection* c, const ImgNetRequest& req) {
    ClientReply r;
    c->set_io_timeout(5000);
    const ClientStatus st = c->request(req, &r);
    if (st.err == ClientErr::NoReply) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected a close without reply, got: "
                                         << (st.ok() ? e2e::describe(r.hdr) : st.message);
}

class HubE2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(e2e::preconditions_ok());
        start_server();
    }
    void start_server() {
        srv_ = std::make_unique<e2e::ServerProcess>();
        ASSERT_TRUE(srv_->start({"2"}));
        pid_ = srv_->pid();
    }
    void TearDown() override {
        // A hub that was started ends by SIGTERM with status 0 (a sanitizer's report would change it).
        const e2e::ProcessResult h = hub_.stop();
        if (h.ended) {
            EXPECT_TRUE(h.exited && h.exit_code == 0) << "hub: " << h.describe() << ": " << h.err;
        }
        // The server lived through everything the test did, as the same process.
        EXPECT_TRUE(srv_->running()) << "the server ended";
        EXPECT_EQ(srv_->pid(), pid_);
        if (srv_->running()) {
            const e2e::ProcessResult r = srv_->stop(SIGTERM);
            EXPECT_EQ(r.term_signal, SIGTERM) << "server: " << r.describe();
        }
    }

    std::unique_ptr<e2e::ServerProcess> srv_;
    pid_t pid_ = -1;
    HubProcess hub_;
};

// ---- exact replies -------------------------------------------------------------------------------

struct ImageCase {
    const char* name;
    U32 type;
    I32 dx, dy, pitch;
};

class HubExactE2e : public HubE2e, public ::testing::WithParamInterface<ImageCase> {};

// Windows whose replies test the clip, the steps, the probe and the plane layout.
std::vector<ImgNetRequest> window_table(I32 w, I32 h) {
    return {
        {0, 0, w, h, 1, 1},                // the whole image
        {0, 0, w, h, 2, 2},                // the half-size preview
        {3, 5, w, h, 3, 2},                // strided and clipped at both edges
        {w - 4, h - 3, 40, 40, 1, 1},      // clipped to the corner
        {kFar, kFar, 1, 1, 1, 1},          // the probe
        {w - 1, h - 1, 1, 1, 1, 1},        // the corner pixel
        {1, 2, 7, 5, 7, 5},                // one sample of a window just its step large
        {0, 0, kFar, kFar, 5, 7},          // far past the image at large steps
        {w / 2, h / 3, w / 4 + 1, h / 4 + 1, 1, 3},
    };
}

TEST_P(HubExactE2e, RepliesForThirtyClientsAtOnceEqualTheServersOwn) {
    const ImageCase ic = GetParam();
    e2e::ProducerChild prod;
    ASSERT_TRUE(prod.start(e2e::image_setup(ic.type, ic.dx, ic.dy, ic.pitch)));
    const std::vector<ImgNetRequest> table = window_table(ic.dx, ic.dy);
    // The server's own replies (its first request of a connection takes the record from the FIFO).
    std::vector<std::vector<U8>> want;
    ASSERT_TRUE(replies_of(e2e::kPort, {table[0]}, &want));
    ASSERT_TRUE(replies_of(e2e::kPort, table, &want));

    ASSERT_TRUE(hub_.start());
    constexpr int kClients = 30;
    std::vector<std::string> faults(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            // Each client walks the table from its own starting point, twice.
            std::vector<ImgNetRequest> reqs;
            for (size_t k = 0; k < 2 * table.size(); ++k) reqs.push_back(table[(i + k) % table.size()]);
            std::vector<std::vector<U8>> got;
            if (auto st = replies_of(kHubPort, reqs, &got); !st) {
                faults[i] = st.message();
                return;
            }
            for (size_t k = 0; k < reqs.size(); ++k)
                if (got[k] != want[(i + k) % table.size()])
                    faults[i] += "window " + std::to_string((i + k) % table.size()) + " differs; ";
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(faults[i], "") << "client " << i;

    // With the hub let go the server gives a direct client the same replies again.
    std::vector<std::vector<U8>> after;
    ASSERT_TRUE(replies_of(e2e::kPort, table, &after));
    EXPECT_EQ(after, want);
}

INSTANTIATE_TEST_SUITE_P(Images, HubExactE2e,
                         ::testing::Values(ImageCase{"rgb", 2, 97, 61, 98}, ImageCase{"gray16", 9, 53, 37, 60},
                                           ImageCase{"gray32", 7, 31, 29, 31}, ImageCase{"planes2", 8, 40, 30, 41}),
                         [](const ::testing::TestParamInfo<ImageCase>& i) { return std::string(i.param.name); });

TEST_F(HubE2e, PlaceholderEqualsTheServersOnAFreshConnection) {
    // Same lengths in a row (the hatch drawn over the last frame), a change of length (a fresh buffer),
    // negative offsets (served while nothing is attached), and back.
    const std::vector<ImgNetRequest> reqs{
        {0, 0, 640, 480, 1, 1}, {0, 0, 640, 480, 1, 1}, {0, 0, 640, 480, 1, 1}, {-5, -7, 300, 200, 2, 3},
        {kFar, kFar, 1, 1, 1, 1}, {0, 0, 640, 480, 1, 1}, {10, 10, 640, 480, 1, 1}, {0, 0, 8192, 8192, 1, 1},
    };
    std::vector<std::vector<U8>> want, got;
    ASSERT_TRUE(replies_of(e2e::kPort, reqs, &want));
    ASSERT_TRUE(hub_.start());
    ASSERT_TRUE(replies_of(kHubPort, reqs, &got));
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < reqs.size(); ++i) EXPECT_TRUE(got[i] == want[i]) << "reply " << i;
    // A second connection starts over, as the server's does.
    ASSERT_TRUE(replies_of(kHubPort, reqs, &got));
    EXPECT_EQ(got, want);
}

TEST_F(HubE2e, PlaceholderAfterTheProducerLeftDrawsOverItsLastWindow) {
    e2e::ProducerChild prod;
    ASSERT_TRUE(prod.start(e2e::image_setup(0, 64, 48, 64)));
    e2e::ProducerChild* prod_ = &prod;
    const ImgNetRequest win{0, 0, 64, 48, 2, 2};
    // Server: a reply of the window, the producer goes, the placeholder of the same length.
    auto run = [&](int port, std::vector<std::vector<U8>>* out) -> ::testing::AssertionResult {
        ClientConnection c;
        if (auto st = c.connect("127.0.0.1", port); !st.ok()) return ::testing::AssertionFailure() << st.message;
        c.set_io_timeout(10000);
        out->assign(2, {});
        if (auto st = ask(&c, win, &(*out)[0]); !st) return st;
        if (auto st = prod_->exit(); !st) return st;
        // The placeholder comes once the server (and through the hub, the hub) has seen the producer go.
        const auto deadline = Clock::now() + Ms(5000);
        do {
            if (auto st = ask(&c, win, &(*out)[1]); !st) return st;
        } while ((*out)[1] == (*out)[0] && Clock::now() < deadline);
        return ::testing::AssertionSuccess();
    };
    std::vector<std::vector<U8>> want, got;
    ASSERT_TRUE(run(e2e::kPort, &want));
    e2e::ProducerChild again;
    ASSERT_TRUE(again.start(e2e::image_setup(0, 64, 48, 64)));
    prod_ = &again;
    ASSERT_TRUE(hub_.start());
    ASSERT_TRUE(run(kHubPort, &got));
    EXPECT_TRUE(got[0] == want[0]);
    EXPECT_TRUE(got[1] == want[1]) << "the placeholder over the last window differs";
}

// ---- requests the server would end itself on -------------------------------------------------------

struct FatalCase {
    const char* name;
    bool attached;
    ImgNetRequest req;
};

class HubFatalE2e : public HubE2e, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(HubFatalE2e, ClosesOnlyThatClient) {
    const FatalCase fc = GetParam();
    e2e::ProducerChild prod;
    if (fc.attached) {
        ASSERT_TRUE(prod.start(e2e::image_setup(2, 97, 61, 98)));
        std::vector<std::vector<U8>> first;
        ASSERT_TRUE(replies_of(e2e::kPort, {{0, 0, 8, 8, 1, 1}}, &first));  // the server takes the record
    }
    ASSERT_TRUE(hub_.start());
    // A bystander keeps being served before, during and after.
    ClientConnection other;
    ASSERT_TRUE(open_hub(&other));
    std::vector<U8> b;
    ASSERT_TRUE(ask(&other, {0, 0, 20, 20, 1, 1}, &b));
    for (int round = 0; round < 3; ++round) {
        ClientConnection victim;
        ASSERT_TRUE(victim.connect("127.0.0.1", kHubPort).ok());
        EXPECT_TRUE(closes_without_reply(&victim, fc.req));
        ASSERT_TRUE(ask(&other, {0, 0, 20, 20, 1, 1}, &b));
    }
    EXPECT_TRUE(srv_->running());
    other.end();
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HubFatalE2e,
    ::testing::Values(FatalCase{"NoWholeRow", true, {0, 60, 97, 1, 1, 2}}, FatalCase{"StepZero", true, {0, 0, 10, 10, 0, 1}},
                      FatalCase{"NegativeStep", false, {0, 0, 10, 10, 1, -1}},
                      FatalCase{"NegativeOffsetAttached", true, {-1, 0, 10, 10, 1, 1}},
                      FatalCase{"NegativeSize", true, {0, 0, -5, 10, 1, 1}},
                      FatalCase{"OutsideTheImage", true, {97, 0, 10, 10, 1, 1}},
                      FatalCase{"PlaceholderAbove64Mi", false, {0, 0, 8193, 8193, 1, 1}},
                      FatalCase{"ZeroHeight", true, {0, 0, 10, 0, 1, 1}}),
    [](const ::testing::TestParamInfo<FatalCase>& i) { return std::string(i.param.name); });

TEST_F(HubE2e, ClientsThatSendGarbageOrVanishCostOnlyTheirConnection) {
    ASSERT_TRUE(hub_.start());
    ClientConnection other;
    ASSERT_TRUE(open_hub(&other));
    std::vector<U8> b;
    ASSERT_TRUE(ask(&other, {0, 0, 64, 64, 1, 1}, &b));
    {
        // Half a request, then gone; a reply never read; a flood of requests never read.
        ClientConnection half, unread, flood;
        ASSERT_TRUE(half.connect("127.0.0.1", kHubPort).ok());
        const U8 part[10] = {1, 2, 3};
        ASSERT_EQ(send(half.fd(), part, sizeof part, MSG_NOSIGNAL), 10);
        ASSERT_TRUE(unread.connect("127.0.0.1", kHubPort).ok());
        ASSERT_TRUE(unread.send_request({0, 0, 640, 480, 1, 1}).ok());
        ASSERT_TRUE(flood.connect("127.0.0.1", kHubPort).ok());
        for (int i = 0; i < 200; ++i) (void)flood.send_request({0, 0, 640, 480, 1, 1});
        ASSERT_TRUE(ask(&other, {0, 0, 64, 64, 1, 1}, &b));
    }
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(ask(&other, {0, 0, 64, 64, 1, 1}, &b));
    EXPECT_TRUE(hub_.running());
}

// ---- the image changing under load -----------------------------------------------------------------

// Clients that keep asking their windows through the hub until told to stop. A closed connection is
// taken as the server's answer to a window the new image cannot serve; the client connects again.
class Load {
public:
    explicit Load(std::vector<ImgNetRequest> views) {
        for (size_t i = 0; i < views.size(); ++i)
            threads_.emplace_back([this, v = views[i]] {
                while (!stop_) {
                    ClientConnection c;
                    if (!c.connect("127.0.0.1", kHubPort).ok()) {
                        std::this_thread::sleep_for(Ms(20));
                        continue;
                    }
                    c.set_io_timeout(10000);
                    ClientReply r;
                    while (!stop_ && c.request(v, &r).ok()) ++replies_;
                }
            });
    }
    ~Load() { stop(); }
    void stop() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        threads_.clear();
    }
    long replies() const { return replies_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> replies_{0};
    std::vector<std::thread> threads_;
};

// Waits until the load has had n more replies.
bool replies_grow(const Load& load, long n, Ms timeout = Ms(20000)) {
    const long from = load.replies();
    const auto deadline = Clock::now() + timeout;
    while (load.replies() < from + n) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(Ms(5));
    }
    return true;
}

TEST_F(HubE2e, ProducerLeavingALargeImageUnderLoadNeverEndsTheServer) {
    // 9000 x 8000 is above 64 Mi samples: the hub fetches it in tiles.
    e2e::ProducerChild prod;
    ASSERT_TRUE(prod.start(e2e::image_setup(0, 9000, 8000, 9000)));
    ASSERT_TRUE(hub_.start());
    Load load({{0, 0, 9000, 8000, 4, 4}, {0, 0, 9000, 8000, 8, 8}, {8000, 7000, 2000, 2000, 1, 1},
               {kFar, kFar, 1, 1, 1, 1}});
    ASSERT_TRUE(replies_grow(load, 20));
    ASSERT_TRUE(prod.exit());
    ASSERT_TRUE(replies_grow(load, 40));
    load.stop();
    // The placeholder is served through the hub now.
    std::vector<std::vector<U8>> r;
    ASSERT_TRUE(replies_of(kHubPort, {{kFar, kFar, 1, 1, 1, 1}}, &r));
    ClientLayout l;
    ImgNetReplyHeader h;
    wire_decode_header(std::span<const U8, kImgNetReplyHeaderSize>(r[0].data(), kImgNetReplyHeaderSize), &h);
    ASSERT_TRUE(client_probe_decode(h, r[0].size() - kImgNetReplyHeaderSize, &l).ok());
    EXPECT_FALSE(l.attached);
}

TEST_F(HubE2e, ReplaceBySmallerImageUnderLoadNeverEndsTheServer) {
    e2e::TempDir dir;
    std::string err;
    ASSERT_TRUE(picture_write(dir.file("big.pgm"), e2e::grey_picture(640, 480, 8), &err)) << err;
    ASSERT_TRUE(picture_write(dir.file("small.pgm"), e2e::grey_picture(100, 75, 8), &err)) << err;
    e2e::Publisher pub;
    ASSERT_TRUE(pub.start(dir.file("big.pgm"), {}, "hub"));
    ASSERT_TRUE(hub_.start());
    // Windows that the smaller image cannot serve: at step 2 past its size, beginning outside it.
    Load load({{0, 0, 640, 480, 2, 2}, {300, 200, 300, 200, 2, 2}, {100, 75, 8, 8, 1, 1}, {0, 0, 640, 480, 1, 1},
               {99, 74, 2, 2, 2, 2}});
    ASSERT_TRUE(replies_grow(load, 30));
    e2e::ChildProcess replacer;
    ASSERT_TRUE(replacer.start({TESKIMGNET_PUBLISH_BIN, "--name", pub.name(), "--replace", dir.file("small.pgm")}));
    // Through the hub the probe finds the smaller image's last pixel soon.
    ImgNetReplyHeader h{};
    const auto deadline = Clock::now() + Ms(10000);
    while (h.x0 != 99 && Clock::now() < deadline) {
        std::vector<std::vector<U8>> r;
        ASSERT_TRUE(replies_of(kHubPort, {{kFar, kFar, 1, 1, 1, 1}}, &r));
        wire_decode_header(std::span<const U8, kImgNetReplyHeaderSize>(r[0].data(), kImgNetReplyHeaderSize), &h);
    }
    EXPECT_EQ(h.x0, 99);
    EXPECT_EQ(h.y0, 74);
    ASSERT_TRUE(replies_grow(load, 30));
    load.stop();
    replacer.send_signal(SIGTERM);
    replacer.wait(Ms(5000));
}

TEST_F(HubE2e, ProducerArrivingUnderPlaceholderLoadNeverEndsTheServer) {
    ASSERT_TRUE(hub_.start());
    // Placeholder windows that an image of 64 x 48 would serve badly: negative offsets, outside it,
    // no whole step of it.
    Load load({{-10, -10, 100, 100, 1, 1}, {700, 500, 100, 100, 1, 1}, {0, 0, 640, 480, 1, 1},
               {60, 40, 20, 20, 16, 16}, {0, 0, 8000, 8000, 1, 1}});
    ASSERT_TRUE(replies_grow(load, 30));
    for (int i = 0; i < 3; ++i) {
        e2e::ProducerChild prod;
        ASSERT_TRUE(prod.start(e2e::image_setup(0, 64, 48, 64)));
        ASSERT_TRUE(replies_grow(load, 20));
        ASSERT_TRUE(prod.exit());
        ASSERT_TRUE(replies_grow(load, 20));
    }
}

// ---- letting go ------------------------------------------------------------------------------------

TEST_F(HubE2e, LetsTheServerGoAfterTheLingerAndComesBack) {
    e2e::ProducerChild prod;
    ASSERT_TRUE(prod.start(e2e::image_setup(0, 64, 48, 64)));
    ASSERT_TRUE(hub_.start());
    std::vector<std::vector<U8>> viaHub, direct;
    ASSERT_TRUE(replies_of(kHubPort, {{0, 0, 64, 48, 1, 1}}, &viaHub));
    // The hub lets go 200 ms after its last client: a direct client is served then.
    ASSERT_TRUE(replies_of(e2e::kPort, {{0, 0, 64, 48, 1, 1}}, &direct, 3000));
    EXPECT_EQ(direct, viaHub);
    ASSERT_TRUE(replies_of(kHubPort, {{0, 0, 64, 48, 1, 1}}, &viaHub));
    EXPECT_EQ(direct, viaHub);
}

TEST_F(HubE2e, ClientsOfAnAwayServerAreClosedAndServedAgainWhenItIsBack) {
    ASSERT_TRUE(hub_.start());
    const e2e::ProcessResult r = srv_->stop(SIGTERM);
    ASSERT_EQ(r.term_signal, SIGTERM);
    ClientConnection c;
    ASSERT_TRUE(c.connect("127.0.0.1", kHubPort).ok());
    EXPECT_TRUE(closes_without_reply(&c, {0, 0, 64, 48, 1, 1}));
    srv_.reset();
    ASSERT_NO_FATAL_FAILURE(start_server());
    std::vector<std::vector<U8>> got;
    ASSERT_TRUE(replies_of(kHubPort, {{0, 0, 64, 48, 1, 1}}, &got));
}

// The log of a server that goes away while watched: each change of state once, a failure that repeats
// every second not again (the next line gives the count), and a failed connect with nothing carried.
TEST_F(HubE2e, AnAwayServerWatchedForSecondsIsLoggedOnceAndItsReturnOnce) {
    ASSERT_TRUE(hub_.start({}, true));
    std::vector<std::vector<U8>> got;
    ASSERT_TRUE(replies_of(kHubPort, {{0, 0, 64, 48, 1, 1}}, &got));
    ASSERT_EQ(srv_->stop(SIGTERM).term_signal, SIGTERM);
    // Clients keep coming for 4 s: the hub tries the server again and again meanwhile.
    const auto until = Clock::now() + Ms(4000);
    while (Clock::now() < until) {
        ClientConnection c;
        ASSERT_TRUE(c.connect("127.0.0.1", kHubPort).ok());
        EXPECT_TRUE(closes_without_reply(&c, {0, 0, 64, 48, 1, 1}));
        std::this_thread::sleep_for(Ms(100));
    }
    srv_.reset();
    ASSERT_NO_FATAL_FAILURE(start_server());
    ASSERT_TRUE(replies_of(kHubPort, {{0, 0, 64, 48, 1, 1}}, &got));
    const e2e::ProcessResult h = hub_.stop();
    ASSERT_TRUE(h.exited && h.exit_code == 0) << h.describe() << ": " << h.err;
    std::vector<std::string> down, back;
    for (size_t at = 0; at < h.err.size();) {
        const size_t end = std::min(h.err.find('\n', at), h.err.size());
        const std::string line = h.err.substr(at, end - at);
        if (line.find("upstream ") != std::string::npos && line.find(" down ") != std::string::npos) down.push_back(line);
        if (line.find(" up back=1 ") != std::string::npos) back.push_back(line);
        at = end + 1;
    }
    // The connection's end, then the first refused connect; the idle line once the hub let go at the end.
    ASSERT_GE(down.size(), 2u) << h.err;
    EXPECT_EQ(std::count_if(down.begin(), down.end(), [](const std::string& l) {
                  return l.find("reason=\"connect refused\"") != std::string::npos;
              }),
              1)
        << h.err;
    EXPECT_NE(down[1].find("reason=\"connect refused\" replies=0 frames=0 seconds=0.000"), std::string::npos) << down[1];
    ASSERT_EQ(back.size(), 1u) << h.err;
    const size_t r = back[0].find("repeats=");
    ASSERT_NE(r, std::string::npos) << back[0];
    EXPECT_GE(std::stoi(back[0].substr(r + 8)), 1) << "the refused connects not logged are counted: " << back[0];
}

TEST_F(HubE2e, SigtermUnderLoadEndsTheHubSoonAndNeverTheServer) {
    // Replies of a few MiB are on their way when the signal comes: the hub reads them before it lets
    // go (the server ends itself when a reply cannot be sent).
    e2e::ProducerChild prod;
    ASSERT_TRUE(prod.start(e2e::image_setup(2, 1500, 1000, 1501)));
    ASSERT_TRUE(hub_.start());
    Load load({{0, 0, 1500, 1000, 1, 1}, {0, 0, 1500, 1000, 2, 2}, {0, 0, 1500, 1000, 1, 1}});
    ASSERT_TRUE(replies_grow(load, 10));
    const e2e::ProcessResult r = hub_.stop(Ms(2000));
    EXPECT_TRUE(r.ended && r.exited && r.exit_code == 0) << r.describe() << ": " << r.err;
    load.stop();
    // The server serves a direct client again.
    std::vector<std::vector<U8>> direct;
    EXPECT_TRUE(replies_of(e2e::kPort, {{0, 0, 16, 16, 1, 1}}, &direct));
}

// ---- many devices ------------------------------------------------------------------------------------

// A device whose server takes the connection and never answers (busy with another client, or hung).
class SilentServer {
public:
    explicit SilentServer(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 8) == 0;
    }
    ~SilentServer() { close(fd_); }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

TEST_F(HubE2e, AnAwayOrSilentDeviceNeverHoldsUpAnother) {
    e2e::ProducerChild prod;
    ASSERT_TRUE(prod.start(e2e::image_setup(0, 64, 48, 64)));
    SilentServer silent(2998);
    ASSERT_TRUE(silent.ok());
    ASSERT_TRUE(hub_.start({"--timeout", "1000", "--device", "cam=127.0.0.1:2002,listen=127.0.0.1:2003", "--device",
                            "gone=127.0.0.1:2999,listen=127.0.0.1:2004", "--device",
                            "mute=127.0.0.1:2998,listen=127.0.0.1:2005"}));
    // Clients of the away device are closed; the silent one's wait, then are closed when it times out.
    ClientConnection gone, mute;
    ASSERT_TRUE(gone.connect("127.0.0.1", 2004).ok());
    ASSERT_TRUE(mute.connect("127.0.0.1", 2005).ok());
    ASSERT_TRUE(mute.send_request({0, 0, 64, 48, 1, 1}).ok());
    EXPECT_TRUE(closes_without_reply(&gone, {0, 0, 64, 48, 1, 1}));
    // Meanwhile the real device serves at its own rate.
    ClientConnection cam;
    ASSERT_TRUE(open_hub(&cam));
    const auto t0 = Clock::now();
    std::vector<U8> b;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(ask(&cam, {0, 0, 64, 48, 1, 1}, &b));
    EXPECT_LT(Clock::now() - t0, Ms(900)) << "20 replies at pause 2 took longer than the silent device's time-out";
    ClientReply r;
    mute.set_io_timeout(5000);
    EXPECT_EQ(mute.receive_reply(&r).err, ClientErr::NoReply);
    cam.end();
}

// A DNS server for this namespace that takes every query and never answers: a UDP socket on
// 127.0.0.1:53 that is never read, named by a resolv.conf bind-mounted over the machine's (in the
// test's private mount namespace, so nothing outside sees it).
class SilentDns {
public:
    ~SilentDns() {
        if (mounted_) umount2("/etc/resolv.conf", MNT_DETACH);
        if (!conf_.empty()) unlink(conf_.c_str());
        if (fd_ >= 0) close(fd_);
    }

    ::testing::AssertionResult start() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return ::testing::AssertionFailure() << "cannot bind 127.0.0.1:53: " << std::strerror(errno);
        char path[] = "/tmp/teskimgnet-resolv-XXXXXX";
        const int f = mkstemp(path);
        if (f < 0) return ::testing::AssertionFailure() << "mkstemp: " << std::strerror(errno);
        conf_ = path;
        const std::string text = "nameserver 127.0.0.1\n";
        const bool wrote = write(f, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(f);
        if (!wrote || mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            return ::testing::AssertionFailure() << "cannot bind-mount a resolv.conf: " << std::strerror(errno);
        mounted_ = true;
        return ::testing::AssertionSuccess();
    }

private:
    int fd_ = -1;
    std::string conf_;
    bool mounted_ = false;
};

TEST_F(HubE2e, ANameTheDnsNeverAnswersMakesItsDeviceAwayAndHoldsUpNoOther) {
    if (!e2e::isolated()) GTEST_SKIP() << "needs a private mount namespace for its resolv.conf";
    SilentDns dns;
    ASSERT_TRUE(dns.start());
    e2e::ProducerChild prod;
    ASSERT_TRUE(prod.start(e2e::image_setup(0, 64, 48, 64)));
    ASSERT_TRUE(hub_.start({"--device", "cam=127.0.0.1:2002,listen=127.0.0.1:2003", "--device",
                            "lost=camera.example.test:2002,listen=127.0.0.1:2004"}));
    // Clients of the device whose name never resolves come all the time; each is closed without a
    // reply once the lookup has had its time (the device is away), and none holds up the other device.
    std::atomic<bool> stop{false};
    std::atomic<int> closed{0};
    std::thread lost([&] {
        while (!stop) {
            ClientConnection c;
            if (c.connect("127.0.0.1", 2004).ok() && closes_without_reply(&c, {0, 0, 64, 48, 1, 1})) ++closed;
        }
    });
    ClientConnection cam;
    ASSERT_TRUE(open_hub(&cam));
    Ms worst{0};
    std::vector<U8> b;
    for (const auto t0 = Clock::now(); Clock::now() - t0 < Ms(8000);) {
        const auto q = Clock::now();
        ASSERT_TRUE(ask(&cam, {0, 0, 64, 48, 1, 1}, &b));
        worst = std::max(worst, std::chrono::duration_cast<Ms>(Clock::now() - q));
    }
    stop = true;
    lost.join();
    cam.end();
    EXPECT_LT(worst, Ms(500)) << "the slowest reply of the healthy device while the other's name hung";
    EXPECT_GE(closed.load(), 1) << "the unresolvable device's clients are closed (it is away)";
}

TEST_F(HubE2e, AStalledServerIsShownAwayAndPickedUpAgainWithoutEndingIt) {
    // A server that stops answering (stopped here; a partition looks the same to the hub) with
    // replies of a few MiB under way: the hub shows it away, keeps the connection, and carries on when
    // it answers again. Closing instead would make the server's next send fail, and the server end.
    e2e::ProducerChild prod;
    ASSERT_TRUE(prod.start(e2e::image_setup(2, 1500, 1000, 1501)));
    ASSERT_TRUE(hub_.start({"--timeout", "1000"}));
    ClientConnection c;
    ASSERT_TRUE(open_hub(&c));
    std::vector<U8> b;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(ask(&c, {0, 0, 1500, 1000, 1, 1}, &b));
    ASSERT_EQ(kill(srv_->pid(), SIGSTOP), 0);
    // Replies already on their way still come; then the client of the stalled device is closed.
    const auto deadline = Clock::now() + Ms(10000);
    ClientReply r;
    ClientStatus st;
    do {
        st = c.request({0, 0, 1500, 1000, 1, 1}, &r);
    } while (st.ok() && Clock::now() < deadline);
    EXPECT_EQ(st.err, ClientErr::NoReply) << st.message;
    std::this_thread::sleep_for(Ms(1500));
    ASSERT_EQ(kill(srv_->pid(), SIGCONT), 0);
    std::vector<std::vector<U8>> got;
    ASSERT_TRUE(replies_of(kHubPort, {{0, 0, 1500, 1000, 1, 1}, {0, 0, 1500, 1000, 2, 2}}, &got));
}

TEST_F(HubE2e, TheDevicesFileIsReadAgainOnSighup) {
    e2e::ProducerChild prod;
    ASSERT_TRUE(prod.start(e2e::image_setup(0, 64, 48, 64)));
    e2e::TempDir dir;
    const std::string file = dir.file("devices");
    auto write = [&](const std::string& text) {
        FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    };
    write("cam 127.0.0.1:2002 native-listen 127.0.0.1:2003\n");
    ASSERT_TRUE(hub_.start({"--devices", file}));
    std::vector<std::vector<U8>> before, after;
    ASSERT_TRUE(replies_of(kHubPort, {{0, 0, 64, 48, 1, 1}}, &before));
    // The device moves to another native port under another name.
    write("# moved\nlab 127.0.0.1:2002 native-listen 127.0.0.1:2004\n");
    ASSERT_TRUE(hub_.send_signal(SIGHUP));
    const auto deadline = Clock::now() + Ms(5000);
    ClientConnection probe;
    while (!probe.connect("127.0.0.1", 2004, 200).ok() && Clock::now() < deadline)
        std::this_thread::sleep_for(Ms(20));
    ASSERT_TRUE(replies_of(2004, {{0, 0, 64, 48, 1, 1}}, &after));
    EXPECT_EQ(after, before);
    ClientConnection old;
    EXPECT_FALSE(old.connect("127.0.0.1", kHubPort, 500).ok()) << "the old port still listens";
    EXPECT_TRUE(hub_.running());
}

}  // namespace hub_e2e
