// Every result of the connection loop, one table: what the client sends, what the producer link
// holds, and, for the failures no ordinary request produces, a system call made to fail (a seccomp
// filter) or a real condition (a full descriptor table, a data limit). Each case runs the real loop
// in a child process of its own, so that its filter and limits go with it; the test reads the
// loop's result and the replies from the client's end of the socketpair. The pause after each
// reply: a second table, with the sleep trapped so that its length can be read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "loop_support.h"
#include "syscall_fault.h"
#include "teskimgnetsrv/process.h"
#include "teskimgnetsrv/imgsrv.h"
#include "test_emulator.h"

namespace {

using looptest::LoopFixture;
using looptest::ShmObject;
using testsupport::SyscallFault;

// What a case's preparation works on, in the child.
struct Env {
    ImgNetSrvCfg& cfg;
    int fifoWrite;
    const ShmObject& a;  // 4096 bytes, and attached by attach()
    const ShmObject& b;  // a second object, for a record behind the first
};

// Attaches obj as an 8-bit grey image of 64 x 64 announced by this (child) process, which holds the
// object through the descriptor it inherited. False when it could not.
bool attach(Env& e, const ShmObject& obj) {
    TeskImgNetCtl c{};
    ctl_decode(looptest::record_for(obj, 0, 64, 64, 64), &c);
    c.pid = getpid();
    std::array<U8, kTeskImgNetCtlSize> raw{};
    ctl_encode(c, raw);
    return write(e.fifoWrite, raw.data(), raw.size()) == static_cast<ssize_t>(raw.size()) &&
           ctl_update_by_fifo(&e.cfg.fdCtl, &e.cfg.ctl) == 0 && e.cfg.ctl.pid == getpid();
}

// Attached, and then the producer lets go: the loop's first liveness check finds it gone.
bool attached_then_let_go(Env& e) {
    if (!attach(e, e.a)) return false;
    close(e.a.fd());
    return true;
}

bool announce(Env& e, const ShmObject& obj, U32 type) {
    const auto raw = looptest::record_for(obj, type, 64, 64, 64);
    return write(e.fifoWrite, raw.data(), raw.size()) == static_cast<ssize_t>(raw.size());
}

// The lowest descriptor number still free: a limit there leaves no descriptor to open.
rlim_t lowest_free_fd() {
    const int fd = dup(0);
    close(fd);
    return static_cast<rlim_t>(fd);
}

// This process's data size (VmData, in bytes).
rlim_t data_size() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmData:", 0) == 0) return static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024;
    return 0;
}

struct CodeCase {
    const char* what;
    std::vector<U8> bytes;  // what the client sends before it shuts its side
    int rc;
    size_t replies;
    // Runs in the child before the loop; false when the case cannot be set up there.
    std::function<bool(Env&)> prep = {};
    std::vector<SyscallFault> faults = {};  // installed after prep, right before the loop
    std::function<std::string()> report = {};  // runs in the child after the loop; its text comes back
};
void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.what; }

std::vector<U8> req(I32 x0, I32 y0, I32 dx, I32 dy, I32 ix, I32 iy) {
    return looptest::request_bytes(ImgNetRequest{x0, y0, dx, dy, ix, iy});
}

std::vector<U8> cat(std::vector<U8> a, const std::vector<U8>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<U8> kOne = req(0, 0, 8, 8, 1, 1);
constexpr int kCannotPrepare = INT_MIN;  // the case could not be set up in the child
constexpr int kChildDied = INT_MIN + 1;
constexpr int kNoFaults = INT_MIN + 2;  // its failing system calls cannot be made here

class LoopInAChild : public LoopFixture {
protected:
    // The loop over the queued requests in a child; its result, or kCannotPrepare.
    int serve_in_child(const CodeCase& c, const ShmObject& a, const ShmObject& b) {
        shutdown(client_, SHUT_WR);
        int res[2];
        if (pipe(res) != 0) return kCannotPrepare;
        const pid_t child = fork();
        if (child == 0) {
            close(res[0]);
            Env e{cfg_, fifoWrite_, a, b};
            int rc = kCannotPrepare;
            if ((!c.prep || c.prep(e)) && (c.faults.empty() || testsupport::fail_syscalls(c.faults)))
                rc = imgsrv_teskimgnetclient(server_, &cfg_);
            else if (testsupport::syscall_faults_refused())
                rc = kNoFaults;
            (void)!write(res[1], &rc, sizeof rc);
            if (c.report) {
                const std::string r = c.report();
                (void)!write(res[1], r.data(), r.size());
            }
            _exit(0);
        }
        close(res[1]);
        int rc = kCannotPrepare;
        if (read(res[0], &rc, sizeof rc) != sizeof rc) rc = kChildDied;
        report_.clear();
        char text[256];
        for (ssize_t n; (n = read(res[0], text, sizeof text)) > 0;) report_.append(text, static_cast<size_t>(n));
        close(res[0]);
        waitpid(child, nullptr, 0);
        // The child's end of the connection is closed with it; read what it sent.
        close(server_);
        server_ = -1;
        std::vector<U8> got;
        U8 chunk[65536];
        for (ssize_t n; (n = recv(client_, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) got.insert(got.end(), chunk, chunk + n);
        replies_ = looptest::parse_replies(got);
        return rc;
    }

    std::string report_;  // what the case's report wrote in the child
};

class LoopResult : public LoopInAChild, public testing::WithParamInterface<CodeCase> {};

TEST_P(LoopResult, EndsTheConnectionWithItsResultCode) {
    const CodeCase& c = GetParam();
    // The data limit would bind the emulator's own allocations too (the loop's process hung there).
    if (TESKIMGNET_TEST_EMULATED && std::string(c.what).find("no memory") != std::string::npos)
        GTEST_SKIP() << "under an emulator a data limit binds the emulator's own memory";
    ShmObject a("results-a", 4096), b("results-b", 4096);
    if (!c.bytes.empty()) queue(c.bytes);
    const int rc = serve_in_child(c, a, b);
    if (rc == kNoFaults) GTEST_SKIP() << testsupport::kNoSyscallFaults;
    ASSERT_NE(rc, kCannotPrepare) << "the case could not be set up";
    ASSERT_NE(rc, kChildDied) << "the loop's process died";
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(replies_.size(), c.replies);
}

// The address the attach mapped: what a fault on munmap of exactly that mapping matches.
uint64_t attached_at(const Env& e) { return reinterpret_cast<uint64_t>(e.cfg.ctl.img.st); }

// The call behind mmap: 32-bit ARM has only mmap2.
#ifdef SYS_mmap2
constexpr long kSysMmap = SYS_mmap2;
#else
constexpr long kSysMmap = SYS_mmap;
#endif

// shm_open's own flags, for a fault on the open of the object and nothing else.
constexpr uint64_t kShmOpenFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr uint64_t kFdinfoFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;

INSTANTIATE_TEST_SUITE_P(
    Table, LoopResult,
    testing::Values(
        // Orderly ends: 0.
        CodeCase{"client closes at once", {}, 0, 0},
        CodeCase{"dx 0 ends in order", req(0, 0, 0, 10, 1, 1), 0, 0},
        CodeCase{"dx 0 after a served request", cat(kOne, req(0, 0, 0, 0, 0, 0)), 0, 1},
        CodeCase{"the receive meets a reset", kOne, 0, 0, {}, {{SYS_recvfrom, ECONNRESET}}},
        CodeCase{"the receive times out: a vanished peer", kOne, 0, 0, {}, {{SYS_recvfrom, ETIMEDOUT}}},
        // The liveness check and the detach (step 1).
        // The check reads the descriptor's identity, not its link; one that cannot be read is let go
        // of, never a failure. (-201 is left to a broker that cannot be asked.)
        CodeCase{"a descriptor whose identity cannot be read is let go of", cat(kOne, kOne), 0, 2,
                 [](Env& e) { return attach(e, e.a); }, {{SYS_openat, EACCES, 2, kFdinfoFlags}}},
        CodeCase{"-202 the detach cannot resolve the type", kOne, -202, 0,
                 [](Env& e) {
                     if (!attached_then_let_go(e)) return false;
                     e.cfg.ctl.img.type = 12;  // nothing but a damaged record gets here
                     return true;
                 }},
        CodeCase{"-103 the detach cannot unmap", kOne, -103, 0,
                 [](Env& e) {
                     return attached_then_let_go(e) &&
                            testsupport::fail_syscalls({{SYS_munmap, EINVAL, 0, attached_at(e)}});
                 }},
        CodeCase{"-4 the detach cannot remove the name", kOne, -4, 0, attached_then_let_go,
                 {{SYS_unlink, EPERM}, {SYS_unlinkat, EPERM}}},
        CodeCase{"a name the producer removed already is no error", cat(kOne, kOne), 0, 2,
                 [](Env& e) {
                     if (!attached_then_let_go(e)) return false;
                     return shm_unlink(e.a.name().c_str()) == 0;
                 }},
        // The FIFO poll (step 5).
        CodeCase{"-105 reading the FIFO fails", kOne, -105, 0,
                 [](Env& e) {
                     e.cfg.fdCtl = -1;
                     return true;
                 }},
        CodeCase{"-205 no descriptor left to look at the object", kOne, -205, 0,
                 [](Env& e) {
                     const rlimit lim{lowest_free_fd(), lowest_free_fd()};
                     return announce(e, e.a, 0) && setrlimit(RLIMIT_NOFILE, &lim) == 0;
                 }},
        CodeCase{"-205 opening the object fails", kOne, -205, 0, [](Env& e) { return announce(e, e.a, 0); },
                 {{SYS_openat, EMFILE, 2, kShmOpenFlags}}},
        // What the sender can put under the name between the check and the open: the record names
        // no object, and the request is served (the placeholder).
        CodeCase{"a lease at the open drops the record", kOne, 0, 1, [](Env& e) { return announce(e, e.a, 0); },
                 {{SYS_openat, EWOULDBLOCK, 2, kShmOpenFlags}}},
        CodeCase{"a running executable at the open drops the record", kOne, 0, 1,
                 [](Env& e) { return announce(e, e.a, 0); }, {{SYS_openat, ETXTBSY, 2, kShmOpenFlags}}},
        CodeCase{"a symbolic link swapped in drops the record", kOne, 0, 1,
                 [](Env& e) { return announce(e, e.a, 0); }, {{SYS_openat, ELOOP, 2, kShmOpenFlags}}},
        CodeCase{"a directory swapped in drops the record", kOne, 0, 1, [](Env& e) { return announce(e, e.a, 0); },
                 {{SYS_openat, EISDIR, 2, kShmOpenFlags}}},
        CodeCase{"-305 an unlisted type", kOne, -305, 0, [](Env& e) { return announce(e, e.a, 12); }},
        // Three planes of 64 x 64 need more than the 4096 bytes the object has: the attach grows it.
        CodeCase{"-405 sizing the object fails", kOne, -405, 0, [](Env& e) { return announce(e, e.a, 2); },
                 {{SYS_ftruncate, EFBIG}}},
        CodeCase{"-505 mapping the object fails", kOne, -505, 0, [](Env& e) { return announce(e, e.a, 0); },
                 {{kSysMmap, ENODEV, 3, MAP_SHARED}}},
        CodeCase{"-705 releasing the image before fails", kOne, -705, 0,
                 [](Env& e) {
                     return attach(e, e.a) && announce(e, e.b, 0) &&
                            testsupport::fail_syscalls({{SYS_munmap, EINVAL, 0, attached_at(e)}});
                 }},
        CodeCase{"a part of a record is dropped", kOne, 0, 1,
                 [](Env& e) { return write(e.fifoWrite, "part", 4) == 4; }},
        // The request (steps 3 to 11).
        CodeCase{"-6 the receive fails", kOne, -6, 0, {}, {{SYS_recvfrom, ENOMEM}}},
        CodeCase{"-7 short request", std::vector<U8>(10, 1), -7, 0},
        CodeCase{"-208 the attached image's type does not resolve", kOne, -208, 0,
                 [](Env& e) {
                     if (!attach(e, e.a)) return false;
                     e.cfg.ctl.img.type = 12;
                     return true;
                 }},
        CodeCase{"-9 dy 0", req(0, 0, 10, 0, 1, 1), -9, 0},
        CodeCase{"-9 width below its step", req(0, 0, 3, 10, 5, 1), -9, 0},
        CodeCase{"-9 a window clipped to nothing", req(64, 0, 10, 10, 1, 1), -9, 0,
                 [](Env& e) { return attach(e, e.a); }},
        CodeCase{"-10 no memory for the reply buffer", req(0, 0, 8000, 8000, 1, 1), -10, 0,
                 [](Env&) {
                     const rlimit lim{data_size() + (16u << 20), RLIM_INFINITY};
                     return setrlimit(RLIMIT_DATA, &lim) == 0;
                 }},
        CodeCase{"-11 the send fails", kOne, -11, 0, {}, {{SYS_sendto, EPIPE}}},
        CodeCase{"-12 incrx 0", req(0, 0, 10, 10, 0, 1), -12, 0},
        CodeCase{"-12 incry negative", req(0, 0, 10, 10, 1, -1), -12, 0},
        CodeCase{"-12 dx negative", req(0, 0, -5, 10, 1, 1), -12, 0},
        CodeCase{"-12 dy negative", req(0, 0, 10, -1, 1, 1), -12, 0},
        CodeCase{"-12 a negative x0 on an attached image", req(-1, 0, 8, 8, 1, 1), -12, 0,
                 [](Env& e) { return attach(e, e.a); }},
        CodeCase{"negative offsets are fine without a producer", req(-5, -7, 4, 4, 2, 2), 0, 1},
        CodeCase{"-13 placeholder above 64 Mi pixels", req(0, 0, 8193, 8193, 1, 1), -13, 0},
        CodeCase{"-13 products that would wrap 32 bits", req(0, 0, INT32_MAX, INT32_MAX, 1, 1), -13, 0}),
    [](const testing::TestParamInfo<CodeCase>& i) {
        std::string n = i.param.what;
        std::replace_if(n.begin(), n.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
        return n;
    });

// ---- the pause after each reply -----------------------------------------------------------------

#if defined(__x86_64__)
// The sleeps the loop asked for, trapped: each is recorded and returns at once.
struct Sleeps {
    int count = 0;
    timespec first{};
} gSleeps;

void on_sigsys(int, siginfo_t* si, void* ctx) {
    auto* uc = static_cast<ucontext_t*>(ctx);
    greg_t* r = uc->uc_mcontext.gregs;
    // nanosleep(req, rem) or clock_nanosleep(clock, flags, req, rem)
    const auto* req = reinterpret_cast<const timespec*>(si->si_syscall == SYS_nanosleep ? r[REG_RDI] : r[REG_RDX]);
    if (gSleeps.count++ == 0) gSleeps.first = *req;
    r[REG_RAX] = 0;
}

bool trap_sleeps() {
    struct sigaction sa {};
    sa.sa_sigaction = on_sigsys;
    sa.sa_flags = SA_SIGINFO;
    return sigaction(SIGSYS, &sa, nullptr) == 0 && testsupport::trap_syscalls({SYS_nanosleep, SYS_clock_nanosleep});
}
#endif

struct PauseCase {
    I32 restMs;
    int sleeps;            // sleeps for three replies
    long seconds, nanos;   // the length of each
};
void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.restMs << " ms"; }

class Pause : public LoopInAChild, public testing::WithParamInterface<PauseCase> {};

TEST_P(Pause, FollowsEachReplyForItsMillisecondsAndIsSkippedAtZeroOrBelow) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "reads the trapped call's registers of x86_64";
#else
    const PauseCase& p = GetParam();
    ShmObject a("pause-a", 4096), b("pause-b", 4096);
    cfg_.rest_ms = p.restMs;
    for (int i = 0; i < 3; ++i) queue(kOne);
    CodeCase c{"pause", {}, 0, 3, [](Env&) { return trap_sleeps(); }, {}, [] {
                   return std::to_string(gSleeps.count) + " " + std::to_string(gSleeps.first.tv_sec) + " " +
                          std::to_string(gSleeps.first.tv_nsec);
               }};
    ASSERT_EQ(serve_in_child(c, a, b), 0);
    EXPECT_EQ(replies_.size(), 3u);
    const std::string none = "0 0 0";
    EXPECT_EQ(report_, p.sleeps == 0 ? none
                                     : std::to_string(p.sleeps) + " " + std::to_string(p.seconds) + " " +
                                           std::to_string(p.nanos));
#endif
}

INSTANTIATE_TEST_SUITE_P(Table, Pause,
                         testing::Values(PauseCase{kDefaultRestMs, 3, 0, 40000000}, PauseCase{250, 3, 0, 250000000},
                                         PauseCase{1500, 3, 1, 500000000}, PauseCase{0, 0, 0, 0},
                                         PauseCase{-5, 0, 0, 0}, PauseCase{INT32_MIN, 0, 0, 0}),
                         [](const testing::TestParamInfo<PauseCase>& i) {
                             return i.param.restMs < 0 ? "minus" + std::to_string(-static_cast<int64_t>(i.param.restMs))
                                                       : std::to_string(i.param.restMs);
                         });

}  // namespace
