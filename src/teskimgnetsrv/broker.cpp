#include "broker.h"

#include <dirent.h>
#include <grp.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capabilities.h"
#include "shm_dir.h"
#include "core/record.h"

namespace {

// ---- the answers: the same code in the broker and, while none runs, in the caller ---------------

struct FdIdentity {
    int access = -1;  // O_RDONLY, O_WRONLY or O_RDWR
    int mntId = -1;
    unsigned long long ino = 0;
};

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) close(fd);
    }
};

// The first lines of /proc/PID/fdinfo/N (pos, flags, mnt_id, ino) from a descriptor of it. Reading
// fdinfo asks the file's own file system nothing.
bool read_fdinfo(int fdinfoFd, FdIdentity* id) {
    char buf[512];
    ssize_t n;
    do n = read(fdinfoFd, buf, sizeof buf - 1);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buf[n] = '\0';
    bool flags = false, mnt = false, ino = false;
    for (char* line = buf; line != nullptr && *line != '\0';) {
        char* next = std::strchr(line, '\n');
        if (next != nullptr) *next++ = '\0';
        unsigned f = 0;
        if (std::sscanf(line, "flags: %o", &f) == 1) {
            id->access = static_cast<int>(f & O_ACCMODE);
            flags = true;
        } else if (std::sscanf(line, "mnt_id: %d", &id->mntId) == 1) {
            mnt = true;
        } else if (std::sscanf(line, "ino: %llu", &id->ino) == 1) {
            ino = true;
        }
        line = next;
    }
    return flags && mnt && ino;
}

// The device of mount mntId as process pid sees it: its own mountinfo, whose mount ids need not be
// ours (the packaged server has a mount namespace of its own). At most kMountinfoMax bytes are read,
// through a buffer on the stack: the liveness check runs before every request and allocates nothing.
constexpr size_t kMountinfoMax = 1 << 20;

bool mount_device(int pid, int mntId, dev_t* dev) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/mountinfo", pid);
    const FdCloser f{open(path, O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return false;
    char buf[8192];
    size_t have = 0, total = 0;
    bool skipping = false;  // inside a line longer than the buffer: never a line's start
    for (;;) {
        ssize_t n;
        do n = read(f.fd, buf + have, sizeof buf - 1 - have);
        while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        have += static_cast<size_t>(n);
        total += static_cast<size_t>(n);
        buf[have] = '\0';
        char* line = buf;
        for (char* nl; (nl = std::strchr(line, '\n')) != nullptr; line = nl + 1) {
            *nl = '\0';
            int id = -1;
            unsigned maj = 0, min = 0;
            if (!skipping && std::sscanf(line, "%d %*d %u:%u", &id, &maj, &min) == 3 && id == mntId) {
                *dev = makedev(maj, min);
                return true;
            }
            skipping = false;
        }
        // Keep the line begun; a line that fills the buffer is skipped to its end.
        have = static_cast<size_t>(buf + have - line);
        std::memmove(buf, line, have);
        if (have == sizeof buf - 1) {
            have = 0;
            skipping = true;
        }
        if (total >= kMountinfoMax) return false;
    }
}

bool is_file(int pid, const FdIdentity& id, dev_t dev, ino_t ino, dev_t* cachedDev, int* cachedMnt) {
    if (id.ino != static_cast<unsigned long long>(ino)) return false;
    if (id.mntId != *cachedMnt) {
        if (!mount_device(pid, id.mntId, cachedDev)) return false;
        *cachedMnt = id.mntId;
    }
    return *cachedDev == dev;
}

int answer_fd_holds(int pid, int fd, dev_t dev, ino_t ino) {
    if (pid <= 0 || fd < 0) return BROKER_NOT_HELD;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fdinfo/%d", pid, fd);
    const FdCloser f{open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    FdIdentity id;
    if (f.fd < 0 || !read_fdinfo(f.fd, &id)) return BROKER_NOT_HELD;
    dev_t d = 0;
    int m = -1;
    return is_file(pid, id, dev, ino, &d, &m) ? id.access : BROKER_NOT_HELD;
}

int answer_holds_for_writing(int pid, dev_t dev, ino_t ino) {
    if (pid <= 0) return 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fdinfo", pid);
    const FdCloser dir{open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) return 0;
    int seen = 0;
    dev_t cachedDev = 0;
    int cachedMnt = -1;
    alignas(8) char buf[4096];
    for (;;) {
        const long n = syscall(SYS_getdents64, dir.fd, buf, sizeof buf);
        if (n <= 0) return 0;
        for (long off = 0; off < n;) {
            const auto* e = reinterpret_cast<const dirent64*>(buf + off);
            off += e->d_reclen;
            if (e->d_name[0] == '.') continue;
            if (++seen > kBrokerMaxFds) return BROKER_TOO_MANY;
            const FdCloser f{openat(dir.fd, e->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
            FdIdentity id;
            if (f.fd < 0 || !read_fdinfo(f.fd, &id)) continue;
            if ((id.access == O_WRONLY || id.access == O_RDWR) && is_file(pid, id, dev, ino, &cachedDev, &cachedMnt))
                return 1;
        }
    }
}

// The names shm_open accepts: leading slashes, then one component that is neither "." nor "..".
const char* object_component(const char* name) {
    while (*name == '/') ++name;
    if (*name == '\0' || std::strchr(name, '/') != nullptr || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0)
        return nullptr;
    return name;
}

int answer_open(const char* name, int access) {
    const char* c = object_component(name);
    if (c == nullptr || (access != O_RDWR && access != O_RDONLY)) {
        errno = ENOENT;
        return -1;
    }
    const FdCloser dir{open(kShmDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) return -1;
    const int fd = openat(dir.fd, c, access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    // Only a regular file is an object; whatever else was put under the name is handed to no one.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = ENXIO;
        return -1;
    }
    return fd;
}

int answer_unlink(const char* name, dev_t dev, ino_t ino) {
    const char* c = object_component(name);
    if (c == nullptr) return 1;
    const FdCloser dir{open(kShmDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) return -1;
    struct stat st {};
    if (shm_dir_stat(dir.fd, c, &st) != 0) return errno == ENOENT ? 0 : errno == EXDEV ? 1 : -1;
    if (st.st_dev != dev || st.st_ino != ino) return 1;
    if (unlinkat(dir.fd, c, 0) != 0) return errno == ENOENT ? 0 : -1;
    return 0;
}

// ---- the channel ---------------------------------------------------------------------------------

enum class Op : uint32_t { FdHolds = 1, HoldsForWriting = 2, Open = 3, Unlink = 4, RemoveFifo = 5 };

// Both ends are the same program on the same machine: the messages are plain records.
struct Ask {
    Op op;
    int32_t pid;
    int32_t fd;  // the descriptor number asked about, or the access mode to open with
    uint32_t pad;
    uint64_t dev;
    uint64_t ino;
    char name[kShmIdSize];
};
struct Answer {
    int32_t result;
    int32_t err;
};
static_assert(sizeof(Ask) == 32 + kShmIdSize);
static_assert(sizeof(Answer) == 8);

int gAsk = -1;   // questions
int gStop = -1;  // the stop signal's FIFO removal
dev_t gFifoDev = 0;
ino_t gFifoIno = 0;

int answer_remove_fifo(const char* path) {
    struct stat st {};
    if (lstat(path, &st) != 0 || st.st_dev != gFifoDev || st.st_ino != gFifoIno) return -1;
    return unlink(path);
}

Answer answer(const Ask& a, int* passFd) {
    Answer r{0, 0};
    errno = 0;
    switch (a.op) {
        case Op::FdHolds: r.result = answer_fd_holds(a.pid, a.fd, a.dev, a.ino); break;
        case Op::HoldsForWriting: r.result = answer_holds_for_writing(a.pid, a.dev, a.ino); break;
        case Op::Open:
            *passFd = answer_open(a.name, a.fd);
            r.result = *passFd >= 0 ? 0 : -1;
            break;
        case Op::Unlink: r.result = answer_unlink(a.name, a.dev, a.ino); break;
        case Op::RemoveFifo: r.result = answer_remove_fifo(kTeskImgNetCtlPath); break;
        default: r.result = -1; errno = EINVAL; break;
    }
    r.err = errno;
    return r;
}

// One question, one answer (and the descriptor that comes with an opened object). Async-signal-safe.
bool ask_over(int sock, const Ask& a, Answer* r, int* fd) {
    ssize_t n;
    do n = send(sock, &a, sizeof a, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof a)) return false;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec iov{r, sizeof *r};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    do n = recvmsg(sock, &m, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    int got = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&got, CMSG_DATA(c), sizeof got);
    if (fd != nullptr)
        *fd = got;
    else if (got >= 0)
        close(got);
    return n == static_cast<ssize_t>(sizeof *r);
}

bool ask(const Ask& a, Answer* r, int* fd = nullptr) {
    if (gAsk < 0) {
        int local = -1;
        *r = answer(a, &local);
        if (fd != nullptr) *fd = local;
        return true;
    }
    return ask_over(gAsk, a, r, fd);
}

Ask question(Op op, int pid, int fd, dev_t dev, ino_t ino, const char* name = nullptr) {
    Ask a{};
    a.op = op;
    a.pid = pid;
    a.fd = fd;
    a.dev = dev;
    a.ino = ino;
    if (name != nullptr) std::strncpy(a.name, name, sizeof a.name - 1);
    return a;
}

// ---- the broker process --------------------------------------------------------------------------

void send_answer(int sock, const Answer& r, int fd) {
    iovec iov{const_cast<Answer*>(&r), sizeof r};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    if (fd >= 0) {
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof fd);
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    ssize_t n;
    do n = sendmsg(sock, &m, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof r)) _exit(0);  // the server is gone
}

// Serves one question from sock; false once the server's end is gone.
bool serve_one(int sock, bool stopChannel) {
    Ask a{};
    ssize_t n;
    do n = recv(sock, &a, sizeof a, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    // The stop channel removes the FIFO and asks nothing else, whatever the message says.
    if (stopChannel) a.op = Op::RemoveFifo;
    Answer r{-1, EINVAL};
    int fd = -1;
    if (n == static_cast<ssize_t>(sizeof a)) {
        a.name[sizeof a.name - 1] = '\0';
        r = answer(a, &fd);
    }
    send_answer(sock, r, fd);
    if (fd >= 0) close(fd);
    return true;
}

[[noreturn]] void broker_main(pid_t server, int askSock, int stopSock) {
    // It ends with the serving process: at once by the parent-death signal, and by its sockets' end.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != server) _exit(0);
    // A stop signal for the whole process group (Ctrl-C, the unit's SIGTERM) is the server's to
    // handle: it asks this process to remove the FIFO before it ends.
    for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE}) signal(s, SIG_IGN);
    // Nothing of the server's: not the FIFO, the lock, the listener or its standard streams.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd)
        if (null >= 0) dup3(null, fd, 0);
    if (dup3(askSock, 3, 0) < 0 || dup3(stopSock, 4, 0) < 0) _exit(1);
    askSock = 3;
    stopSock = 4;
    if (close_range(5, ~0U, 0) != 0)
        for (int fd = 5; fd < 65536; ++fd) close(fd);
    if (chdir("/") != 0) _exit(1);
    if (geteuid() == 0 && setgroups(0, nullptr) != 0) _exit(1);
    if (caps_keep_only(kBrokerCaps) != 0) _exit(1);
    // Only now does the server go on: until here this process still held the server's descriptors
    // (the FIFO's flock among them) and root's every capability.
    if (write(askSock, "r", 1) != 1) _exit(1);
    for (;;) {
        pollfd p[2] = {{stopSock, POLLIN, 0}, {askSock, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            _exit(1);
        }
        for (int i = 0; i < 2; ++i) {
            if (p[i].revents == 0) continue;
            if ((p[i].revents & POLLIN) == 0 || !serve_one(p[i].fd, i == 0)) _exit(0);
        }
    }
}

}  // namespace

int broker_fd_holds(int pid, int fd, dev_t dev, ino_t ino) {
    Answer r{};
    if (!ask(question(Op::FdHolds, pid, fd, dev, ino), &r)) return BROKER_FAILED;
    return r.result >= 0 ? r.result : r.result == BROKER_NOT_HELD ? BROKER_NOT_HELD : BROKER_FAILED;
}

int broker_holds_for_writing(int pid, dev_t dev, ino_t ino) {
    Answer r{};
    if (!ask(question(Op::HoldsForWriting, pid, -1, dev, ino), &r)) return BROKER_FAILED;
    return r.result == 1 || r.result == 0 || r.result == BROKER_TOO_MANY ? r.result : BROKER_FAILED;
}

int broker_open_object(const char* name, int access) {
    Answer r{};
    int fd = -1;
    if (!ask(question(Op::Open, -1, access, 0, 0, name), &r, &fd)) {
        errno = EIO;
        return -1;
    }
    if (fd < 0 && r.result == 0) {
        errno = EIO;
        return -1;
    }
    if (fd < 0) errno = r.err;
    return fd;
}

int broker_unlink_object(const char* name, dev_t dev, ino_t ino) {
    Answer r{};
    if (!ask(question(Op::Unlink, -1, -1, dev, ino, name), &r)) {
        errno = EIO;
        return -1;
    }
    if (r.result < 0) errno = r.err;
    return r.result;
}

bool broker_running() { return gAsk >= 0; }

int broker_remove_fifo(const char* path) {
    if (gStop < 0) return unlink(path);
    Ask a{};
    a.op = Op::RemoveFifo;
    Answer r{};
    return ask_over(gStop, a, &r, nullptr) ? r.result : -1;
}

int broker_start(int fifoFd) {
    struct stat fifo {};
    if (fstat(fifoFd, &fifo) != 0) return -1;
    int askPair[2], stopPair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, askPair) != 0) return -1;
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, stopPair) != 0) {
        close(askPair[0]);
        close(askPair[1]);
        return -1;
    }
    gFifoDev = fifo.st_dev;
    gFifoIno = fifo.st_ino;
    const pid_t server = getpid();
    fflush(stdout);  // nothing buffered is written twice
    const pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {askPair[0], askPair[1], stopPair[0], stopPair[1]}) close(fd);
        return -1;
    }
    if (pid == 0) broker_main(server, askPair[1], stopPair[1]);
    close(askPair[1]);
    close(stopPair[1]);
    char ready = 0;
    ssize_t n;
    do n = read(askPair[0], &ready, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1 || ready != 'r') {
        // It ended before it was ready (its parent-death signal is set; its status is reaped here).
        close(askPair[0]);
        close(stopPair[0]);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    gAsk = askPair[0];
    gStop = stopPair[0];
    return 0;
}
