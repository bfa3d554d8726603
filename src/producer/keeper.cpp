// The announcement keeper: writes the record into the control FIFO, keeps its write end, and writes
// the record again for a server that is new (see producer.h).
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/procfs.h"
#include "internal.h"

namespace teskimgnet {

using namespace producer_detail;

namespace {

// A write into a FIFO whose reader has just gone fails with EPIPE instead of raising SIGPIPE: the
// signal is blocked for the write and, if the write raised it, taken again.
ssize_t write_without_sigpipe(int fd, const void* p, size_t n) {
    sigset_t pipeSet, old, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t w;
    do {
        w = write(fd, p, n);
    } while (w < 0 && errno == EINTR);
    const int e = errno;
    if (w < 0 && e == EPIPE && !wasPending) {
        const timespec zero{0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = e;
    return w;
}

std::string full_text(const std::string& fifoPath, bool waiting) {
    return "the control FIFO " + fifoPath + (waiting ? " is full: waiting up to " : " stayed full for ") +
           std::to_string(kFifoFullWaitMs / 1000) +
           " s for the server to read it (it reads records only while a client is connected)";
}

// One write of the whole record, waiting up to kFifoFullWaitMs while the FIFO is full: the server
// takes one record per request, so room comes back as soon as a client asks for a window.
ssize_t write_waiting_for_room(int fd, const std::array<U8, kTeskImgNetCtlSize>& rec, const std::string& fifoPath,
                               const std::function<void(const std::string&)>& note) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kFifoFullWaitMs);
    bool told = false;
    for (;;) {
        // One write of the whole record: the FIFO keeps writes below PIPE_BUF whole and unmixed.
        const ssize_t n = write_without_sigpipe(fd, rec.data(), rec.size());
        if (n >= 0 || errno != EAGAIN) return n;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            errno = EAGAIN;
            return -1;
        }
        if (!told && note) note(full_text(fifoPath, true));
        told = true;
        // Room for a byte is not yet room for a whole record: wait a little between tries.
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
        if ((p.revents & POLLERR) != 0) {
            errno = EPIPE;
            return -1;
        }
    }
}

}  // namespace

const char* announce_state_name(AnnounceState s) {
    switch (s) {
    case AnnounceState::Kept: return "kept";
    case AnnounceState::AnnouncedAgain: return "announced-again";
    case AnnounceState::NoServer: return "no-server";
    case AnnounceState::Failed: return "failed";
    case AnnounceState::NameLost: return "name-lost";
    case AnnounceState::NotAnnounced: return "not-announced";
    }
    return "?";
}

SharedImage::Watch::~Watch() {
    stop_keeper();
    close_fifo();
}

void SharedImage::Watch::close_fifo() {
    if (fifo >= 0) close(fifo);
    fifo = -1;
}

AnnounceState SharedImage::Watch::write_fresh(std::string* err) {
    const int fd = open(fifoPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (e == ENOENT || e == ENXIO) {
            set_err(err, std::string("no server running: ") +
                             (e == ENOENT ? "there is no control FIFO " : "nothing reads the control FIFO ") + fifoPath);
            return AnnounceState::NoServer;
        }
        set_err(err, errno_text("cannot open the control FIFO", fifoPath, e));
        return AnnounceState::Failed;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        close(fd);
        set_err(err, fifoPath + " is not a FIFO");
        return AnnounceState::Failed;
    }
    const ssize_t n = write_waiting_for_room(fd, rec, fifoPath, waitNote);
    const int e = errno;
    full = n < 0 && e == EAGAIN;
    if (n != static_cast<ssize_t>(rec.size())) {
        close(fd);
        if (n < 0 && e == EPIPE) {
            set_err(err, "no server running: nothing reads the control FIFO " + fifoPath);
            return AnnounceState::NoServer;
        }
        if (n < 0)
            set_err(err, e == EAGAIN ? full_text(fifoPath, false) + "; the keeper tries again"
                                     : errno_text("cannot write the control record into", fifoPath, e));
        else
            set_err(err, "short write of the control record into " + fifoPath + ": " + std::to_string(n) + " of " +
                             std::to_string(rec.size()) + " bytes");
        return AnnounceState::Failed;
    }
    close_fifo();
    fifo = fd;
    fifoDev = st.st_dev;
    fifoIno = st.st_ino;
    readerGone = false;
    return AnnounceState::Kept;
}

AnnounceState SharedImage::Watch::keep(std::string* err) {
    const std::lock_guard<std::mutex> g(m);
    last = check(err);
    return last;
}

AnnounceState SharedImage::Watch::check(std::string* err) {
    if (!announced) {
        set_err(err, "nothing announced yet");
        return AnnounceState::NotAnnounced;
    }
    if (!lost) {
        struct stat obj {};
        if (!name_identity(name, &obj) || !procfs_same_file(obj, objDev, objIno)) {
            lost = true;
            close_fifo();
        }
    }
    if (lost) {
        set_err(err, name_lost_text(name));
        return AnnounceState::NameLost;
    }
    struct stat st {};
    if (stat(fifoPath.c_str(), &st) != 0) {
        readerGone = true;  // the server ended in order and removed its FIFO
        set_err(err, "no server running: there is no control FIFO " + fifoPath);
        return AnnounceState::NoServer;
    }
    if (fifo >= 0 && procfs_same_file(st, fifoDev, fifoIno)) {
        pollfd p{fifo, 0, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & POLLERR) != 0) {
            readerGone = true;  // no reader left: the server ended
            set_err(err, "no server running: nothing reads the control FIFO " + fifoPath);
            return AnnounceState::NoServer;
        }
        // A reader is there. It is the one that got the record unless the reader went in between:
        // a server that takes a dead one's FIFO over makes a new FIFO at the path, which the stat
        // above tells, so no look at /proc/locks (whose cost grows with every lock) is needed.
        if (!readerGone) return AnnounceState::Kept;
    }
    const AnnounceState r = write_fresh(err);
    return r == AnnounceState::Kept ? AnnounceState::AnnouncedAgain : r;
}

int SharedImage::Watch::start_keeper(int interval, std::string* err) {
    if (keeper_running()) return 0;
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        set_err(err, errno_text("cannot start the keeper:", "pipe", errno));
        wake[0] = wake[1] = -1;
        return -1;
    }
    intervalMs = interval > 0 ? interval : 1;
    // The thread takes no signal meant for the application's own threads.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        keeper = std::thread([this] { run_keeper(); });
    } catch (const std::exception& ex) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        set_err(err, std::string("cannot start the keeper thread: ") + ex.what());
        close_wake();
        return -1;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return 0;
}

void SharedImage::Watch::run_keeper() {
    bool watchFifo = true;
    for (;;) {
        int fd = -1;
        {
            const std::lock_guard<std::mutex> g(m);
            // No reader: the write end reports POLLERR until one comes, so only the timer wakes.
            if (watchFifo && !readerGone && !lost) fd = fifo;
        }
        pollfd p[2] = {{wake[0], POLLIN, 0}, {fd, 0, 0}};
        const int r = poll(p, 2, intervalMs);
        if (r < 0 && errno != EINTR) return;
        if (p[0].revents != 0) return;
        const AnnounceState s = keep(nullptr);
        // Woken by a descriptor that did not lose its reader (its number was reused after a
        // replacement, say): wait for the timer alone until the next state change.
        watchFifo = !(p[1].revents != 0 && s == AnnounceState::Kept);
    }
}

void SharedImage::Watch::close_wake() {
    for (int& fd : wake) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

void SharedImage::Watch::stop_keeper() {
    if (!keeper.joinable()) return;
    const char b = 1;
    (void)!write(wake[1], &b, 1);
    keeper.join();
    close_wake();
}

}  // namespace teskimgnet
