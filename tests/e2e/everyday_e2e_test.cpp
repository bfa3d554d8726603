// What a user relies on around the server, with the real programs: a running teskimgnet-publish stays
// announced across a server restart, a name in use is not taken from its publisher, a grab behind
// stale announcements gets the current image, and the server's event log shows each of these events
// on stderr while its stdout stays silent.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "imagefile.h"
#include "teskimgnetsrv/eventlog.h"
#include "test_emulator.h"
#include "tool_fixtures.h"

namespace {

using e2e::Decoded;
using e2e::Ms;
using e2e::Publisher;
using e2e::TempDir;

// Waits until the FIFO holds at least `bytes` bytes of records.
// Succeeds once the server serves a w x h image: a window one larger each way comes back clipped
// to it (the placeholder is not clipped). The record that announces the image may wait in the FIFO,
// or have been taken already by the connection that probed the server's readiness (each connection
// reads one waiting record first).
::testing::AssertionResult wait_until_served(I32 w, I32 h, Ms timeout = Ms(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    e2e::Reply r;
    while (std::chrono::steady_clock::now() < deadline) {
        if (e2e::fetch_once({0, 0, w + 1, h + 1, 1, 1}, &r) && r.hdr.dx == w && r.hdr.dy == h)
            return ::testing::AssertionSuccess();
        std::this_thread::sleep_for(Ms(20));
    }
    return ::testing::AssertionFailure() << "still served " << e2e::describe(r.hdr);
}

// The lines of an event log that begin with `word`.
std::vector<std::string> log_lines(const std::string& log, const std::string& word) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(word + " ", 0) == 0) out.push_back(line);
    return out;
}

// Every server these tests start writes its event log.
class EverydayE2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(e2e::preconditions_ok());
        ASSERT_TRUE(dir_.ok());
        setenv(kEventLogEnv, "1", 1);
        picture_ = e2e::grey_picture(64, 48, 8);
        std::string err;
        ASSERT_TRUE(picture_write(dir_.file("pic.pgm"), picture_, &err)) << err;
        want_.width = picture_.width;
        want_.height = picture_.height;
        want_.channels = 1;
        want_.depth = 8;
        want_.samples = picture_.samples;
    }
    void TearDown() override { unsetenv(kEventLogEnv); }

    // A grab of the whole image into a new .pgm (grey) or .ppm file, which must hold the picture.
    void expect_grab_gets_the_picture() {
        const std::string out = dir_.file("g" + std::to_string(++grabs_) + (want_.channels == 3 ? ".ppm" : ".pgm"));
        const e2e::ProcessResult r = e2e::grab({"-o", out});
        EXPECT_GRAB_OK(r);
        EXPECT_TRUE(e2e::decodes_to(out, want_));
    }

    // Stops the server and gives its stderr, the event log; its stdout must have stayed empty.
    std::string stop_server(e2e::ServerProcess& srv, int sig = SIGTERM) {
        const e2e::ProcessResult r = srv.stop(sig);
        EXPECT_EQ(r.out, "") << "the server printed on stdout while it ran";
        return r.err;
    }

    TempDir dir_;
    Picture picture_;
    Decoded want_;
    int grabs_ = 0;
};

struct Restart {
    const char* name;
    int signal;  // how the first server ends
};

class PublishAcrossRestarts : public EverydayE2e, public ::testing::WithParamInterface<Restart> {};

TEST_P(PublishAcrossRestarts, TheNextGrabAfterTheRestartGetsThePublishedImage) {
    e2e::ServerProcess first;
    ASSERT_TRUE(first.start());
    Publisher pub;
    ASSERT_TRUE(pub.start(dir_.file("pic.pgm")));
    expect_grab_gets_the_picture();
    const std::string firstLog = stop_server(first, GetParam().signal);
    EXPECT_EQ(log_lines(firstLog, "attach").size(), 1u) << firstLog;

    e2e::ServerProcess second;
    ASSERT_TRUE(second.start());
    // The publisher notices the new server by itself and announces again.
    ASSERT_TRUE(wait_until_served(64, 48));
    expect_grab_gets_the_picture();
    const std::string log = stop_server(second);
    EXPECT_EQ(log_lines(log, "start").size(), 1u) << log;
    const std::vector<std::string> attach = log_lines(log, "attach");
    ASSERT_EQ(attach.size(), 1u) << log;
    EXPECT_EQ(attach[0], "attach name=" + pub.name() + " size=64x48 pitch=64 type=0 pid=" + std::to_string(pub.pid()));
    const e2e::ProcessResult p = pub.stop();
    EXPECT_TRUE(p.exited && p.exit_code == 0) << p.describe() << ": " << p.err;
}

INSTANTIATE_TEST_SUITE_P(Endings, PublishAcrossRestarts,
                         ::testing::Values(Restart{"StoppedInOrderSoItsFifoIsNew", SIGTERM},
                                           Restart{"KilledSoItsFifoIsTakenOver", SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EverydayE2e, ASecondPublisherUnderTheSameNameIsRefusedAndTheFirstKeepsServing) {
    e2e::ServerProcess srv;
    ASSERT_TRUE(srv.start());
    Publisher first;
    ASSERT_TRUE(first.start(dir_.file("pic.pgm")));
    const e2e::ProcessResult second =
        e2e::run_program({TESKIMGNET_PUBLISH_BIN, "--name", first.name(), "--pattern", "16x16"});
    EXPECT_TRUE(second.exited && second.exit_code == 1) << second.describe();
    // The name /proc gives the process: under an emulator that of the emulator.
    std::string comm = "teskimgnet-publ";
    if (TESKIMGNET_TEST_EMULATED) std::ifstream("/proc/" + std::to_string(first.pid()) + "/comm") >> comm;
    EXPECT_NE(second.err.find("shared-memory name " + first.name() + " is in use by process " +
                              std::to_string(first.pid()) + " (" + comm + ")"),
              std::string::npos)
        << second.err;
    EXPECT_NE(second.err.find("--replace"), std::string::npos) << second.err;
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(e2e::shm_object_size(first.name()), 64 * 48) << "the first publisher's object was resized";
    EXPECT_EQ(e2e::fifo_pending_bytes(), static_cast<int>(kTeskImgNetCtlSize)) << "the refused one announced";
    expect_grab_gets_the_picture();
    EXPECT_TRUE(first.running());
    const std::string log = stop_server(srv);
    EXPECT_EQ(log_lines(log, "attach").size(), 1u) << log;
}

TEST_F(EverydayE2e, ReplaceTakesTheNameAndTheFirstPublisherLetsGoWithoutCostingItTheName) {
    e2e::ServerProcess srv;
    ASSERT_TRUE(srv.start());
    Publisher first;
    ASSERT_TRUE(first.start(dir_.file("pic.pgm")));
    expect_grab_gets_the_picture();  // attached

    const Picture other = e2e::rgb_picture(40, 30);
    std::string err;
    ASSERT_TRUE(picture_write(dir_.file("other.ppm"), other, &err)) << err;
    Publisher second;
    ASSERT_TRUE(second.start(dir_.file("other.ppm"), {"--name", first.name(), "--replace"}));
    EXPECT_EQ(second.line(), "published " + first.name() + " 40x30 type 2");
    // The first one sees its name taken and ends, before the server has taken the second one's
    // record: detaching the first one's image must not remove the name, which is the second's now.
    const e2e::ProcessResult r = first.wait();
    EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe() << ": " << r.err;
    EXPECT_NE(r.err.find("no longer names this image: another producer took it over"), std::string::npos) << r.err;
    EXPECT_EQ(e2e::fifo_pending_bytes(), static_cast<int>(kTeskImgNetCtlSize));
    EXPECT_TRUE(e2e::shm_object_exists(first.name()));

    want_ = Decoded{40, 30, 3, 8, other.samples};
    expect_grab_gets_the_picture();
    const std::string log = stop_server(srv);
    EXPECT_EQ(log_lines(log, "attach").size(), 2u) << log;
}

TEST_F(EverydayE2e, AGrabBehindThreeStaleAnnouncementsGetsTheCurrentImage) {
    e2e::ServerProcess srv;
    ASSERT_TRUE(srv.start());
    // Three publishers come and go while no client is connected: their records wait in the FIFO,
    // naming objects that are gone.
    const Picture other = e2e::rgb_picture(40, 30);
    std::string err;
    ASSERT_TRUE(picture_write(dir_.file("other.ppm"), other, &err)) << err;
    for (int i = 0; i < 3; ++i) {
        Publisher stale;
        ASSERT_TRUE(stale.start(dir_.file("other.ppm"), {}, "stale"));
        const e2e::ProcessResult r = stale.stop();
        ASSERT_TRUE(r.exited && r.exit_code == 0) << r.describe() << ": " << r.err;
    }
    Publisher current;
    ASSERT_TRUE(current.start(dir_.file("pic.pgm")));
    ASSERT_EQ(e2e::fifo_pending_bytes(), 4 * static_cast<int>(kTeskImgNetCtlSize));
    expect_grab_gets_the_picture();
    const std::string log = stop_server(srv);
    const std::vector<std::string> attach = log_lines(log, "attach");
    ASSERT_EQ(attach.size(), 1u) << log;
    EXPECT_NE(attach[0].find("name=" + current.name() + " "), std::string::npos) << attach[0];
}

TEST_F(EverydayE2e, TheEventLogHasALinePerStartConnectionAttachAndWithdraw) {
    e2e::ServerProcess srv;
    ASSERT_TRUE(srv.start({"7"}));
    Publisher pub;
    ASSERT_TRUE(pub.start(dir_.file("pic.pgm")));
    expect_grab_gets_the_picture();
    const e2e::ProcessResult p = pub.stop();
    ASSERT_TRUE(p.exited && p.exit_code == 0) << p.describe();
    e2e::Reply reply;
    ASSERT_TRUE(e2e::fetch_once({0, 0, 8, 8, 1, 1}, &reply));
    const std::string log = stop_server(srv);

    const std::vector<std::string> start = log_lines(log, "start");
    ASSERT_EQ(start.size(), 1u) << log;
    EXPECT_EQ(start[0], "start port=2002 fifo=/var/lock/teskimgnetctl pause_ms=7 pid=" + std::to_string(srv.pid()));
    // The harness's readiness probe, the grab and the fetch: three connections, each ended in order.
    const std::vector<std::string> accept = log_lines(log, "accept");
    const std::vector<std::string> end = log_lines(log, "end");
    ASSERT_EQ(accept.size(), 3u) << log;
    ASSERT_EQ(end.size(), 3u) << log;
    for (size_t i = 0; i < end.size(); ++i) {
        EXPECT_EQ(accept[i].rfind("accept peer=127.0.0.1:", 0), 0u) << accept[i];
        EXPECT_EQ(end[i].rfind("end peer=127.0.0.1:", 0), 0u) << end[i];
        EXPECT_NE(end[i].find(" result=0"), std::string::npos) << end[i];
    }
    EXPECT_NE(end[2].find(" requests=1 "), std::string::npos) << end[2];
    const std::string pid = " pid=" + std::to_string(pub.pid());
    EXPECT_EQ(log_lines(log, "attach"),
              std::vector<std::string>{"attach name=" + pub.name() + " size=64x48 pitch=64 type=0" + pid});
    EXPECT_EQ(log_lines(log, "withdraw"),
              std::vector<std::string>{"withdraw name=" + pub.name() + " size=64x48 type=0" + pid + " reason=closed"});
}

TEST_F(EverydayE2e, TheEventLogEndsWithTheFailureThatEndedTheServer) {
    e2e::ServerProcess srv;
    ASSERT_TRUE(srv.start());
    e2e::Client c;
    ASSERT_TRUE(c.connect());
    const std::vector<U8> shortRequest(10, 0);
    ASSERT_TRUE(c.send_bytes(shortRequest));
    const e2e::ProcessResult r = srv.wait_exit();
    EXPECT_TRUE(r.exited && r.exit_code == 253) << r.describe();
    EXPECT_EQ(r.out, "Server Loop returned with Error -75!\n") << "stdout as without the log";
    const std::vector<std::string> end = log_lines(r.err, "end");
    ASSERT_EQ(end.size(), 2u) << r.err;  // the harness's readiness probe, then this connection
    EXPECT_NE(end[1].find(" requests=0 result=-7"), std::string::npos) << end[1];
    EXPECT_EQ(log_lines(r.err, "exit"), std::vector<std::string>{"exit code=-75"});
}

}  // namespace
