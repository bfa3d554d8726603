// What the harness's parts share and the tests do not see: deadlines, descriptors, children.
#pragma once

#include "harness.h"

#include "test_emulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

namespace e2e::internal {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative time-out as "wait for ever". Fractions are cut
// off: with 0.9 ms left the result is 0 and poll only looks.
inline int ms_left(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Reads errno, so it must be called before anything else that could change it.
inline std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Setting -1 makes a second call do nothing, so destructors can call this after an explicit close.
inline void close_fd(int* fd) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
}

// In a freshly forked child: `deathSig` when the test process dies (0: none), default signal handling,
// nothing inherited but 0..keepUpTo. Only async-signal-safe calls.
inline void child_prepare(pid_t parent, int keepUpTo, int deathSig) {
    if (deathSig != 0) {
        prctl(PR_SET_PDEATHSIG, deathSig);
        // If the parent died between the fork and the prctl, no death signal would ever come; the
        // changed parent pid shows that case.
        if (getppid() != parent) _exit(127);
    }
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    // Handlers fall back to the default on exec, but ignored signals stay ignored, so they are
    // reset here. The calls for SIGKILL and SIGSTOP fail, which does no harm.
    for (int s = 1; s < NSIG; ++s) sigaction(s, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives exec as well: a signal blocked in the test would stay blocked in
    // the program.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (syscall(SYS_close_range, static_cast<unsigned>(keepUpTo + 1), ~0U, 0U) != 0) {
        // Kernels before 5.9: close them one by one.
        const long maxFd = sysconf(_SC_OPEN_MAX);
        for (long fd = keepUpTo + 1; fd < (maxFd > 0 ? maxFd : 1024); ++fd) close(static_cast<int>(fd));
    }
}

// Waits for pid with a time-out; true when it was reaped (status set).
inline bool wait_pid(pid_t pid, Ms timeout, int* status) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) return true;
        // An error such as ECHILD, when the child was already reaped elsewhere, ends the wait at
        // once; status is then not set.
        if (r < 0 && errno != EINTR) return false;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(Ms(2));
    }
}

inline bool read_line(int fd, std::string* line, Ms timeout) {
    const auto deadline = Clock::now() + timeout;
    line->clear();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int pr = poll(&p, 1, ms_left(deadline));
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) return false;
        char c;
        // One byte at a time, so nothing behind the newline is taken from the descriptor and lost
        // to the next call. The newline itself is not stored. On a time-out or end of file the
        // line keeps the part read so far.
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\n') return true;
        line->push_back(c);
    }
}

// The socket starts non-blocking so that the time-out can bound the connect. On failure *fdOut
// stays -1; on success the caller owns the descriptor.
inline ::testing::AssertionResult connect_loopback(int* fdOut, Ms timeout) {
    *fdOut = -1;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return ::testing::AssertionFailure() << errno_text("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (errno != EINPROGRESS) {
            const auto f = ::testing::AssertionFailure() << errno_text("connect to 127.0.0.1:2002");
            ::close(fd);
            // The message was built before the close, which could have overwritten errno.
            return f;
        }
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
            ::close(fd);
            return ::testing::AssertionFailure() << "connect to 127.0.0.1:2002 timed out";
        }
        int soErr = 0;
        socklen_t len = sizeof soErr;
        // A failed connect makes the socket writable too; only SO_ERROR tells it from a completed
        // one.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
        if (soErr != 0) {
            ::close(fd);
            return ::testing::AssertionFailure() << "connect to 127.0.0.1:2002: " << std::strerror(soErr);
        }
    }
    // Back to blocking; every wait goes through poll with a deadline.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    *fdOut = fd;
    return ::testing::AssertionSuccess();
}

}  // namespace e2e::internal
