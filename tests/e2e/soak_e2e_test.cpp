// The soak run: one server at pause 0 serves 15000 connections and 150000 replies, from clients
// that close or reset between requests, end with a width-0 request or leave without asking
// anything, while a producer comes, shrinks its object under the server, comes back and goes again.
// Every reply must be what the producer's state at that moment gives, the server must never stop
// serving, and at the end it may hold no more descriptors, mappings or memory than after the first
// hundred connections.
//
// The counts scale with TESKIMGNET_SOAK_SCALE (a factor, default 1): TESKIMGNET_SOAK_SCALE=20
// ctest -L soak runs it twenty times as long.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"
#include "test_emulator.h"

#if defined(__SANITIZE_ADDRESS__)
#define SOAK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SOAK_UNDER_ASAN 1
#endif
#endif

namespace {

using e2e::Client;
using e2e::Ms;
using e2e::ProducerChild;
using e2e::Reply;

// The producer's image: 64 x 48, three planes (type 2), 9216 bytes, so 3 pages. The window samples
// every other pixel of all of it, the pages past the first included.
constexpr I32 kW = 64, kH = 48;
constexpr ImgNetRequest kWindow{0, 0, kW, kH, 2, 2};
constexpr int64_t kObjectBytes = 3 * (int64_t{kW} * kH);
constexpr int64_t kCutTo = 4096;  // what the producer leaves of its object when it shrinks it

// The producer's part in each cycle of kPhases * kPhaseLength connections; it acts at the start of
// a phase, between two connections.
enum Phase { kNone, kAnnounced, kShrunk, kBack, kGone, kPhases };
constexpr int kPhaseLength = 10;
constexpr int kCycle = kPhases * kPhaseLength;

// How a connection ends, by its number.
enum Ending { kCloseAndWait, kReset, kLeaveAtOnce, kWidthZero, kCloseAndGo, kEndings };

double soak_scale() {
    const char* s = std::getenv("TESKIMGNET_SOAK_SCALE");
    const double f = s != nullptr ? std::atof(s) : 1.0;
    return f > 0 ? f : 1.0;
}

// How much more resident memory than after the first hundred connections the end may show. None
// without AddressSanitizer. With it, the runtime keeps freed blocks in a quarantine (kept at 1 MB
// for this server) and its own records of allocations grow for a while, up to about 5 MB here.
#ifdef SOAK_UNDER_ASAN
constexpr long kRssSlackKb = 8192;
void prepare_server_environment() {
    const char* o = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(o != nullptr ? o : "") + ":quarantine_size_mb=1").c_str(), 1);
}
#else
constexpr long kRssSlackKb = 0;
void prepare_server_environment() {}
#endif

// What the server holds; each count read from /proc.
struct Holdings {
    int fds = 0;
    int mappings = 0;
    long rssKb = 0;
};

Holdings holdings(pid_t pid) {
    Holdings h;
    const std::string proc = "/proc/" + std::to_string(pid);
    if (DIR* d = opendir((proc + "/fd").c_str())) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++h.fds;
        closedir(d);
    }
    std::ifstream maps(proc + "/maps");
    for (std::string line; std::getline(maps, line);) ++h.mappings;
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) h.rssKb = std::atol(line.c_str() + 6);
    return h;
}

std::string describe(const Holdings& h) {
    return std::to_string(h.fds) + " descriptors, " + std::to_string(h.mappings) + " mappings, " +
           std::to_string(h.rssKb) + " kB resident";
}

class SoakE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(e2e::preconditions_ok());
        prepare_server_environment();
        ASSERT_TRUE(srv_.start({"0"}));
        planes_ = {0, int64_t{kW} * kH - 1, 2 * (int64_t{kW} * kH - 1)};
    }

    // The producer's part at the start of each phase.
    ::testing::AssertionResult act(Phase phase) {
        switch (phase) {
            case kAnnounced: {
                prod_ = std::make_unique<ProducerChild>();
                auto r = prod_->start(e2e::image_setup(2, kW, kH, kW));
                served_ = e2e::expected_window(prod_->expected_object(), planes_, kW, 1, kWindow);
                attached_ = true;
                return r;
            }
            case kShrunk: {
                auto r = prod_->truncate(kCutTo);
                // The reply that meets the cut reads zeros for the lost pages; the guard then
                // releases the image, and the placeholder follows.
                served_ = e2e::expected_window(e2e::served_object(*prod_, kCutTo, kObjectBytes), planes_, kW, 1,
                                               kWindow);
                cutPending_ = true;
                return r;
            }
            case kBack:
                // The server sizes the object again: the pages the producer gave up come back as zeros.
                attached_ = true;
                cutPending_ = false;
                return prod_->announce();
            case kGone: {
                auto r = prod_->exit();
                prod_.reset();
                attached_ = false;
                return r;
            }
            default: return ::testing::AssertionSuccess();
        }
    }

    // One request and its reply, checked against what the producer's state gives.
    ::testing::AssertionResult exchange(Client& c, I32* nr) {
        Reply r;
        if (auto ok = c.request(kWindow, &r, Ms(10000)); !ok) return ok;
        ++replies_;
        if (attached_ || cutPending_) {
            const bool cut = cutPending_;
            cutPending_ = false;
            if (cut) attached_ = false;
            const ImgNetReplyHeader want{static_cast<I32>(28 + served_.size()), 0, 0, kW, 3 * kH, 2, 2};
            if (e2e::describe(r.hdr) != e2e::describe(want) || r.payload != served_)
                return ::testing::AssertionFailure()
                       << (cut ? "the reply that met the cut" : "an image reply") << " differs: header "
                       << e2e::describe(r.hdr);
            return ::testing::AssertionSuccess();
        }
        const std::vector<U8> want = e2e::placeholder_oracle(kW / 2, kH / 2, static_cast<U32>((*nr)++));
        if (e2e::describe(r.hdr) != e2e::describe({static_cast<I32>(28 + want.size()), 0, 0, kW, kH, 2, 2}) ||
            r.payload != want)
            return ::testing::AssertionFailure() << "placeholder frame " << *nr - 1 << " differs: header "
                                                 << e2e::describe(r.hdr);
        return ::testing::AssertionSuccess();
    }

    // Connection number k: some requests, then the ending of its number.
    ::testing::AssertionResult connection(int k) {
        Client c;
        if (auto ok = c.connect(Ms(5000)); !ok) return ok;
        const Ending ending = static_cast<Ending>(k % kEndings);
        if (ending == kLeaveAtOnce) return ::testing::AssertionSuccess();
        const int requests = 1 + (k * 7) % 24;
        I32 nr = 0;
        for (int i = 0; i < requests; ++i)
            if (auto ok = exchange(c, &nr); !ok) return ok << " (connection " << k << ", request " << i << ")";
        switch (ending) {
            case kReset: c.reset(); break;
            case kCloseAndWait: shutdown(c.fd(), SHUT_WR); return c.expect_closed_without_reply(Ms(5000));
            case kWidthZero:
                if (auto ok = c.send_request({0, 0, 0, 10, 1, 1}); !ok) return ok;
                return c.expect_closed_without_reply(Ms(5000));
            default: break;
        }
        return ::testing::AssertionSuccess();
    }

    // A connection that ends in order and waits until the server has closed it: the server then
    // holds nothing of it.
    ::testing::AssertionResult settle() {
        Reply r;
        auto ok = e2e::fetch_once(kWindow, &r, Ms(10000));
        if (ok) ++replies_;
        return ok;
    }

    e2e::ServerProcess srv_;
    std::unique_ptr<ProducerChild> prod_;
    std::vector<int64_t> planes_;
    std::vector<U8> served_;  // the payload of an image reply in the current phase
    bool attached_ = false;
    bool cutPending_ = false;
    long replies_ = 0;
};

TEST_F(SoakE2E, ThousandsOfConnectionsWhileAProducerComesShrinksAndGoesLeaveTheServerServingAndHoldingNoMore) {
    // A whole number of cycles, so that the end finds the producer gone, as after the first hundred.
    const int cycles = std::max(3, static_cast<int>(300 * soak_scale()));
    const int connections = cycles * kCycle;
    ASSERT_EQ(100 % kCycle, 0);
    Holdings first;
    for (int k = 0; k < connections; ++k) {
        if (k % kPhaseLength == 0) {
            ASSERT_TRUE(act(static_cast<Phase>(k / kPhaseLength % kPhases))) << "connection " << k;
        }
        ASSERT_TRUE(connection(k)) << "server " << (srv_.running() ? "running" : "gone");
        if (k + 1 == 100) {
            ASSERT_TRUE(settle());
            first = holdings(srv_.pid());
            ASSERT_TRUE(first.fds > 0 && first.mappings > 0 && first.rssKb > 0) << "/proc unreadable";
        }
    }
    ASSERT_TRUE(settle());
    const Holdings last = holdings(srv_.pid());
    RecordProperty("connections", connections);
    RecordProperty("replies", static_cast<int>(replies_));
    std::printf("soak: %d connections, %ld replies; after 100 connections %s, at the end %s\n", connections, replies_,
                describe(first).c_str(), describe(last).c_str());

    ASSERT_TRUE(srv_.running());
    EXPECT_EQ(srv_.out_so_far(), "") << "the server printed while serving";
    EXPECT_LE(last.fds, first.fds);
    EXPECT_LE(last.mappings, first.mappings);
    // Under an emulator the resident memory is mostly the emulator's, whose translated code grows
    // as new paths run: there it says nothing about the server.
    if (!TESKIMGNET_TEST_EMULATED) {
        EXPECT_LE(last.rssKb, first.rssKb + kRssSlackKb);
    }
}

}  // namespace

// A client that leaves in the middle of a reply still ends the server (its send fails: -11 in the
// loop, -115 from the listener). A service manager restarts it; that start must serve at once.
TEST(RestartE2E, AClientThatLeavesInTheMiddleOfAReplyEndsTheServerAndTheNextStartServesAtOnce) {
    ASSERT_TRUE(e2e::preconditions_ok());
    {
        e2e::ServerProcess srv;
        ASSERT_TRUE(srv.start({"0"}));
        Client c;
        ASSERT_TRUE(c.connect());
        // 16 MB of placeholder: far more than the socket buffers hold, so the server is still sending
        // when the header has arrived.
        ASSERT_TRUE(c.send_request({0, 0, 4000, 4000, 1, 1}));
        Reply r;
        ASSERT_TRUE(c.read_reply_header(&r, Ms(10000)));
        c.reset();
        const e2e::ProcessResult st = srv.wait_exit(Ms(10000));
        ASSERT_TRUE(st.ended);
        EXPECT_TRUE(st.exited) << st.describe();
        EXPECT_EQ(st.exit_code, 253) << st.describe();
        EXPECT_EQ(st.out, "Server Loop returned with Error -115!\n");
    }
    e2e::ServerProcess next;
    ASSERT_TRUE(next.start({"0"}, Ms(2000)));
    Reply r;
    ASSERT_TRUE(e2e::fetch_once({0, 0, 10, 10, 1, 1}, &r));
    EXPECT_EQ(e2e::describe(r.hdr), "{128, 0, 0, 10, 10, 1, 1}");
    EXPECT_EQ(r.payload[4], 200) << "the placeholder's hatch";
}
