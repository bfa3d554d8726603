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

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

void close_fd(int* fd) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
}

// In a freshly forked child: `deathSig` when the test process dies (0: none), default signal handling,
// nothing inherited but 0..keepUpTo. Only async-signal-safe calls.
void child_prepare(pid_t parent, int keepUpTo, int deathSig) {
    if (deathSig != 0) {
        prctl(PR_SET_PDEATHSIG, deathSig);
        if (getppid() != parent) _exit(127);
    }
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) sigaction(s, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (syscall(SYS_close_range, static_cast<unsigned>(keepUpTo + 1), ~0U, 0U) != 0) {
        // Kernels before 5.9: close them one by one.
        const long maxFd = sysconf(_SC_OPEN_MAX);
        for (long fd = keepUpTo + 1; fd < (maxFd > 0 ? maxFd : 1024); ++fd) close(static_cast<int>(fd));
    }
}

// Waits for pid with a time-out; true when it was reaped (status set).
bool wait_pid(pid_t pid, Ms timeout, int* status) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) return false;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(Ms(2));
    }
}

bool read_line(int fd, std::string* line, Ms timeout) {
    const auto deadline = Clock::now() + timeout;
    line->clear();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int pr = poll(&p, 1, ms_left(deadline));
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) return false;
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\n') return true;
        line->push_back(c);
    }
}

::testing::AssertionResult connect_loopback(int* fdOut, Ms timeout) {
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
            return f;
        }
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
            ::close(fd);
            return ::testing::AssertionFailure() << "connect to 127.0.0.1:2002 timed out";
        }
        int soErr = 0;
        socklen_t len = sizeof soErr;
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

}  // namespace

// ---- preconditions -----------------------------------------------------------------------------

bool fifo_exists() {
    struct stat st {};
    return lstat(kFifoPath, &st) == 0;
}

bool port_taken() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    // The server binds with SO_REUSEADDR too: connections of an earlier run lingering in TIME_WAIT do
    // not count, only a socket that is bound or listening.
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(fd);
    return taken;
}

::testing::AssertionResult preconditions_ok() {
    if (fifo_exists())
        return ::testing::AssertionFailure()
               << kFifoPath << " exists: another server runs (or one was killed and left it); "
               << "not touching it";
    if (port_taken()) return ::testing::AssertionFailure() << "TCP port 2002 is taken by another program";
    return ::testing::AssertionSuccess();
}

// ---- child processes ---------------------------------------------------------------------------

std::string ProcessResult::describe() const {
    if (!ended) return "did not end in time";
    if (exited) return "exit " + std::to_string(exit_code);
    return "signal " + std::to_string(term_signal) + " (" + strsignal(term_signal) + ")";
}

std::vector<std::string> launch_argv(const std::vector<std::string>& argv) {
    std::vector<std::string> command{TESKIMGNET_TEST_EMULATOR};
    if (command.empty() || argv.empty()) return argv;
    // qemu-user: -0 sets the guest's argv[0], then the program and its arguments.
    command.insert(command.end(), {"-0", argv[0]});
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !reaped_) kill_and_reap();
    close_fd(&outFd_);
    close_fd(&errFd_);
    close_fd(&inFd_);
}

::testing::AssertionResult ChildProcess::start(const std::vector<std::string>& argv,
                                               const std::string& stdinData,
                                               const std::function<void()>& inChild) {
    if (pid_ > 0) return ::testing::AssertionFailure() << "child already started";
    if (argv.empty()) return ::testing::AssertionFailure() << "no program given";
    const std::vector<std::string> command = launch_argv(argv);
    std::vector<char*> cargv;
    for (const auto& a : command) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    int outP[2], errP[2], inP[2] = {-1, -1}, execP[2];
    if (pipe2(outP, O_CLOEXEC) != 0 || pipe2(errP, O_CLOEXEC) != 0 || pipe2(execP, O_CLOEXEC) != 0)
        return ::testing::AssertionFailure() << errno_text("pipe2");
    const bool feed = !stdinData.empty();
    if (feed && pipe2(inP, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << errno_text("pipe2");
    const int devNull = feed ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC);

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return ::testing::AssertionFailure() << errno_text("fork");
    if (pid == 0) {
        // dup2 clears close-on-exec on the targets 0..2; the exec-failure pipe moves to 3 and keeps it.
        dup2(feed ? inP[0] : devNull, 0);
        dup2(outP[1], 1);
        dup2(errP[1], 2);
        dup3(execP[1], 3, O_CLOEXEC);
        // SIGTERM, not SIGKILL, when the test process dies (a CTest time-out): the programs under test
        // clean up on it, so a killed test leaves no FIFO or shm object behind.
        child_prepare(parent, 3, SIGTERM);
        if (inChild) inChild();
        execvp(cargv[0], cargv.data());  // the emulator is found on PATH
        const int e = errno;
        (void)!::write(3, &e, sizeof e);
        _exit(127);
    }
    ::close(outP[1]);
    ::close(errP[1]);
    ::close(execP[1]);
    if (devNull >= 0) ::close(devNull);
    pid_ = pid;
    outFd_ = outP[0];
    errFd_ = errP[0];
    if (feed) {
        ::close(inP[0]);
        inFd_ = inP[1];
        fcntl(inFd_, F_SETFL, fcntl(inFd_, F_GETFL) | O_NONBLOCK);
        in_ = stdinData;
    }
    // The exec-failure pipe closes on a successful exec; an errno in it means the exec failed.
    int e = 0;
    ssize_t n;
    do n = ::read(execP[0], &e, sizeof e);
    while (n < 0 && errno == EINTR);
    ::close(execP[0]);
    if (n == sizeof e) {
        kill_and_reap();
        return ::testing::AssertionFailure() << "cannot execute " << argv[0] << ": " << std::strerror(e);
    }
    return ::testing::AssertionSuccess();
}

void ChildProcess::pump(Ms timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        std::array<pollfd, 3> p{};
        int n = 0;
        int* fds[3] = {&outFd_, &errFd_, &inFd_};
        int idx[3];
        for (int i = 0; i < 3; ++i) {
            if (*fds[i] < 0) continue;
            p[n] = {*fds[i], static_cast<short>(i == 2 ? POLLOUT : POLLIN), 0};
            idx[n++] = i;
        }
        if (n == 0) return;
        const int pr = poll(p.data(), n, ms_left(deadline));
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) return;
        for (int k = 0; k < n; ++k) {
            if (p[k].revents == 0) continue;
            const int i = idx[k];
            if (i == 2) {
                const ssize_t w = ::write(inFd_, in_.data() + inOff_, in_.size() - inOff_);
                if (w > 0) inOff_ += static_cast<size_t>(w);
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || inOff_ == in_.size()) close_fd(&inFd_);
                continue;
            }
            char buf[65536];
            const ssize_t r = ::read(*fds[i], buf, sizeof buf);
            if (r > 0)
                (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(r));
            else if (r == 0 || (errno != EINTR && errno != EAGAIN))
                close_fd(fds[i]);
        }
        if (Clock::now() >= deadline) return;
    }
}

bool ChildProcess::running() {
    if (pid_ <= 0 || reaped_) return false;
    const pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

bool ChildProcess::send_signal(int sig) { return running() && ::kill(pid_, sig) == 0; }

void ChildProcess::reap_blocking_drain() {
    // The child has ended; what it wrote is in the pipes up to EOF. A grandchild holding the pipes
    // could keep them open, so the drain is bounded.
    close_fd(&inFd_);
    const auto deadline = Clock::now() + Ms(2000);
    while ((outFd_ >= 0 || errFd_ >= 0) && Clock::now() < deadline) pump(Ms(50));
    close_fd(&outFd_);
    close_fd(&errFd_);
}

ProcessResult ChildProcess::result() const {
    ProcessResult r;
    r.out = out_;
    r.err = err_;
    if (!reaped_) return r;
    r.ended = true;
    if (WIFEXITED(status_)) {
        r.exited = true;
        r.exit_code = WEXITSTATUS(status_);
    } else if (WIFSIGNALED(status_)) {
        r.term_signal = WTERMSIG(status_);
    }
    return r;
}

ProcessResult ChildProcess::wait(Ms timeout) {
    if (pid_ <= 0) return {};
    const auto deadline = Clock::now() + timeout;
    while (running()) {
        if (Clock::now() >= deadline) {
            pump(Ms(0));
            return result();
        }
        pump(Ms(5));
    }
    reap_blocking_drain();
    return result();
}

ProcessResult ChildProcess::kill_and_reap() {
    if (pid_ <= 0) return {};
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        pid_t r;
        do r = waitpid(pid_, &st, 0);
        while (r < 0 && errno == EINTR);
        reaped_ = true;
        status_ = st;
    }
    reap_blocking_drain();
    ProcessResult r = result();
    r.ended = false;  // it had to be killed
    return r;
}

const std::string& ChildProcess::out_so_far() {
    pump(Ms(0));
    return out_;
}

ProcessResult run_program(const std::vector<std::string>& argv, Ms timeout, const std::string& stdinData) {
    ChildProcess p;
    const auto started = p.start(argv, stdinData);
    if (!started) {
        ProcessResult r;
        r.err = started.message();
        return r;
    }
    ProcessResult r = p.wait(timeout);
    if (!r.ended) r = p.kill_and_reap();
    return r;
}

// ---- server ------------------------------------------------------------------------------------

ServerProcess::~ServerProcess() {
    if (proc_.running()) proc_.kill_and_reap();
    cleanup_fifo();
}

void ServerProcess::cleanup_fifo() {
    // Only a FIFO that did not exist when this server started can be ours.
    if (ownsFifo_ && !proc_.running() && fifo_exists()) unlink(kFifoPath);
}

::testing::AssertionResult ServerProcess::launch(const std::vector<std::string>& args,
                                                 const std::function<void()>& inChild) {
    ownsFifo_ = !fifo_exists();
    std::vector<std::string> argv{TESKIMGNETSRV_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return proc_.start(argv, {}, inChild);
}

::testing::AssertionResult ServerProcess::start(const std::vector<std::string>& args, Ms timeout) {
    auto r = launch(args);
    if (!r) return r;
    return wait_ready(timeout);
}

::testing::AssertionResult ServerProcess::wait_ready(Ms timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (!proc_.running()) {
            ProcessResult st = proc_.wait(Ms(0));
            return ::testing::AssertionFailure()
                   << "server ended before it served: " << st.describe() << ", stdout \"" << st.out << "\"";
        }
        if (fifo_exists()) {
            int fd = -1;
            if (connect_loopback(&fd, Ms(500))) {
                // Probe: an orderly close, and wait until the server has ended this connection, so
                // that its FIFO poll for the probe lies behind us.
                shutdown(fd, SHUT_WR);
                pollfd p{fd, POLLIN, 0};
                const int pr = poll(&p, 1, ms_left(deadline) + 1000);
                char c;
                const ssize_t n = pr == 1 ? recv(fd, &c, 1, 0) : -2;
                ::close(fd);
                if (n == 0 || (n == -1 && errno == ECONNRESET)) return ::testing::AssertionSuccess();
                if (n == -2)
                    return ::testing::AssertionFailure()
                           << "server accepted the probe connection but did not close it after its end";
                return ::testing::AssertionFailure()
                       << "server answered an empty probe connection (" << n << " bytes)";
            }
        }
        if (Clock::now() >= deadline)
            return ::testing::AssertionFailure()
                   << "server not ready within " << timeout.count() << " ms (FIFO "
                   << (fifo_exists() ? "exists" : "missing") << ", port 2002 not accepting); stdout \""
                   << proc_.out_so_far() << "\"";
        std::this_thread::sleep_for(Ms(10));
    }
}

ProcessResult ServerProcess::wait_exit(Ms timeout) { return proc_.wait(timeout); }

ProcessResult ServerProcess::stop(int sig, Ms timeout) {
    proc_.send_signal(sig);
    ProcessResult r = proc_.wait(timeout);
    if (!r.ended) r = proc_.kill_and_reap();
    return r;
}

// ---- TCP client --------------------------------------------------------------------------------

std::string describe(const ImgNetReplyHeader& h) {
    return "{" + std::to_string(h.bytes) + ", " + std::to_string(h.x0) + ", " + std::to_string(h.y0) + ", " +
           std::to_string(h.dx) + ", " + std::to_string(h.dy) + ", " + std::to_string(h.incrx) + ", " +
           std::to_string(h.incry) + "}";
}

Client::~Client() { close(); }

::testing::AssertionResult Client::connect(Ms timeout) {
    close();
    return connect_loopback(&fd_, timeout);
}

::testing::AssertionResult Client::send_bytes(std::span<const U8> bytes) {
    if (fd_ < 0) return ::testing::AssertionFailure() << "not connected";
    size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ::testing::AssertionFailure() << errno_text("send");
        off += static_cast<size_t>(n);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Client::send_request(const ImgNetRequest& req) {
    std::array<U8, kImgNetRequestSize> b{};
    wire_encode_request(req, b);
    return send_bytes(b);
}

int Client::read_exact(U8* p, size_t n, Clock::time_point deadline, size_t* got) {
    *got = 0;
    while (*got < n) {
        pollfd pf{fd_, POLLIN, 0};
        const int pr = poll(&pf, 1, ms_left(deadline));
        if (pr < 0 && errno == EINTR) continue;
        if (pr == 0) return 3;
        if (pr < 0) return 4;
        const ssize_t r = ::recv(fd_, p + *got, n - *got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0 || (r < 0 && errno == ECONNRESET)) return *got == 0 ? 1 : 2;
        if (r < 0) return 4;
        *got += static_cast<size_t>(r);
    }
    return 0;
}

::testing::AssertionResult Client::read_reply(Reply* out, Ms timeout) {
    auto r = read_reply_header(out, timeout);
    if (!r) return r;
    return read_reply_payload(out, timeout);
}

::testing::AssertionResult Client::read_reply_header(Reply* out, Ms timeout) {
    if (fd_ < 0) return ::testing::AssertionFailure() << "not connected";
    const auto deadline = Clock::now() + timeout;
    std::array<U8, kImgNetReplyHeaderSize> hb{};
    size_t got = 0;
    const int rc = read_exact(hb.data(), hb.size(), deadline, &got);
    if (rc == 1) return ::testing::AssertionFailure() << "server closed the connection without a reply";
    if (rc != 0)
        return ::testing::AssertionFailure() << "reply header incomplete: " << got << " of 28 bytes ("
                                             << (rc == 3 ? "time-out" : rc == 2 ? "closed" : "error") << ")";
    wire_decode_header(hb, &out->hdr);
    const int64_t bytes = out->hdr.bytes;
    if (bytes < static_cast<int64_t>(kImgNetReplyHeaderSize) || bytes > (int64_t{1} << 30))
        return ::testing::AssertionFailure() << "implausible reply length in header " << describe(out->hdr);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Client::read_reply_payload(Reply* out, Ms timeout) {
    if (fd_ < 0) return ::testing::AssertionFailure() << "not connected";
    const auto deadline = Clock::now() + timeout;
    out->payload.assign(static_cast<size_t>(out->hdr.bytes) - kImgNetReplyHeaderSize, 0);
    size_t got = 0;
    const int rc = read_exact(out->payload.data(), out->payload.size(), deadline, &got);
    if (rc != 0)
        return ::testing::AssertionFailure()
               << "reply payload incomplete: " << got << " of " << out->payload.size() << " bytes ("
               << (rc == 3 ? "time-out" : rc == 4 ? "error" : "closed") << "), header " << describe(out->hdr);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Client::request(const ImgNetRequest& req, Reply* out, Ms timeout) {
    auto r = send_request(req);
    if (!r) return r;
    return read_reply(out, timeout);
}

::testing::AssertionResult Client::expect_closed_without_reply(Ms timeout) {
    if (fd_ < 0) return ::testing::AssertionFailure() << "not connected";
    U8 b[256];
    size_t got = 0;
    const int rc = read_exact(b, sizeof b, Clock::now() + timeout, &got);
    if (rc == 1) return ::testing::AssertionSuccess();
    if (rc == 3 && got == 0)
        return ::testing::AssertionFailure() << "connection still open after " << timeout.count() << " ms";
    return ::testing::AssertionFailure() << "server sent " << got << " bytes before closing";
}

::testing::AssertionResult Client::expect_silence(Ms quiet) {
    if (fd_ < 0) return ::testing::AssertionFailure() << "not connected";
    pollfd pf{fd_, POLLIN, 0};
    const int pr = poll(&pf, 1, static_cast<int>(quiet.count()));
    if (pr == 0) return ::testing::AssertionSuccess();
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return ::testing::AssertionFailure() << "server sent data";
    return ::testing::AssertionFailure() << "server closed the connection";
}

void Client::reset() {
    if (fd_ < 0) return;
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
}

void Client::close() { close_fd(&fd_); }

::testing::AssertionResult fetch_once(const ImgNetRequest& req, Reply* out, Ms timeout) {
    Client c;
    auto r = c.connect();
    if (!r) return r;
    r = c.request(req, out, timeout);
    if (!r) return r;
    // The server checks the producer before each receive, the one that meets our end included.
    shutdown(c.fd(), SHUT_WR);
    return c.expect_closed_without_reply();
}

// ---- FIFO records and shared-memory objects ----------------------------------------------------

std::string unique_shm_name(const std::string& tag) {
    static int counter = 0;
    return "/teskimgnet-e2e-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" + tag;
}

int64_t shm_object_size(const std::string& name) {
    struct stat st {};
    if (stat(("/dev/shm" + name).c_str(), &st) != 0) return -1;
    return st.st_size;
}

bool shm_object_exists(const std::string& name) { return shm_object_size(name) >= 0; }

bool shm_remove(const std::string& name) {
    return shm_unlink(name.c_str()) == 0 || errno == ENOENT || !shm_object_exists(name);
}

::testing::AssertionResult write_fifo(std::span<const U8> bytes) {
    // A FIFO that is not a FIFO (or missing) means no server of ours runs: never create it.
    struct stat st {};
    if (stat(kFifoPath, &st) != 0 || !S_ISFIFO(st.st_mode))
        return ::testing::AssertionFailure() << kFifoPath << " is missing or not a FIFO";
    // The server believes a record only while the process it names holds the FIFO open for writing
    // (sender.h): like the producer helper, the test process keeps its write end, one per FIFO.
    static int held = -1;
    static struct stat heldSt {};
    if (held >= 0 && (heldSt.st_dev != st.st_dev || heldSt.st_ino != st.st_ino)) {
        ::close(held);
        held = -1;
    }
    if (held < 0) {
        held = open(kFifoPath, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (held < 0) return ::testing::AssertionFailure() << errno_text("open FIFO");
        heldSt = st;
    }
    const ssize_t n = ::write(held, bytes.data(), bytes.size());
    const int e = errno;
    if (n != static_cast<ssize_t>(bytes.size()))
        return ::testing::AssertionFailure() << "FIFO write gave " << n << " of " << bytes.size()
                                             << " bytes" << (n < 0 ? std::string(": ") + std::strerror(e) : "");
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult write_record(const TeskImgNetCtl& ctl) {
    std::array<U8, kTeskImgNetCtlSize> b{};
    ctl_encode(ctl, b);
    return write_fifo(b);
}

TeskImgNetCtl make_record(int pid, const std::string& name, int fd, U32 type, I32 dx, I32 dy, I32 pitch) {
    TeskImgNetCtl c{};
    c.pid = pid;
    std::strncpy(c.shmId, name.c_str(), kShmIdSize - 1);
    c.shmFd = fd;
    c.img = imgNull;
    c.img.type = type;
    c.img.dx = dx;
    c.img.dy = dy;
    c.img.pitch = pitch;
    return c;
}

int fifo_pending_bytes() {
    const int fd = open(kFifoPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    int n = -1;
    if (ioctl(fd, FIONREAD, &n) != 0) n = -1;
    ::close(fd);
    return n;
}

// ---- producer --------------------------------------------------------------------------------

U8 default_pattern(int plane, int64_t index) {
    return static_cast<U8>(index * 7 + index / 253 * 3 + plane * 85 + 1);
}

void fill_planes(U8* base, int64_t size, const std::vector<int64_t>& offsets, int64_t planeBytes,
                 const PlanePattern& pattern) {
    for (size_t p = 0; p < offsets.size(); ++p)
        for (int64_t i = 0; i < planeBytes; ++i) {
            const int64_t at = offsets[p] + i;
            if (at >= 0 && at < size) base[at] = pattern(static_cast<int>(p), i);
        }
}

std::vector<U8> ProducerChild::expected_object() const {
    std::vector<U8> obj(static_cast<size_t>(objectSize_), 0);
    fill_planes(obj.data(), objectSize_, offsets_, planeBytes_, spec_.pattern);
    return obj;
}

std::vector<U8> served_object(const ProducerChild& p, size_t kept, size_t length) {
    std::vector<U8> o = p.expected_object();
    o.resize(std::min(kept, length), 0);
    o.resize(length, 0);
    return o;
}

ProducerChild::~ProducerChild() {
    if (pid_ > 0 && !reaped_) {
        // Ask politely (closing the command pipe ends it too), then make sure.
        close_fd(&cmdFd_);
        int st = 0;
        if (!wait_pid(pid_, Ms(1000), &st)) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
        }
        reaped_ = true;
    }
    close_fd(&cmdFd_);
    close_fd(&respFd_);
    if (!name_.empty()) shm_remove(name_);
}

::testing::AssertionResult ProducerChild::start(const ProducerSpec& setup) {
    if (pid_ > 0) return ::testing::AssertionFailure() << "producer already started";
    spec_ = setup;
    name_ = unique_shm_name(setup.tag);

    // Geometry: what the test gave, else the shared layout rules.
    img_layout_t lay{};
    const bool laidOut = img_layout(setup.type, setup.dx, setup.dy, setup.pitch, &lay) == IMG_LAYOUT_OK;
    I32 bpp = 8, clss = 1;
    check_image_type(static_cast<I32>(setup.type), &bpp, &clss);
    planeBytes_ = setup.planeBytes > 0 ? setup.planeBytes : int64_t{setup.dy} * setup.pitch * (bpp / 8);
    if (!setup.planeOffsets.empty()) {
        offsets_ = setup.planeOffsets;
    } else if (laidOut) {
        offsets_.clear();
        for (int p = 0; p < lay.planes; ++p) offsets_.push_back(lay.offset[p]);
    } else {
        offsets_ = {0};
    }
    objectSize_ = setup.objectSize > 0 ? setup.objectSize : laidOut ? lay.bytes : planeBytes_;
    if (objectSize_ <= 0) return ::testing::AssertionFailure() << "producer: no object size";

    int cmdP[2], respP[2];
    if (pipe2(cmdP, O_CLOEXEC) != 0 || pipe2(respP, O_CLOEXEC) != 0)
        return ::testing::AssertionFailure() << errno_text("pipe2");
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return ::testing::AssertionFailure() << errno_text("fork");
    if (pid == 0) {
        // Keep only the two pipe ends, as 3 and 4: a test's client socket inherited here would keep
        // connections open that the test closes.
        const int c = fcntl(cmdP[0], F_DUPFD_CLOEXEC, 10);
        const int r = fcntl(respP[1], F_DUPFD_CLOEXEC, 10);
        dup2(c, 3);
        dup2(r, 4);
        // No death signal: when the test process dies, the command pipe ends and the child unlinks its
        // name itself.
        child_prepare(parent, 4, 0);
        child_main(3, 4);
    }
    ::close(cmdP[0]);
    ::close(respP[1]);
    pid_ = pid;
    cmdFd_ = cmdP[1];
    respFd_ = respP[0];

    // Filling a large image takes seconds under an emulator on a busy machine (14.4 MB: over 5 s).
    std::string line;
    if (!read_line(respFd_, &line, Ms(30000)))
        return ::testing::AssertionFailure() << "producer child did not report";
    int fd = -1;
    if (std::sscanf(line.c_str(), "OK %d", &fd) != 1)
        return ::testing::AssertionFailure() << "producer child: " << line;
    fd_ = fd;
    return ::testing::AssertionSuccess();
}

void ProducerChild::child_main(int cmdFd, int respFd) {
    auto report = [respFd](const std::string& s) {
        const std::string l = s + "\n";
        (void)!::write(respFd, l.data(), l.size());
    };
    auto fail = [&](const char* what) {
        report(std::string("ERR ") + what + ": " + std::strerror(errno));
        _exit(1);
    };
    const int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) fail("shm_open");
    if (ftruncate(fd, objectSize_) != 0) fail("ftruncate");
    void* m = mmap(nullptr, static_cast<size_t>(objectSize_), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) fail("mmap");
    U8* base = static_cast<U8*>(m);
    fill_planes(base, objectSize_, offsets_, planeBytes_, spec_.pattern);

    TeskImgNetCtl rec = make_record(getpid(), name_, fd, spec_.type, spec_.dx, spec_.dy, spec_.pitch);
    rec.img.st = base;
    if (offsets_.size() > 1) rec.img.ccmp1 = base + offsets_[1];
    if (offsets_.size() > 2) rec.img.ccmp2 = base + offsets_[2];
    if (spec_.editRecord) spec_.editRecord(rec);

    int fifoFd = -1;
    auto announce = [&]() -> std::string {
        std::array<U8, kTeskImgNetCtlSize> b{};
        ctl_encode(rec, b);
        // The write end stays open, as the producer helper keeps it: the server's sender check asks
        // for it. A new announcement opens the FIFO anew (the server may have been replaced).
        if (fifoFd >= 0) ::close(fifoFd);
        fifoFd = open(kFifoPath, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fifoFd < 0) return std::string("open FIFO: ") + std::strerror(errno);
        const ssize_t n = ::write(fifoFd, b.data(), b.size());
        const int e = errno;
        if (n != static_cast<ssize_t>(b.size()))
            return "FIFO write gave " + std::to_string(n) + (n < 0 ? std::string(": ") + std::strerror(e) : "");
        return {};
    };
    // A producer whose record the test writes for it holds the FIFO all the same, as a producer that
    // announces does: the server's sender check asks for a writer's descriptor.
    if (!spec_.announce) fifoFd = open(kFifoPath, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (spec_.announce) {
        const std::string e = announce();
        if (!e.empty()) {
            report("ERR " + e);
            _exit(1);
        }
    }
    report("OK " + std::to_string(fd));

    int heldFd = fd;
    for (;;) {
        // A command: its letter and an 8-byte argument, in one write.
        std::array<char, 1 + sizeof(int64_t)> msg{};
        const ssize_t n = ::read(cmdFd, msg.data(), msg.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            shm_unlink(name_.c_str());
            _exit(0);
        }
        const char c = msg[0];
        int64_t arg = 0;
        std::memcpy(&arg, msg.data() + 1, sizeof arg);
        if (c == 'x') _exit(0);
        std::string e;
        if (c == 'a') {
            e = announce();
        } else if (c == 'c') {
            if (heldFd >= 0 && ::close(heldFd) != 0) e = std::string("close: ") + std::strerror(errno);
            heldFd = -1;
        } else if (c == 'u') {
            if (shm_unlink(name_.c_str()) != 0) e = std::string("shm_unlink: ") + std::strerror(errno);
        } else if (c == 'f') {
            fill_planes(base, objectSize_, offsets_, planeBytes_, spec_.pattern);
        } else if (c == 't') {
            if (ftruncate(fd, arg) != 0) e = std::string("ftruncate: ") + std::strerror(errno);
        } else {
            e = "unknown command";
        }
        report(e.empty() ? "OK" : "ERR " + e);
    }
}

::testing::AssertionResult ProducerChild::command(char c, int64_t arg) {
    if (pid_ <= 0 || reaped_) return ::testing::AssertionFailure() << "producer not running";
    std::array<char, 1 + sizeof arg> msg{c};
    std::memcpy(msg.data() + 1, &arg, sizeof arg);
    if (::write(cmdFd_, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size()))
        return ::testing::AssertionFailure() << errno_text("producer command");
    std::string line;
    if (!read_line(respFd_, &line, Ms(5000)))
        return ::testing::AssertionFailure() << "producer did not answer command " << c;
    if (line != "OK") return ::testing::AssertionFailure() << "producer: " << line;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult ProducerChild::announce() { return command('a'); }
::testing::AssertionResult ProducerChild::close_descriptor() { return command('c'); }
::testing::AssertionResult ProducerChild::remove_name() { return command('u'); }
::testing::AssertionResult ProducerChild::truncate(int64_t size) { return command('t', size); }
::testing::AssertionResult ProducerChild::fill() { return command('f'); }

::testing::AssertionResult ProducerChild::exit() {
    if (pid_ <= 0 || reaped_) return ::testing::AssertionFailure() << "producer not running";
    const std::array<char, 1 + sizeof(int64_t)> msg{'x'};
    (void)!::write(cmdFd_, msg.data(), msg.size());
    int st = 0;
    if (!wait_pid(pid_, Ms(5000), &st)) return ::testing::AssertionFailure() << "producer did not exit";
    reaped_ = true;
    return ::testing::AssertionSuccess();
}

std::vector<U8> expected_window(const std::vector<U8>& object, const std::vector<int64_t>& planeOffsets,
                                I32 pitch, int bytesPerSample, const ImgNetRequest& w) {
    std::vector<U8> out;
    if (w.incrx <= 0 || w.incry <= 0) return out;
    const int64_t xcnt = w.dx / w.incrx, ycnt = w.dy / w.incry;
    for (const int64_t off : planeOffsets)
        for (int64_t j = 0; j < ycnt; ++j)
            for (int64_t i = 0; i < xcnt; ++i) {
                const int64_t y = w.y0 + j * w.incry, x = w.x0 + i * w.incrx;
                const int64_t at = off + (y * pitch + x) * bytesPerSample;
                for (int b = 0; b < bytesPerSample; ++b) {
                    const int64_t k = at + b;
                    out.push_back(k >= 0 && k < static_cast<int64_t>(object.size()) ? object[k] : 0);
                }
            }
    return out;
}

}  // namespace e2e
