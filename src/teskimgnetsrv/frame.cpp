#include "frame.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>

#include "core/procfs.h"
#include "core/record.h"

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGQUIT};

// atoll without its undefined overflow: the leading decimal digits, saturated at the largest signed
// 64-bit value.
long long leading_decimal(const char* s) {
    unsigned long long v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        const unsigned d = static_cast<unsigned>(*s - '0');
        if (v > (static_cast<unsigned long long>(LLONG_MAX) - d) / 10) return LLONG_MAX;
        v = v * 10 + d;
    }
    return static_cast<long long>(v);
}

void print_usage(const char* argv0, I32 rest_ms) {
    const char* blank = "                                                                               ";
    const char* ruler = "_______________________________________________________________________________";
    printf("\n");
    printf("%s\n", ruler);
    printf("%s\n", blank);
    printf("  %s v.%d.%d.%d.- TeskLinux Image Transfer over Network.\n", "TeskImgNetSrv", 1, 0, 3);
    printf("  -----------------------------------------------------------------------------\n");
    printf("%s\n", blank);
    printf("  Usage: %s [ms]\n", argv0);
    printf("%s\n", blank);
    printf("  ms,  delay time between two images, default value: %d ms.                      \n", rest_ms);
    printf("%s\n", blank);
    printf("%s\n", ruler);
    printf("%s\n", blank);
}

}  // namespace

I32 process_opts(int argc, char** argv, I32* rest_ms) {
    *rest_ms = kDefaultRestMs;
    if (argc <= 1) return 0;
    const char* arg = argv[1];
    if (arg[0] >= '0' && arg[0] <= '9') {
        // Keep the low 32 bits, read as signed.
        *rest_ms = static_cast<I32>(static_cast<uint32_t>(static_cast<unsigned long long>(leading_decimal(arg))));
        return 0;
    }
    print_usage(argv[0] ? argv[0] : "teskimgnetsrv", *rest_ms);
    return -1;
}

namespace {

// Set once this process holds the lock on the FIFO: only the lock's owner ever removes the path, so
// a refused instance, whenever a stop signal meets it, leaves the running server's FIFO alone.
volatile sig_atomic_t gOwnsFifo = 0;

int refuse_as_running(const char* why) {
    if (why != nullptr) fprintf(stderr, "teskimgnetsrv: %s %s: not taking it over\n", kTeskImgNetCtlPath, why);
    printf("Error, program seems to be already running (%s exists)!\n", kTeskImgNetCtlPath);
    return -2;
}

// The running server in words, on standard error: who holds the lock.
int refuse_as_locked(const struct stat& fifo) {
    const pid_t holder = procfs_lock_holder(fifo.st_dev, fifo.st_ino);
    char comm[64];
    if (holder > 0)
        fprintf(stderr, "teskimgnetsrv: %s is locked by process %d (%s): already running\n", kTeskImgNetCtlPath,
                static_cast<int>(holder), procfs_comm(holder, comm, sizeof comm));
    else
        fprintf(stderr, "teskimgnetsrv: %s is locked by another process: already running\n", kTeskImgNetCtlPath);
    return refuse_as_running(nullptr);
}

// One try at the lock. 0 locked; 1 the path changed under us (try again); otherwise the result.
int try_lock_fifo(int* fdCtl, bool* tookOver) {
    const bool created = mkfifo(kTeskImgNetCtlPath, 0666) == 0;
    if (!created && errno != EEXIST) return -1;
    // Anyone may create files in /var/lock: only a FIFO of our own user is ever opened.
    struct stat path {};
    if (lstat(kTeskImgNetCtlPath, &path) != 0) return errno == ENOENT ? 1 : -1;
    if (!S_ISFIFO(path.st_mode)) return refuse_as_running("is not a FIFO");
    if (path.st_uid != geteuid()) return refuse_as_running("belongs to another user");
    const int fd = open(kTeskImgNetCtlPath, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 1 : -3;
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !procfs_same_file(path, opened)) {
        close(fd);
        return 1;
    }
    // The kernel drops the lock when its owner ends, however it ends.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        close(fd);
        return e == EWOULDBLOCK ? refuse_as_locked(opened) : -3;
    }
    // An owner removes the path before it ends: a lock won from it must still be the path's.
    if (lstat(kTeskImgNetCtlPath, &path) != 0 || !procfs_same_file(path, opened)) {
        close(fd);
        return 1;
    }
    *fdCtl = fd;
    *tookOver = !created;
    return 0;
}

}  // namespace

int create_fifo_teskimgnetctl(int* fdCtl) {
    *fdCtl = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        bool tookOver = false;
        const int r = try_lock_fifo(fdCtl, &tookOver);
        if (r == 1) continue;
        if (r < 0) return r;
        gOwnsFifo = 1;
        if (tookOver)
            fprintf(stderr, "teskimgnetsrv: %s was left by a server that is gone: taking it over\n", kTeskImgNetCtlPath);
        return 0;
    }
    return -1;  // the path kept changing under us
}

int remove_fifo_teskimgnetctl(int* fdCtl) {
    // The path goes while the lock is still held, so no starting server can win a lock on a FIFO that
    // is about to lose its name.
    const int r = gOwnsFifo ? unlink(kTeskImgNetCtlPath) : 0;
    gOwnsFifo = 0;
    if (*fdCtl >= 0) {
        close(*fdCtl);
        *fdCtl = -1;
    }
    return r;
}

void sig_handler(int signo) {
    static volatile sig_atomic_t processing_signal_iff1 = 0;
    if (processing_signal_iff1 == 1) {
        // Only reachable if the mask below was bypassed: end without a second clean-up.
        signal(signo, SIG_DFL);
        raise(signo);
        return;
    }
    processing_signal_iff1 = 1;
    if ((signo == SIGINT || signo == SIGQUIT || signo == SIGTERM) && gOwnsFifo) unlink(kTeskImgNetCtlPath);
    processing_signal_iff1 = 0;
    // All three back to their default action: the signal raised here and any other stop signal held
    // back while the handler ran then end the process, once, without repeating the clean-up.
    for (int s : kStopSignals) signal(s, SIG_DFL);
    raise(signo);
}

int install_stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = sig_handler;
    // The handler stays installed, and all three stop signals wait while it runs, so a second one can
    // neither interrupt the clean-up nor re-enter it.
    sigemptyset(&sa.sa_mask);
    for (int s : kStopSignals) sigaddset(&sa.sa_mask, s);
    sa.sa_flags = SA_RESTART;
    for (int s : kStopSignals) {
        if (sigaction(s, &sa, nullptr) != 0) return -1;
    }
    return 0;
}
