// The harness: preconditions and the server process.
#include "harness_internal.h"

namespace e2e {

using namespace internal;

// ---- preconditions -----------------------------------------------------------------------------

bool fifo_exists() {
    struct stat st {};
    // lstat does not follow links, so anything at the path counts, even a dangling symlink. A
    // failed lstat reads as "not there".
    return lstat(kFifoPath, &st) == 0;
}

// Finds out by a trial bind that is undone at once, so the answer holds only for that moment. If
// no socket can be created, the port is reported as taken.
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
    // The wildcard address makes the bind collide with a listener on any single local address too,
    // such as one on loopback only.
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

// ---- server ------------------------------------------------------------------------------------

ServerProcess::~ServerProcess() {
    // The process has to be gone first: cleanup_fifo() does nothing while it runs, and the FIFO
    // would stay behind and fail the next preconditions_ok().
    if (proc_.running()) proc_.kill_and_reap();
    cleanup_fifo();
}

void ServerProcess::cleanup_fifo() {
    // Only a FIFO that did not exist when this server started can be ours.
    if (ownsFifo_ && !proc_.running() && fifo_exists()) unlink(kFifoPath);
}

::testing::AssertionResult ServerProcess::launch(const std::vector<std::string>& args,
                                                 const std::function<void()>& inChild) {
    // Must be sampled before the process starts. Afterwards the server may already have made its
    // FIFO, which would then pass for a foreign one and never be removed.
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
        // The port is tried only once the FIFO is there; until both are, the loop sleeps 10 ms and
        // looks again.
        if (fifo_exists()) {
            int fd = -1;
            if (connect_loopback(&fd, Ms(500))) {
                // Probe: an orderly close, and wait until the server has ended this connection, so
                // that its FIFO poll for the probe lies behind us.
                shutdown(fd, SHUT_WR);
                pollfd p{fd, POLLIN, 0};
                // The extra second leaves time for the close when the connection came up just
                // before the deadline.
                const int pr = poll(&p, 1, ms_left(deadline) + 1000);
                char c;
                // -2 marks that poll reported nothing, kept apart from recv's own -1. 0 is the
                // server's orderly close, and 1 means it sent data nobody asked for.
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
        // Checked after the attempt, so even a zero timeout gets one full try.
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
    // A server that outlasts the timeout is killed, and the caller then gets the result of that
    // kill instead of the unfinished wait.
    if (!r.ended) r = proc_.kill_and_reap();
    return r;
}

}  // namespace e2e
