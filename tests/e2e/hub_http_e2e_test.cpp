// The hub's HTTP front against the real server, the real hub and real teskimgnet-publish: the web
// bridge's attacks repeated (header lines of 8000 bytes, a 100 GiB body, 60 heads at a byte a second,
// 8192 x 8192 placeholder views, foreign Host names) with the hub's memory bounded and its pages
// answered meanwhile; the memory attacks on a large image (slow readers of streams, PNGs and frames,
// native clients that never read, one address holding every connection) within --max-memory; a slow
// viewer kept on recent frames; many more than 32 streams at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/wire.h"

#include <atomic>
#include <functional>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "hub_http_client.h"
#include "tool_fixtures.h"

// AddressSanitizer keeps freed blocks in its quarantine and ignores the allocator's settings: the
// hub's resident size says nothing of what it holds there.
#if defined(__SANITIZE_ADDRESS__)
#define HUB_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HUB_UNDER_ASAN 1
#endif
#endif

namespace {

using e2e::Ms;
using Clock = std::chrono::steady_clock;

// While the attacks run the hub stays below this resident size. Measured at 14 to 20 MiB: each
// attacking connection holds at most one 8 KiB head, the refused views nothing.
constexpr long kRssBoundKiB = 64 * 1024;

// The hub with its HTTP side on a port of its own choosing, read from its first line.
class HttpHub {
public:
    ~HttpHub() { stop(); }

    ::testing::AssertionResult start(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{TESKIMGNET_HUB_BIN, "--http", "127.0.0.1:0", "--linger", "500"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (auto st = proc_.start(argv); !st) return st;
        const auto deadline = Clock::now() + Ms(5000);
        while (proc_.out_so_far().find('\n') == std::string::npos) {
            if (!proc_.running() || Clock::now() > deadline) {
                const e2e::ProcessResult r = proc_.kill_and_reap();
                return ::testing::AssertionFailure() << "hub did not get ready (" << r.describe() << "): " << r.err;
            }
            std::this_thread::sleep_for(Ms(10));
        }
        const std::string& line = proc_.out_so_far();
        const std::string mark = "http://127.0.0.1:";
        const size_t at = line.find(mark);
        if (at == std::string::npos) return ::testing::AssertionFailure() << "no HTTP address in: " << line;
        port_ = std::stoi(line.substr(at + mark.size()));
        return ::testing::AssertionSuccess();
    }

    long rss_kib() const { return hubtest::proc_status_kib(proc_.pid(), "VmRSS:"); }

    e2e::ProcessResult stop(Ms* took = nullptr) {
        if (!proc_.running()) return result_;
        const auto t0 = Clock::now();
        proc_.send_signal(SIGTERM);
        result_ = proc_.wait(Ms(5000));
        if (took != nullptr) *took = std::chrono::duration_cast<Ms>(Clock::now() - t0);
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

class HubHttpE2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(e2e::preconditions_ok());
        srv_ = std::make_unique<e2e::ServerProcess>();
        ASSERT_TRUE(srv_->start({"40"}));
    }

    void TearDown() override {
        // A test skipped before its hub is up has no hub to end.
        if (hub_.port() != 0) {
            Ms took{0};
            const e2e::ProcessResult h = hub_.stop(&took);
            EXPECT_TRUE(h.exited && h.exit_code == 0) << "hub: " << h.describe() << ": " << h.err.substr(0, 2000);
            EXPECT_LT(took, Ms(1000)) << "SIGTERM took this long to end the hub";
        }
        pub_.stop();
        EXPECT_TRUE(srv_->running()) << "the server ended";
        srv_->stop(SIGTERM);
    }

    // A moving 640 x 480 colour pattern at 25 frames a second.
    ::testing::AssertionResult publish_pattern() {
        return pub_.start("640x480", {"--type", "rgb", "--fps", "25", "--pattern"}, "http");
    }

    std::unique_ptr<e2e::ServerProcess> srv_;
    e2e::Publisher pub_;
    HttpHub hub_;
};

int64_t now_unix_ms() {
    return std::chrono::duration_cast<Ms>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string json_field(const std::string& json, const std::string& name) {
    const size_t at = json.find("\"" + name + "\":");
    if (at == std::string::npos) return "<none>";
    size_t pos = at + name.size() + 3;
    if (json[pos] == '"') return json.substr(pos + 1, json.find('"', pos + 1) - pos - 1);
    return json.substr(pos, json.find_first_of(",}", pos) - pos);
}

// One kind of attacking connection: what it sends first, what it keeps sending, and the answer due.
struct Attack {
    const char* name;
    int connections;
    std::string head;       // sent at once
    std::string drip;       // then sent over and over until the hub answers or closes
    Ms dripEvery;
    int status;             // the 4xx the hub answers with
};

TEST_F(HubHttpE2e, AttacksOfTheBridgeCostBoundedMemoryWhilePagesAndStatusStillAnswer) {
    // No producer: the views asked for are the server's placeholder at 8192 x 8192.
    ASSERT_TRUE(hub_.start());
    const std::string get = "GET /stream.mjpg HTTP/1.1\r\nHost: localhost\r\n";
    const std::vector<Attack> attacks = {
        {"header lines of 8000 bytes", 20, get, "X-Long: " + std::string(8000, 'x') + "\r\n", Ms(1), 431},
        {"a 100 GiB body", 20, get + "Content-Length: 107374182400\r\n\r\n", std::string(65536, 'b'), Ms(1), 413},
        {"a byte a second", 60, "", "G", Ms(1000), 408},
        {"8192 x 8192 placeholder streams", 10, "GET /stream.mjpg?window=0,0,8192,8192 HTTP/1.1\r\nHost: localhost\r\n\r\n",
         "", Ms(0), 400},
        {"8192 x 8192 placeholder frames", 10, "GET /frame.bin?window=0,0,8192,8192 HTTP/1.1\r\nHost: localhost\r\n\r\n",
         "", Ms(0), 400},
        {"a foreign Host", 10, "GET /status HTTP/1.1\r\nHost: rebind.example\r\n\r\n", "", Ms(0), 421},
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::vector<std::vector<int>> statuses(attacks.size());
    for (size_t a = 0; a < attacks.size(); ++a) {
        statuses[a].assign(static_cast<size_t>(attacks[a].connections), 0);
        for (int i = 0; i < attacks[a].connections; ++i) {
            threads.emplace_back([&, a, i] {
                const Attack& at = attacks[a];
                const int fd = hubtest::connect_local(hub_.port());
                if (fd < 0) return;
                timeval tv{0, 200000};
                setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
                hubtest::send_all(fd, at.head);
                const std::string slow = "GET /status HTTP/1.1\r\n";
                for (size_t k = 0; !stop && !at.drip.empty(); ++k) {
                    char c;
                    if (recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) break;  // an answer, or the close
                    const std::string& bytes = at.dripEvery >= Ms(1000) ? std::string(1, slow[k % slow.size()]) : at.drip;
                    if (!hubtest::send_all(fd, bytes) && errno != EAGAIN) break;
                    std::this_thread::sleep_for(at.dripEvery);
                }
                statuses[a][static_cast<size_t>(i)] = hubtest::read_response(fd, Ms(8000)).status;
                close(fd);
            });
        }
    }
    // Meanwhile a viewer's page and the status answer within a second, every time.
    long worstRss = 0;
    Ms worstAnswer{0};
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < Ms(7000)) {
        for (const char* path : {"/", "/status", "/viewer.js"}) {
            const auto q = Clock::now();
            const hubtest::Response r = hubtest::get(hub_.port(), path, {}, Ms(2000));
            EXPECT_EQ(r.status, 200) << path;
            worstAnswer = std::max(worstAnswer, std::chrono::duration_cast<Ms>(Clock::now() - q));
        }
        worstRss = std::max(worstRss, hub_.rss_kib());
        std::this_thread::sleep_for(Ms(100));
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    EXPECT_LT(worstAnswer, Ms(1000));
    EXPECT_GT(worstRss, 0);
    EXPECT_LT(worstRss, kRssBoundKiB) << "KiB resident at the worst";
    RecordProperty("worst_rss_kib", std::to_string(worstRss));
    for (size_t a = 0; a < attacks.size(); ++a)
        for (int s : statuses[a]) EXPECT_EQ(s, attacks[a].status) << attacks[a].name;
    EXPECT_TRUE(hub_.running());
}

// A connection from a given loopback address (127.0.0.0/8 is all ours) whose receive buffer is as
// small as the kernel allows: a reader that never reads holds the hub's bytes, not its own.
int connect_from(const std::string& from, int port, bool tinyBuffer) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (tinyBuffer) {
        const int small = 1;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &a.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string spread_address(int i) { return "127.1." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200); }

// The status of the reply whose head has come on fd within timeout; 0 for none (still waiting, or
// the hub holds it back).
int status_within(int fd, Ms timeout) {
    std::string buf;
    const auto until = Clock::now() + timeout;
    char tmp[256];
    while (buf.find("\r\n") == std::string::npos && Clock::now() < until) {
        const ssize_t n = recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
        if (n == 0) break;
        if (n > 0) buf.append(tmp, static_cast<size_t>(n));
        else std::this_thread::sleep_for(Ms(20));
    }
    return buf.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(buf.c_str() + 9) : 0;
}

struct MemoryAttack {
    const char* name;
    int clients;
    std::function<std::string(int)> request;  // the bytes client i sends; empty for a native one
    std::function<std::vector<U8>(int)> native;
};

// Each attack of the issue at CI's scale, on a 2048 x 2048 colour image (12 MiB a frame): the hub's
// resident size stays within its idle size and --max-memory while it lasts (plus the frames it must
// fetch and the connections' own small buffers) and falls back near the idle size once the
// attackers are gone; the views beyond the bound are refused with 503, never rendered.
TEST_F(HubHttpE2e, MemoryAttacksStayWithinMaxMemoryAndItIsGivenBackAfter) {
#ifdef HUB_UNDER_ASAN
    GTEST_SKIP() << "resident sizes under AddressSanitizer are its quarantine's";
#endif
    ASSERT_TRUE(pub_.start("2048x2048", {"--type", "rgb", "--fps", "10", "--pattern"}, "http"));
    constexpr long kMaxMiB = 64;
    ASSERT_TRUE(hub_.start({"--listen", "127.0.0.1:2003", "--max-memory", std::to_string(kMaxMiB)}));
    // A viewer watching throughout, so that the device is fetched and its frames are the idle size.
    hubtest::Stream viewer;
    ASSERT_TRUE(viewer.open(hub_.port(), "/stream.mjpg?step=8"));
    hubtest::Part part;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(viewer.next(&part));
    std::this_thread::sleep_for(Ms(1500));
    const long idle = hub_.rss_kib();
    ASSERT_GT(idle, 0);
    // The bound: idle, the budget, and what the budget leaves out (the connections' buffers, and
    // the frame the upstream is filling while the newest is encoded).
    const long bound = idle + (kMaxMiB + 32) * 1024;
    auto get = [](const std::string& target) {
        return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    };
    const std::vector<MemoryAttack> attacks = {
        {"slow readers of distinct quality=100 streams", 150,
         [&](int i) { return get("/stream.mjpg?quality=100&window=0,0," + std::to_string(2048 - i) + ",2048"); }, {}},
        {"slow readers of distinct PNG snapshots", 150,
         [&](int i) { return get("/snapshot.png?window=0,0," + std::to_string(2048 - i) + ",2048"); }, {}},
        {"slow readers of distinct frames", 150,
         [&](int i) { return get("/frame.bin?window=0,0," + std::to_string(2048 - i) + ",2048"); }, {}},
        {"native clients of distinct 1 MB windows that never read", 300, {}, [](int i) {
             std::vector<U8> req(kImgNetRequestSize);
             wire_encode_request(ImgNetRequest{0, 0, 2048 - i, 170, 1, 1},
                                 std::span<U8, kImgNetRequestSize>(req.data(), kImgNetRequestSize));
             return req;
         }},
    };
    for (const MemoryAttack& at : attacks) {
        SCOPED_TRACE(at.name);
        std::vector<int> fds;
        for (int i = 0; i < at.clients; ++i) {
            const int fd = connect_from(spread_address(i), at.native ? 2003 : hub_.port(), true);
            ASSERT_GE(fd, 0) << "client " << i;
            if (at.native) {
                const std::vector<U8> req = at.native(i);
                ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
            } else {
                ASSERT_TRUE(hubtest::send_all(fd, at.request(i)));
            }
            fds.push_back(fd);
        }
        long worst = 0;
        const auto t0 = Clock::now();
        while (Clock::now() - t0 < Ms(4000)) {
            worst = std::max(worst, hub_.rss_kib());
            const hubtest::Response st = hubtest::get(hub_.port(), "/status", {}, Ms(2000));
            EXPECT_EQ(st.status, 200) << "the status answers throughout";
            std::this_thread::sleep_for(Ms(100));
        }
        EXPECT_LT(worst, bound) << "KiB resident at the worst; idle " << idle;
        if (!at.native) {
            int refused = 0;
            for (int fd : fds) refused += status_within(fd, Ms(10)) == 503 ? 1 : 0;
            EXPECT_GT(refused, 0) << "views beyond the bound get 503";
        }
        for (int fd : fds) close(fd);
        // Given back: near the idle size again.
        long after = hub_.rss_kib();
        for (const auto t1 = Clock::now(); after > idle + 24 * 1024 && Clock::now() - t1 < Ms(15000);) {
            std::this_thread::sleep_for(Ms(200));
            after = hub_.rss_kib();
        }
        EXPECT_LE(after, idle + 24 * 1024) << "KiB resident after; idle " << idle << ", worst " << worst;
        RecordProperty(std::string("worst_rss_kib_") + std::to_string(&at - attacks.data()), std::to_string(worst));
    }
    // One address with more connections than its share: the rest are closed at once, while the page
    // and /status answer from another address, and the viewer keeps its frames.
    std::vector<int> mine;
    for (int i = 0; i < 300; ++i) {
        const int fd = connect_from("127.0.0.9", hub_.port(), false);
        ASSERT_GE(fd, 0);
        hubtest::send_all(fd, get("/stream.mjpg?window=0,0,8,8"));
        mine.push_back(fd);
    }
    int served = 0;
    for (int fd : mine) served += status_within(fd, Ms(3000)) == 200 ? 1 : 0;
    EXPECT_EQ(served, 256) << "the default --max-per-address";
    for (const char* path : {"/", "/status", "/devices.json"}) EXPECT_EQ(hubtest::get(hub_.port(), path).status, 200) << path;
    EXPECT_TRUE(viewer.next(&part));
    for (int fd : mine) close(fd);
}

// A server at pause 0 answers thousands of replies a second: watched by browsers only, it is fetched
// at --max-fps, each stream gets its own fps=, and no frame is encoded that no stream takes.
TEST_F(HubHttpE2e, APauseZeroDeviceIsFetchedAtTheCapAndEachStreamAtItsRate) {
    srv_->stop(SIGTERM);
    srv_ = std::make_unique<e2e::ServerProcess>();
    ASSERT_TRUE(srv_->start({"0"}));
    ASSERT_TRUE(publish_pattern());
    ASSERT_TRUE(hub_.start({"--max-fps", "20"}));
    hubtest::Stream capped, slow;
    ASSERT_TRUE(capped.open(hub_.port(), "/stream.mjpg?step=4"));
    ASSERT_TRUE(slow.open(hub_.port(), "/stream.mjpg?step=4&fps=4"));
    hubtest::Part p;
    ASSERT_TRUE(capped.next(&p));
    ASSERT_TRUE(slow.next(&p));
    const std::string before = hubtest::get(hub_.port(), "/status").body;
    std::set<std::string> fast, few;
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < Ms(3000)) {
        capped.read_some(1 << 20, Ms(100));
        slow.read_some(1 << 20, Ms(10));
        while (capped.take(&p)) fast.insert(p.headers["x-frame"]);
        while (slow.take(&p)) few.insert(p.headers["x-frame"]);
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    const std::string after = hubtest::get(hub_.port(), "/status").body;
    EXPECT_LE(static_cast<double>(fast.size()), 20 * s + 2) << "frames a second at most --max-fps";
    EXPECT_GE(fast.size(), 10u);
    EXPECT_LE(static_cast<double>(few.size()), 4 * s + 2) << "frames a second at most the stream's fps=";
    EXPECT_GE(few.size(), 3u);
    const long frames = std::stol(json_field(after, "frames")) - std::stol(json_field(before, "frames"));
    const long encodes = std::stol(json_field(after, "jpeg_encodes")) - std::stol(json_field(before, "jpeg_encodes"));
    EXPECT_LE(static_cast<double>(frames), 20 * s + 3) << "the device is fetched at the cap, not at its rate";
    // A frame is counted when it arrives and its encode when done: at the first /status one frame
    // may be encoding and one waiting, both counted before and encoded after. An encode per stream
    // would be about few.size() more.
    EXPECT_LE(encodes, frames + 2) << "one encode per frame for both streams of the same view";
}

TEST_F(HubHttpE2e, ASlowViewerIsSentRecentFramesNotAQueueOfOldOnes) {
    ASSERT_TRUE(publish_pattern());
    ASSERT_TRUE(hub_.start());
    hubtest::Stream s;
    ASSERT_TRUE(s.open(hub_.port(), "/stream.mjpg"));
    // About 1 MB a second, well below what the stream would take at 25 frames a second.
    const auto t0 = Clock::now();
    int64_t worst = 0;
    int parts = 0;
    uint64_t lastSeq = 0;
    while (Clock::now() - t0 < Ms(6000)) {
        s.read_some(32768, Ms(1000));
        std::this_thread::sleep_for(Ms(30));
        hubtest::Part p;
        while (s.take(&p)) {
            const uint64_t seq = std::stoull(p.headers["x-frame"]);
            EXPECT_GE(seq, lastSeq);
            lastSeq = seq;
            if (Clock::now() - t0 > Ms(1500)) worst = std::max<int64_t>(worst, now_unix_ms() - std::stoll(p.headers["x-frame-time"]));
            ++parts;
        }
    }
    EXPECT_GT(parts, 10);
    EXPECT_LT(worst, 1000) << "ms: the oldest frame the slow viewer got";
    RecordProperty("worst_age_ms", std::to_string(worst));
}

TEST_F(HubHttpE2e, ManyMoreThan32StreamsAreServedWithOneEncodePerFrame) {
    ASSERT_TRUE(publish_pattern());
    ASSERT_TRUE(hub_.start());
    constexpr int kStreams = 120;
    std::vector<std::unique_ptr<hubtest::Stream>> streams;
    for (int i = 0; i < kStreams; ++i) {
        streams.push_back(std::make_unique<hubtest::Stream>());
        ASSERT_TRUE(streams.back()->open(hub_.port(), "/stream.mjpg?step=2")) << "stream " << i;
    }
    const std::string before = hubtest::get(hub_.port(), "/status").body;
    EXPECT_EQ(json_field(before, "viewers"), std::to_string(kStreams));
    for (auto& s : streams) {
        hubtest::Part p;
        std::set<std::string> seen;  // distinct frames: a part may be sent again after a second
        while (seen.size() < 5) {
            ASSERT_TRUE(s->next(&p));
            seen.insert(p.headers["x-frame"]);
        }
        EXPECT_EQ(p.headers["x-window"], "0,0,640,480");
    }
    const std::string after = hubtest::get(hub_.port(), "/status").body;
    const long frames = std::stol(json_field(after, "frames")) - std::stol(json_field(before, "frames"));
    const long encodes = std::stol(json_field(after, "jpeg_encodes")) - std::stol(json_field(before, "jpeg_encodes"));
    EXPECT_GE(frames, 3);
    EXPECT_LE(encodes, frames + 1) << "one JPEG encode per frame, whatever the number of viewers";
}

}  // namespace
