// The opt-in event log: nothing while TESKIMGNET_LOG is off, one key=value line per event on stderr
// while it is on, with the connection loop's own hooks counting requests and seeing attach and
// withdraw.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "loop_support.h"
#include "teskimgnetsrv/eventlog.h"

namespace {

using looptest::LoopFixture;
using looptest::ShmObject;

// Standard error redirected into a pipe for the fixture's life.
class EventLog : public LoopFixture {
protected:
    void SetUp() override {
        LoopFixture::SetUp();
        int p[2];
        // Non-blocking, because standard error stays open as the write end: a read from the
        // drained pipe would otherwise wait forever instead of ending the loop in logged().
        ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
        saved_ = dup(STDERR_FILENO);
        dup2(p[1], STDERR_FILENO);
        close(p[1]);
        logRead_ = p[0];
    }
    void TearDown() override {
        // Standard error is restored before its saved copy is closed, and the variable is removed
        // before evlog_init() so that the next test starts with the log off.
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        close(logRead_);
        unsetenv(kEventLogEnv);
        evlog_init();
        LoopFixture::TearDown();
    }
    void switch_log(const char* value) {
        if (value == nullptr)
            unsetenv(kEventLogEnv);
        else
            setenv(kEventLogEnv, value, 1);
        evlog_init();
    }
    // Drains the pipe, so each call returns just what was written since the previous one. The loop
    // ends when read() finds nothing and returns -1.
    std::string logged() {
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = read(logRead_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        return out;
    }
    // One connection from 127.0.0.1:40000 of `requests` requests for the window.
    int connection(int requests, ImgNetRequest window = {0, 0, 8, 8, 1, 1}) {
        // Address and port are passed in network byte order. The accept and end hooks bracket
        // serve(), and reconnect() prepares the fixture for a further connection.
        evlog_accept(htonl(INADDR_LOOPBACK), htons(40000));
        for (int i = 0; i < requests; ++i) queue(window);
        const int rc = serve();
        evlog_end(rc);
        reconnect();
        return rc;
    }

    int saved_ = -1;
    int logRead_ = -1;
};

TEST_F(EventLog, WritesNothingUnlessSwitchedOn) {
    // The cast gives the list a single element type, since a bare nullptr beside string literals
    // would not deduce.
    for (const char* off : {static_cast<const char*>(nullptr), "", "0"}) {
        switch_log(off);
        EXPECT_FALSE(evlog_enabled());
        evlog_start(2002, "/var/lock/teskimgnetctl", 40);
        ASSERT_EQ(connection(1), 0);
        EXPECT_EQ(logged(), "") << "TESKIMGNET_LOG=" << (off ? off : "(unset)");
    }
}

TEST_F(EventLog, LogsStartConnectionsAttachAndWithdrawOneLineEach) {
    switch_log("1");
    ASSERT_TRUE(evlog_enabled());
    evlog_start(2002, "/var/lock/teskimgnetctl", 40);
    ShmObject obj("evlog", 15);
    post(looptest::record_for(obj, 2, 4, 3, 5));
    // Two requests but one attach line: the image is attached once and kept for the second
    // request, and for the next connection.
    ASSERT_EQ(connection(2), 0);
    // Closing the descriptor logs nothing by itself; the withdraw line appears during the next
    // connection, between its accept and end lines.
    obj.close_fd();
    ASSERT_EQ(connection(3), 0);

    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(logged(),
              "start port=2002 fifo=/var/lock/teskimgnetctl pause_ms=40 pid=" + pid + "\n"
              "accept peer=127.0.0.1:40000\n"
              "attach name=" + obj.name() + " size=4x3 pitch=5 type=2 pid=" + pid + "\n"
              "end peer=127.0.0.1:40000 requests=2 result=0\n"
              "accept peer=127.0.0.1:40000\n"
              "withdraw name=" + obj.name() + " size=4x3 type=2 pid=" + pid + " reason=closed\n"
              "end peer=127.0.0.1:40000 requests=3 result=0\n");
}

TEST_F(EventLog, SaysWhenAnImageIsLetGoOfBecauseItsProducerTookThePagesAway) {
    switch_log("1");
    ShmObject obj("evlog-broken", 0);
    post(looptest::record_for(obj, 0, 100, 80, 100));
    ASSERT_EQ(connection(1), 0);
    ASSERT_EQ(ftruncate(obj.fd(), 1000), 0);  // the first reply meets the fault, the second lets go
    // The whole image is requested because the fault needs a page beyond the new end. At pitch 100
    // the default 8 x 8 window stays within the first 1000 bytes, while 100 x 80 reaches byte
    // 7999, past the first 4096-byte page.
    ASSERT_EQ(connection(2, ImgNetRequest{0, 0, 100, 80, 1, 1}), 0);
    const std::string pid = std::to_string(getpid());
    EXPECT_NE(logged().find("withdraw name=" + obj.name() + " size=100x80 type=0 pid=" + pid + " reason=broken\n"),
              std::string::npos);
}

TEST_F(EventLog, EndsAFailedConnectionWithItsResult) {
    switch_log("yes");
    // Calls the hooks directly because connection() queues whole requests only. The five bytes
    // never complete one, so the end line counts requests=0 and carries the result of serve().
    evlog_accept(htonl(INADDR_LOOPBACK), htons(40001));
    queue(std::vector<U8>(5, 0));  // a request cut short: -7
    const int rc = serve();
    evlog_end(rc);
    EXPECT_EQ(rc, IMGSRV_ERR_SHORT);
    EXPECT_EQ(logged(), "accept peer=127.0.0.1:40001\nend peer=127.0.0.1:40001 requests=0 result=-7\n");
}

}  // namespace
