// The harness: child processes with their output collected, and programs run to their end.
#include "harness_internal.h"

namespace e2e {

using namespace internal;

// ---- child processes ---------------------------------------------------------------------------

std::string ProcessResult::describe() const {
    // Asked first because a result that has not ended still holds the defaults: exited false and
    // term_signal 0 would otherwise be described as a signal 0.
    if (!ended) return "did not end in time";
    if (exited) return "exit " + std::to_string(exit_code);
    return "signal " + std::to_string(term_signal) + " (" + strsignal(term_signal) + ")";
}

std::vector<std::string> launch_argv(const std::vector<std::string>& argv) {
    // The macro stands for a list of strings. When that list is empty so is the vector, and argv
    // goes back unchanged.
    std::vector<std::string> command{TESKIMGNET_TEST_EMULATOR};
    if (command.empty() || argv.empty()) return argv;
    // qemu-user: -0 sets the guest's argv[0], then the program and its arguments.
    command.insert(command.end(), {"-0", argv[0]});
    // The program is now there twice, first as the guest's argv[0], then as the file to run: with
    // an emulator "emu", {"/bin/x", "0"} becomes {"emu", "-0", "/bin/x", "/bin/x", "0"}.
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !reaped_) kill_and_reap();
    // Needed for a child that running() has already reaped: nothing has drained or closed its
    // pipes yet.
    close_fd(&outFd_);
    close_fd(&errFd_);
    close_fd(&inFd_);
}

::testing::AssertionResult ChildProcess::start(const std::vector<std::string>& argv,
                                               const std::string& stdinData,
                                               const std::function<void()>& inChild) {
    // pid_ is never set back, so one object runs one child, even after that child has ended or its
    // exec has failed.
    if (pid_ > 0) return ::testing::AssertionFailure() << "child already started";
    if (argv.empty()) return ::testing::AssertionFailure() << "no program given";
    const std::vector<std::string> command = native_ ? argv : launch_argv(argv);
    // The pointers borrow from the strings in command, which must stay unchanged until the exec.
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
        // _exit, not exit: the child is a copy of the test process and must not run its exit
        // handlers or flush its copied stdio buffers.
        _exit(127);
    }
    ::close(outP[1]);
    ::close(errP[1]);
    ::close(execP[1]);
    // Like the closes above, this drops the parent's copy of a descriptor meant for the child. A
    // write end kept here would hold back the end of file that pump and the exec check below wait
    // for.
    if (devNull >= 0) ::close(devNull);
    pid_ = pid;
    outFd_ = outP[0];
    errFd_ = errP[0];
    if (feed) {
        ::close(inP[0]);
        inFd_ = inP[1];
        // A blocking write of more than the pipe holds would stall here while the child might
        // itself be stalled on a full stdout that nobody reads.
        fcntl(inFd_, F_SETFL, fcntl(inFd_, F_GETFL) | O_NONBLOCK);
        in_ = stdinData;
    }
    // The exec-failure pipe closes on a successful exec; an errno in it means the exec failed.
    int e = 0;
    ssize_t n;
    do n = ::read(execP[0], &e, sizeof e);
    while (n < 0 && errno == EINTR);
    ::close(execP[0]);
    // A successful exec gives n == 0. Under an emulator this shows only that the emulator was
    // started, not that it could load the program.
    if (n == sizeof e) {
        kill_and_reap();
        return ::testing::AssertionFailure() << "cannot execute " << argv[0] << ": " << std::strerror(e);
    }
    return ::testing::AssertionSuccess();
}

// Serves all three pipes from one poll loop, so neither side waits for the other on a full pipe.
// With a time-out of 0 it makes one round, which takes at most 65536 bytes from each output pipe.
void ChildProcess::pump(Ms timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        std::array<pollfd, 3> p{};
        int n = 0;
        int* fds[3] = {&outFd_, &errFd_, &inFd_};
        // Closed pipes are left out of p, so idx maps a poll slot back to its pipe: with stdout
        // closed, slot 0 is stderr and idx[0] is 1.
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
                // Closing after the last byte is what gives the child its end of file on stdin.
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
    // Once this has reaped the child its pid may be given to another process, so reaped_ bars any
    // later waitpid or kill on it.
    const pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

bool ChildProcess::send_signal(int sig) { return running() && ::kill(pid_, sig) == 0; }

// Reaps nothing itself: callers come here once the child is reaped. Stdin not yet sent is dropped,
// and all three descriptors are closed afterwards, so a second call has nothing left to do.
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
    // Exit code 253 arrives as status 253 * 256 = 64768, an end by SIGTERM as 15; the macros tell
    // the two apart.
    if (WIFEXITED(status_)) {
        r.exited = true;
        r.exit_code = WEXITSTATUS(status_);
    } else if (WIFSIGNALED(status_)) {
        r.term_signal = WTERMSIG(status_);
    }
    return r;
}

// Polls for the end in steps of 5 ms and reads output in between, since a child that fills a pipe
// nobody empties would never end.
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
        // SIGKILL cannot be caught or ignored, so this wait needs no time-out.
        do r = waitpid(pid_, &st, 0);
        while (r < 0 && errno == EINTR);
        reaped_ = true;
        status_ = st;
    }
    reap_blocking_drain();
    ProcessResult r = result();
    // The status fields stay as reaped: a child killed here has term_signal 9.
    r.ended = false;  // it had to be killed
    return r;
}

const std::string& ChildProcess::out_so_far() {
    pump(Ms(0));
    return out_;
}

const std::string& ChildProcess::err_so_far() {
    pump(Ms(0));
    return err_;
}

std::string explanations(const std::string& err) {
    std::string out;
    for (size_t at = 0; at < err.size();) {
        size_t end = err.find('\n', at);
        // A last line without a newline runs to the end of the text and is kept as it is.
        end = end == std::string::npos ? err.size() : end + 1;
        // 15 is the length of the prefix. Near the end of err compare takes the shorter rest,
        // which then does not match.
        if (err.compare(at, 15, "teskimgnetsrv: ") == 0) out += err.substr(at, end - at);
        at = end;
    }
    return out;
}

namespace {

ProcessResult run_to_end(const std::vector<std::string>& argv, Ms timeout, const std::string& stdinData,
                         bool native) {
    ChildProcess p;
    if (native) p.run_natively();
    const auto started = p.start(argv, stdinData);
    if (!started) {
        ProcessResult r;
        // A program that could not be started looks like one that timed out (ended is false), but
        // err holds the reason.
        r.err = started.message();
        return r;
    }
    ProcessResult r = p.wait(timeout);
    // out and err still hold everything since the start, because the child object goes on
    // collecting into the same strings.
    if (!r.ended) r = p.kill_and_reap();
    return r;
}

}  // namespace

ProcessResult run_program(const std::vector<std::string>& argv, Ms timeout, const std::string& stdinData) {
    return run_to_end(argv, timeout, stdinData, false);
}

ProcessResult run_host_program(const std::vector<std::string>& argv, Ms timeout) {
    return run_to_end(argv, timeout, {}, true);
}

}  // namespace e2e
