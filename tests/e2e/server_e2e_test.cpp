// The server program on its own, without a producer: command line, stop signals, listener failures,
// and the placeholder replies of the window request protocol.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "case_name.h"
#include "harness.h"
#include "teskimgnetsrv/imgsrv.h"
#include "syscall_fault.h"

namespace {

using e2e::Client;
using e2e::Ms;
using e2e::ProcessResult;
using e2e::Reply;
using e2e::ServerProcess;

std::string server_loop_error(int code) { return "Server Loop returned with Error " + std::to_string(code) + "!\n"; }

std::array<U8, kImgNetRequestSize> encoded(const ImgNetRequest& r) {
    std::array<U8, kImgNetRequestSize> b{};
    wire_encode_request(r, b);
    return b;
}

class ServerE2E : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(e2e::preconditions_ok()); }

    // The server ended by itself through a listener failure: message, status 253, FIFO removed.
    // Sets *err to the server's standard error, for the cases that say something there.
    void expect_failed_with(int code, std::string* err = nullptr) {
        const ProcessResult st = srv_.wait_exit();
        if (err != nullptr) *err = st.err;
        ASSERT_TRUE(st.ended) << "server still running; stdout \"" << st.out << "\"";
        EXPECT_TRUE(st.exited) << st.describe();
        EXPECT_EQ(st.exit_code, 253) << st.describe();
        EXPECT_EQ(st.out, server_loop_error(code));
        EXPECT_FALSE(e2e::fifo_exists());
    }

    // The server still serves: a new client gets a placeholder reply.
    void expect_still_serving() {
        ASSERT_TRUE(srv_.running());
        Reply r;
        ASSERT_TRUE(e2e::fetch_once({0, 0, 10, 10, 1, 1}, &r));
        EXPECT_EQ(r.hdr.bytes, 128);
    }

    ServerProcess srv_;
};

// ---- command line ------------------------------------------------------------------------------

std::string usage_text(const std::string& argv0) {
    const std::string blank(79, ' ');
    const std::string under(79, '_');
    return "\n" + under + "\n" + blank + "\n" +
           "  TeskImgNetSrv v.1.0.3.- TeskLinux Image Transfer over Network.\n" +
           "  " + std::string(77, '-') + "\n" + blank + "\n" +
           "  Usage: " + argv0 + " [ms]\n" + blank + "\n" +
           "  ms,  delay time between two images, default value: 40 ms." + std::string(22, ' ') + "\n" +
           blank + "\n" + under + "\n" + blank + "\n";
}

class UsageE2E : public ServerE2E, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(UsageE2E, ABadFirstArgumentPrintsTheUsageTextAndExits46WithoutAFifo) {
    ASSERT_TRUE(srv_.launch(GetParam()));
    const ProcessResult st = srv_.wait_exit();
    ASSERT_TRUE(st.ended);
    EXPECT_TRUE(st.exited) << st.describe();
    EXPECT_EQ(st.exit_code, 46);
    EXPECT_EQ(st.out, usage_text(TESKIMGNETSRV_BIN));
    EXPECT_EQ(st.err, "");
    EXPECT_FALSE(e2e::fifo_exists());
}

INSTANTIATE_TEST_SUITE_P(Arguments, UsageE2E,
                         ::testing::Values(std::vector<std::string>{"abc"}, std::vector<std::string>{"-5"},
                                           std::vector<std::string>{""},
                                           std::vector<std::string>{"abc", "10"}),
                         [](const auto& i) {
                             std::string name;
                             for (const std::string& a : i.param)
                                 name += (name.empty() ? "" : "_then_") + testsupport::case_name(a);
                             return name;
                         });

TEST(UsageOnAClosedPipe, StillEndsWithStatus46NotBySigpipe) {
    // stdout is a pipe nobody reads any more: flushing the usage text at exit must not raise SIGPIPE.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    const std::vector<std::string> command = e2e::launch_argv({TESKIMGNETSRV_BIN, "-h"});
    std::vector<char*> cargv;
    for (const auto& a : command) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Should it wrongly start serving, it must not outlive the test.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        signal(SIGPIPE, SIG_DFL);
        dup2(p[1], STDOUT_FILENO);
        execvp(cargv[0], cargv.data());
        _exit(127);
    }
    close(p[1]);
    int status = 0;
    pid_t got = 0;
    for (int i = 0; i < 500 && (got = waitpid(pid, &status, WNOHANG)) == 0; ++i) usleep(10000);
    if (got == 0) {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
        FAIL() << "the server did not end by itself";
    }
    ASSERT_EQ(got, pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 46);
}

// ---- signals, listener failures (the single-instance lock: startup_e2e_test.cpp) ----------------

struct SignalCase {
    int sig;
    bool clientConnected;  // a client is being served (the server waits in its receive)
};

class StopSignalE2E : public ServerE2E, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(StopSignalE2E, EndsTheServerByThatSignalAndRemovesTheFifo) {
    ASSERT_TRUE(srv_.start({"0"}));
    Client c;
    if (GetParam().clientConnected) {
        Reply r;
        ASSERT_TRUE(c.connect());
        ASSERT_TRUE(c.request({0, 0, 8, 8, 1, 1}, &r));
    }
    const ProcessResult st = srv_.stop(GetParam().sig);
    ASSERT_TRUE(st.ended) << "still running after the signal";
    EXPECT_FALSE(st.exited) << st.describe();
    EXPECT_EQ(st.term_signal, GetParam().sig) << st.describe();
    EXPECT_EQ(st.out, "");
    EXPECT_FALSE(e2e::fifo_exists());
    if (GetParam().clientConnected) {
        EXPECT_TRUE(c.expect_closed_without_reply());
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalE2E,
                         ::testing::Values(SignalCase{SIGINT, false}, SignalCase{SIGTERM, false},
                                           SignalCase{SIGQUIT, false}, SignalCase{SIGTERM, true}),
                         [](const auto& info) {
                             return std::string(sigabbrev_np(info.param.sig)) +
                                    (info.param.clientConnected ? "_WhileServing" : "_Idle");
                         });

// ---- a client that vanishes ------------------------------------------------------------------------

// The server's own descriptor of the connection whose local end is `client`, duplicated into this
// process (pidfd_getfd: root may take a copy of another process's descriptor); -1 when none is found.
int servers_end_of(pid_t server, int client) {
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    if (getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return -1;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, server, 0));
    if (pidfd < 0) return -1;
    int found = -1;
    for (int fd = 0; fd < 64 && found < 0; ++fd) {
        const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
        if (copy < 0) continue;
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        if (getpeername(copy, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 && peer.sin_port == mine.sin_port &&
            peer.sin_addr.s_addr == mine.sin_addr.s_addr)
            found = copy;
        else
            close(copy);
    }
    close(pidfd);
    return found;
}

int int_option(int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    return getsockopt(fd, level, name, &v, &len) == 0 ? v : -2;
}

TEST_F(ServerE2E, EachAcceptedConnectionNoticesAVanishedPeerWithinHalfAMinute) {
    ASSERT_TRUE(srv_.start({"0"}));
    Client c;
    ASSERT_TRUE(c.connect());
    Reply r;
    ASSERT_TRUE(c.request({0, 0, 8, 8, 1, 1}, &r));  // accepted and served
    const int s = servers_end_of(srv_.pid(), c.fd());
    if (s < 0 && errno == ENOSYS) GTEST_SKIP() << "no pidfd_getfd here";
    ASSERT_GE(s, 0) << "the server's end of the connection";
    EXPECT_EQ(int_option(s, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(int_option(s, IPPROTO_TCP, TCP_KEEPIDLE), 10);
    EXPECT_EQ(int_option(s, IPPROTO_TCP, TCP_KEEPINTVL), 5);
    EXPECT_EQ(int_option(s, IPPROTO_TCP, TCP_KEEPCNT), 4);
    EXPECT_EQ(int_option(s, IPPROTO_TCP, TCP_USER_TIMEOUT), 30000);
    close(s);
    c.close();
    expect_still_serving();
}

TEST_F(ServerE2E, APortHeldByAnotherSocketEndsTheServerWithMinus3) {
    struct Fd {
        int fd;
        ~Fd() { if (fd >= 0) close(fd); }
    } h{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    const int holder = h.fd;
    ASSERT_GE(holder, 0);
    // Reuse lets the holder bind over connections of earlier tests in TIME_WAIT; the server's bind
    // still fails, since the port has a listener.
    const int one = 1;
    ASSERT_EQ(setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(e2e::kPort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    // With the event log on, the reason in words on standard error; without it, nothing there.
    setenv("TESKIMGNET_LOG", "1", 1);
    ASSERT_TRUE(srv_.launch({"0"}));
    unsetenv("TESKIMGNET_LOG");
    std::string err;
    expect_failed_with(-3, &err);
    EXPECT_EQ(e2e::explanations(err), "teskimgnetsrv: cannot listen on 0.0.0.0:2002: Address already in use\n")
        << "the reason in words, on standard error only";
    e2e::ServerProcess quiet;
    ASSERT_TRUE(quiet.launch({"0"}));
    const ProcessResult st = quiet.wait_exit();
    EXPECT_EQ(st.out, server_loop_error(-3));
    EXPECT_EQ(st.err, "") << "without the event log the console shows the fixed messages only";
}

// The listener's and the frame's system calls made to fail (a seccomp filter in the server, installed
// right before its exec): each way out with its message and status.
struct SyscallCase {
    const char* name;
    testsupport::SyscallFault fault;
    int status;       // exit status; 0: the server keeps serving
    std::string out;  // its complete stdout
    bool fifoLeft;    // the FIFO exists afterwards
    std::string err = {};  // its complete stderr
};
void PrintTo(const SyscallCase& c, std::ostream* os) { *os << c.name; }

class FailingCallE2E : public ServerE2E, public ::testing::WithParamInterface<SyscallCase> {};

TEST_P(FailingCallE2E, EndsTheServerWithItsMessageAndStatus) {
    if (!testsupport::syscall_faults_supported()) GTEST_SKIP() << testsupport::kNoSyscallFaults;
    const SyscallCase& c = GetParam();
    const testsupport::SyscallFault f = c.fault;
    setenv("TESKIMGNET_LOG", "1", 1);  // the explanations come with the event log
    ASSERT_TRUE(srv_.launch({"0"}, [f] { testsupport::fail_syscalls({f}); }));
    unsetenv("TESKIMGNET_LOG");
    if (c.status == 0) {
        ASSERT_TRUE(srv_.wait_ready());
        expect_still_serving();
        return;
    }
    const ProcessResult st = srv_.wait_exit();
    ASSERT_TRUE(st.ended) << "server still running";
    EXPECT_TRUE(st.exited) << st.describe();
    EXPECT_EQ(st.exit_code, c.status);
    EXPECT_EQ(st.out, c.out);
    EXPECT_EQ(e2e::explanations(st.err), c.err);
    EXPECT_EQ(e2e::fifo_exists(), c.fifoLeft);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FailingCallE2E,
    ::testing::Values(
        SyscallCase{"InstallingAStopSignalHandler", {SYS_rt_sigaction, EINVAL, 0, SIGINT}, 255,
                    "Signal Handling failed!\n", false},
        SyscallCase{"CreatingTheSocket", {SYS_socket, EMFILE}, 253, server_loop_error(-1), false,
                    "teskimgnetsrv: cannot create the listening socket: Too many open files\n"},
        SyscallCase{"SettingAddressReuse", {SYS_setsockopt, ENOPROTOOPT, 2, SO_REUSEADDR}, 253,
                    server_loop_error(-2), false,
                    "teskimgnetsrv: cannot set SO_REUSEADDR on the listening socket: Protocol not available\n"},
        SyscallCase{"Listening", {SYS_listen, EADDRINUSE}, 253, server_loop_error(-4), false,
                    "teskimgnetsrv: cannot listen on 0.0.0.0:2002: Address already in use\n"},
        // Best effort: a connection without keepalive is still served.
        SyscallCase{"SettingKeepalive", {SYS_setsockopt, ENOPROTOOPT, 2, TCP_KEEPIDLE}, 0, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- placeholder replies -----------------------------------------------------------------------

TEST_F(ServerE2E, APlaceholderReplyCarriesTheHatchAndTheEmptyBarAtFrame0) {
    ASSERT_TRUE(srv_.start({"0"}));
    Client c;
    ASSERT_TRUE(c.connect());
    Reply r;
    ASSERT_TRUE(c.request({0, 0, 64, 48, 2, 2}, &r));
    EXPECT_EQ(e2e::describe(r.hdr), "{796, 0, 0, 64, 48, 2, 2}");
    ASSERT_EQ(r.payload.size(), 32u * 24u);
    // 32 x 24 samples: box rows 24/2 + 10 = 22 and 23 across all 32 columns, 64 with no marker yet.
    for (int y = 22; y < 24; ++y)
        for (int x = 0; x < 32; ++x) ASSERT_EQ(r.payload[y * 32 + x], 64) << x << "," << y;
    EXPECT_EQ(r.payload[4], 200);             // (4, 0): hatch
    EXPECT_EQ(r.payload[21 * 32 + 3], 200);   // (3, 21): hatch just above the box
    EXPECT_EQ(r.payload[0], 0);               // untouched pixels of a fresh buffer are cleared
    EXPECT_EQ(r.payload, e2e::placeholder_oracle(32, 24, 0));

    // A 32-wide box has 224 marker slots for 32 columns: frames 1 to 6 show none, frame 7 column 0.
    for (U32 frame = 1; frame <= 7; ++frame) {
        ASSERT_TRUE(c.request({0, 0, 64, 48, 2, 2}, &r));
        ASSERT_EQ(r.payload, e2e::placeholder_oracle(32, 24, frame)) << "frame " << frame;
    }
    EXPECT_EQ(r.payload[22 * 32 + 0], 255);
    EXPECT_EQ(r.payload[23 * 32 + 0], 255);
    EXPECT_EQ(r.payload[22 * 32 + 1], 64);
}

TEST_F(ServerE2E, TheMarkerAdvancesPerReplyAndRestartsOnANewConnection) {
    ASSERT_TRUE(srv_.start({"0"}));
    // A 448-wide box moves its marker two columns per frame; 448 x 20 puts the box on row 19 alone.
    const ImgNetRequest req{0, 0, 448, 20, 1, 1};
    Client c;
    ASSERT_TRUE(c.connect());
    for (U32 frame = 0; frame < 4; ++frame) {
        Reply r;
        ASSERT_TRUE(c.request(req, &r));
        ASSERT_EQ(r.payload, e2e::placeholder_oracle(448, 20, frame)) << "frame " << frame;
    }
    Reply r;
    ASSERT_TRUE(c.request(req, &r));  // frame 4: marker on columns 6 and 7
    const U8* row19 = r.payload.data() + 19 * 448;
    EXPECT_EQ(row19[5], 64);
    EXPECT_EQ(row19[6], 255);
    EXPECT_EQ(row19[7], 255);
    EXPECT_EQ(row19[8], 64);
    c.close();

    Client c2;
    ASSERT_TRUE(c2.connect());
    ASSERT_TRUE(c2.request(req, &r));
    EXPECT_EQ(r.payload, e2e::placeholder_oracle(448, 20, 0)) << "a new connection starts at frame 0";
    ASSERT_TRUE(c2.request(req, &r));
    EXPECT_EQ(r.payload, e2e::placeholder_oracle(448, 20, 1));
}

TEST_F(ServerE2E, RequestsSentBackToBackGetOneReplyEachInOrder) {
    ASSERT_TRUE(srv_.start({"0"}));
    const std::array<ImgNetRequest, 3> reqs{{{0, 0, 10, 10, 1, 1}, {3, 4, 20, 6, 2, 3}, {0, 0, 5, 5, 2, 1}}};
    std::vector<U8> all;
    for (const auto& q : reqs) {
        const auto b = encoded(q);
        all.insert(all.end(), b.begin(), b.end());
    }
    Client c;
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(c.send_bytes(all));
    Reply r;
    ASSERT_TRUE(c.read_reply(&r));
    EXPECT_EQ(e2e::describe(r.hdr), "{128, 0, 0, 10, 10, 1, 1}");
    EXPECT_EQ(r.payload, e2e::placeholder_oracle(10, 10, 0));
    ASSERT_TRUE(c.read_reply(&r));
    EXPECT_EQ(e2e::describe(r.hdr), "{48, 3, 4, 20, 6, 2, 3}");
    EXPECT_EQ(r.payload, e2e::placeholder_oracle(10, 2, 1));
    ASSERT_TRUE(c.read_reply(&r));
    EXPECT_EQ(e2e::describe(r.hdr), "{38, 0, 0, 5, 5, 2, 1}");  // 5 / 2 gives 2 samples per row
    EXPECT_EQ(r.payload, e2e::placeholder_oracle(2, 5, 2));
    EXPECT_TRUE(c.expect_silence(Ms(100)));
}

// ---- connections that end in order -------------------------------------------------------------

enum class Ending { WidthZero, Close, Reset };

class OrderlyEndE2E : public ServerE2E, public ::testing::WithParamInterface<Ending> {};

TEST_P(OrderlyEndE2E, TheNextClientIsServed) {
    ASSERT_TRUE(srv_.start({"0"}));
    Client c;
    ASSERT_TRUE(c.connect());
    Reply r;
    ASSERT_TRUE(c.request({0, 0, 10, 10, 1, 1}, &r));
    switch (GetParam()) {
    case Ending::WidthZero:
        ASSERT_TRUE(c.send_request({0, 0, 0, 10, 1, 1}));
        EXPECT_TRUE(c.expect_closed_without_reply());
        break;
    case Ending::Close:
        c.close();
        break;
    case Ending::Reset:
        c.reset();
        break;
    }
    expect_still_serving();
    EXPECT_EQ(srv_.out_so_far(), "");
}

INSTANTIATE_TEST_SUITE_P(Endings, OrderlyEndE2E,
                         ::testing::Values(Ending::WidthZero, Ending::Close, Ending::Reset),
                         [](const auto& info) {
                             return std::string(info.param == Ending::WidthZero ? "RequestOfWidth0"
                                                : info.param == Ending::Close   ? "ClientCloses"
                                                                                : "ClientResets");
                         });

// All other fields 0 as well: the width test comes before the step checks, so this is an orderly end
// and not a refused request.
TEST_F(ServerE2E, AWidthZeroFirstRequestGetsNoReply) {
    ASSERT_TRUE(srv_.start({"0"}));
    Client c;
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(c.send_request({0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(c.expect_closed_without_reply());
    expect_still_serving();
}

TEST_F(ServerE2E, ASecondClientWaitsUntilTheFirstHasGone) {
    ASSERT_TRUE(srv_.start({"0"}));
    Client first, second;
    Reply r;
    ASSERT_TRUE(first.connect());
    ASSERT_TRUE(first.request({0, 0, 10, 10, 1, 1}, &r));
    ASSERT_TRUE(second.connect());
    ASSERT_TRUE(second.send_request({0, 0, 12, 12, 1, 1}));
    EXPECT_TRUE(second.expect_silence(Ms(300)));
    ASSERT_TRUE(first.request({0, 0, 10, 10, 1, 1}, &r)) << "the first client is still served";
    first.close();
    ASSERT_TRUE(second.read_reply(&r));
    EXPECT_EQ(e2e::describe(r.hdr), "{172, 0, 0, 12, 12, 1, 1}");
    EXPECT_EQ(r.payload, e2e::placeholder_oracle(12, 12, 0));
}

// A client that sends nothing while another waits holds the server for at most the idle bound
// (shortened for the test through its environment variable); it is then let go like a client that
// vanished, and the next one is served. One that keeps sending requests within the bound keeps its
// connection.
TEST_F(ServerE2E, ASilentClientIsLetGoAfterTheIdleBoundAndTheNextOneIsServed) {
    constexpr int kBoundMs = 1500;
    ASSERT_TRUE(srv_.launch({"0"}, [] { setenv(kImgSrvTestIdleEnv, std::to_string(kBoundMs).c_str(), 1); }));
    ASSERT_TRUE(srv_.wait_ready());
    Client steady;
    ASSERT_TRUE(steady.connect());
    Reply r;
    const auto until = std::chrono::steady_clock::now() + Ms(2 * kBoundMs);
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(steady.request({0, 0, 10, 10, 1, 1}, &r)) << "a client within the bound keeps its place";
        std::this_thread::sleep_for(Ms(kBoundMs / 3));
    }
    steady.close();

    Client silent, next;
    ASSERT_TRUE(silent.connect());
    // Connections are accepted in the order they came: the silent one first.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(next.connect());
    ASSERT_TRUE(next.request({0, 0, 12, 12, 1, 1}, &r, Ms(4 * kBoundMs))) << "served once the bound ran out";
    EXPECT_EQ(e2e::describe(r.hdr), "{172, 0, 0, 12, 12, 1, 1}");
    EXPECT_GE(std::chrono::steady_clock::now() - start, Ms(kBoundMs / 2)) << "the silent one held it meanwhile";
    EXPECT_TRUE(silent.expect_closed_without_reply(Ms(100))) << "closed when its bound ran out";
    EXPECT_TRUE(srv_.running());
}

// Alone, a client keeps the server however long it pauses; once another client waits, a pause
// shorter than the bound still keeps it, and only a silence of the whole bound lets it go.
TEST_F(ServerE2E, AnIdleClientIsKeptWhileAloneAndLetGoOnceAnotherWaits) {
    constexpr int kBoundMs = 1000;
    ASSERT_TRUE(srv_.launch({"0"}, [] { setenv(kImgSrvTestIdleEnv, std::to_string(kBoundMs).c_str(), 1); }));
    ASSERT_TRUE(srv_.wait_ready());
    Client paused;
    ASSERT_TRUE(paused.connect());
    Reply r;
    ASSERT_TRUE(paused.request({0, 0, 10, 10, 1, 1}, &r));
    std::this_thread::sleep_for(Ms(3 * kBoundMs));  // the scenario: a pause far beyond the bound
    ASSERT_TRUE(paused.request({0, 0, 10, 10, 1, 1}, &r)) << "kept while nobody else wants the server";

    Client next;
    ASSERT_TRUE(next.connect());
    ASSERT_TRUE(next.send_request({0, 0, 12, 12, 1, 1}));
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(Ms(kBoundMs / 3));
        ASSERT_TRUE(paused.request({0, 0, 10, 10, 1, 1}, &r)) << "a pause within the bound keeps its place";
    }
    ASSERT_TRUE(next.read_reply(&r, Ms(10 * kBoundMs))) << "served once the first was silent for the bound";
    EXPECT_EQ(e2e::describe(r.hdr), "{172, 0, 0, 12, 12, 1, 1}");
    EXPECT_TRUE(paused.expect_closed_without_reply(Ms(100)));
    EXPECT_TRUE(srv_.running());
}

// ---- requests that end the server --------------------------------------------------------------

struct FailCase {
    const char* name;
    std::vector<U8> bytes;  // what the client sends
    int code;               // the listener's code in the message
};

std::vector<U8> bytes_of(const ImgNetRequest& r) {
    const auto b = encoded(r);
    return {b.begin(), b.end()};
}

class FailingRequestE2E : public ServerE2E, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FailingRequestE2E, EndsTheServerWithItsCodeAndNoReply) {
    ASSERT_TRUE(srv_.start({"0"}));
    Client c;
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(c.send_bytes(GetParam().bytes));
    EXPECT_TRUE(c.expect_closed_without_reply(Ms(5000)));
    expect_failed_with(GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, FailingRequestE2E,
    ::testing::Values(FailCase{"ShortRequestOf10Bytes", std::vector<U8>(10, 1), -75},
                      FailCase{"HeightZero", bytes_of({0, 0, 10, 0, 1, 1}), -95},
                      FailCase{"WidthBelowItsStep", bytes_of({0, 0, 3, 10, 4, 1}), -95},
                      FailCase{"StepXZero", bytes_of({0, 0, 10, 10, 0, 1}), -125},
                      FailCase{"StepYNegative", bytes_of({0, 0, 10, 10, 1, -1}), -125},
                      FailCase{"WidthNegative", bytes_of({0, 0, -5, 10, 1, 1}), -125},
                      FailCase{"HeightNegative", bytes_of({0, 0, 10, -1, 1, 1}), -125},
                      FailCase{"PlaceholderAbove64MiB", bytes_of({0, 0, 8193, 8193, 1, 1}), -135}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerE2E, AClientGoneBeforeTheSendEndsTheServerWithMinus115NotBySigpipe) {
    ASSERT_TRUE(srv_.start({"0"}));
    Client c;
    ASSERT_TRUE(c.connect());
    // The reset follows the request at once; drawing a 16-megabyte placeholder takes the server far
    // longer, so its send meets a connection that is already gone.
    ASSERT_TRUE(c.send_request({0, 0, 4000, 4000, 1, 1}));
    c.reset();
    expect_failed_with(-115);
}

}  // namespace
