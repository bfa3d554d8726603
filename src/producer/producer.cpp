#include "producer.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace teskimgnet {

namespace {

std::string errno_text(const char* what, const std::string& subject, int e) {
    return std::string(what) + " " + subject + ": " + std::strerror(e);
}

void set_err(std::string* err, std::string text) {
    if (err != nullptr) *err = std::move(text);
}

std::string name_lost_text(const std::string& name) {
    return "the name " + name + " no longer names this image: another producer took it over";
}

bool same_file(const struct stat& st, dev_t dev, ino_t ino) { return st.st_dev == dev && st.st_ino == ino; }

// The device and inode of the object that carries `name` now; false when there is none.
bool object_identity(const std::string& name, struct stat* st, int* err = nullptr) {
    const int fd = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        if (err != nullptr) *err = errno;
        return false;
    }
    const bool ok = fstat(fd, st) == 0;
    if (!ok && err != nullptr) *err = errno;
    close(fd);
    return ok;
}

std::string process_comm(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) return "?";
    char buf[64] = "";
    if (std::fgets(buf, sizeof buf, f) == nullptr) buf[0] = '\0';
    std::fclose(f);
    buf[std::strcspn(buf, "\n")] = '\0';
    return buf;
}

// The process that holds a lock on the file dev:ino according to /proc/locks (flock and POSIX locks
// carry the locker's pid), 0 when there is none or it cannot be told.
pid_t lock_holder(dev_t dev, ino_t ino) {
    FILE* f = std::fopen("/proc/locks", "re");
    if (f == nullptr) return 0;
    pid_t holder = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strstr(line, "->") != nullptr) continue;  // a waiter, not a holder
        int pid = 0;
        unsigned maj = 0, min = 0;
        unsigned long long lino = 0;
        if (std::sscanf(line, "%*[^:]: %*s %*s %*s %d %x:%x:%llu", &pid, &maj, &min, &lino) != 4) continue;
        if (pid > 0 && maj == major(dev) && min == minor(dev) && lino == ino) {
            holder = pid;
            break;
        }
    }
    std::fclose(f);
    return holder;
}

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

int shm_name_holders(const std::string& name, std::vector<pid_t>* pids, std::string* err) {
    pids->clear();
    struct stat obj {};
    int e = 0;
    if (!object_identity(name, &obj, &e)) {
        set_err(err, errno_text("cannot open shared memory", name, e));
        errno = e;
        return -1;
    }
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        set_err(err, errno_text("cannot read", "/proc", errno));
        return -1;
    }
    while (const dirent* p = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(p->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/fd", pid);
        DIR* fds = opendir(path);
        if (fds == nullptr) continue;  // gone, or not ours to look at
        const int dfd = dirfd(fds);
        while (const dirent* f = readdir(fds)) {
            if (f->d_name[0] == '.') continue;
            struct stat st {};
            // Follows the descriptor's link to what it holds, deleted objects included.
            if (fstatat(dfd, f->d_name, &st, 0) == 0 && same_file(st, obj.st_dev, obj.st_ino)) {
                pids->push_back(static_cast<pid_t>(pid));
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
    std::sort(pids->begin(), pids->end());
    return 0;
}

// The announcement and what is known about the server that read it. It lives on the heap, so that a
// keeper thread working on it is not disturbed when the SharedImage moves.
struct SharedImage::Watch {
    std::mutex m;
    std::string fifoPath;
    std::string name;
    dev_t objDev = 0;
    ino_t objIno = 0;
    std::array<U8, kTeskImgNetCtlSize> rec{};
    bool announced = false;
    bool lost = false;
    AnnounceState last = AnnounceState::NotAnnounced;

    int fifo = -1;  // write end of the FIFO the record went into, held to see its reader go
    dev_t fifoDev = 0;
    ino_t fifoIno = 0;
    bool readerGone = false;  // seen without a reader since the record was written
    pid_t lockPid = 0;        // the FIFO's lock holder when the record was written

    std::thread keeper;
    int wake[2] = {-1, -1};  // written to stop the keeper
    int intervalMs = 200;

    ~Watch() {
        stop_keeper();
        close_fifo();
    }

    void close_fifo() {
        if (fifo >= 0) close(fifo);
        fifo = -1;
    }

    // Opens the FIFO anew and writes the record; on success the new write end is the one watched.
    AnnounceState write_fresh(std::string* err) {
        const int fd = open(fifoPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            if (e == ENOENT || e == ENXIO) {
                set_err(err, std::string("no server running: ") +
                                 (e == ENOENT ? "there is no control FIFO " : "nothing reads the control FIFO ") +
                                 fifoPath);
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
        const pid_t holder = lock_holder(st.st_dev, st.st_ino);
        // One write of the whole record: the FIFO keeps writes below PIPE_BUF whole and unmixed.
        const ssize_t n = write_without_sigpipe(fd, rec.data(), rec.size());
        const int e = errno;
        if (n != static_cast<ssize_t>(rec.size())) {
            close(fd);
            if (n < 0 && e == EPIPE) {
                set_err(err, "no server running: nothing reads the control FIFO " + fifoPath);
                return AnnounceState::NoServer;
            }
            if (n < 0)
                set_err(err, e == EAGAIN ? "the control FIFO " + fifoPath + " is full"
                                         : errno_text("cannot write the control record into", fifoPath, e));
            else
                set_err(err, "short write of the control record into " + fifoPath + ": " + std::to_string(n) +
                                 " of " + std::to_string(rec.size()) + " bytes");
            return AnnounceState::Failed;
        }
        close_fifo();
        fifo = fd;
        fifoDev = st.st_dev;
        fifoIno = st.st_ino;
        readerGone = false;
        lockPid = holder;
        return AnnounceState::Kept;
    }

    AnnounceState keep(std::string* err) {
        const std::lock_guard<std::mutex> g(m);
        last = check(err);
        return last;
    }

    AnnounceState check(std::string* err) {
        if (!announced) {
            set_err(err, "nothing announced yet");
            return AnnounceState::NotAnnounced;
        }
        if (!lost) {
            struct stat obj {};
            if (!object_identity(name, &obj) || !same_file(obj, objDev, objIno)) {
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
        if (fifo >= 0 && same_file(st, fifoDev, fifoIno)) {
            pollfd p{fifo, 0, 0};
            if (poll(&p, 1, 0) > 0 && (p.revents & POLLERR) != 0) {
                readerGone = true;  // no reader left: the server ended
                set_err(err, "no server running: nothing reads the control FIFO " + fifoPath);
                return AnnounceState::NoServer;
            }
            // A reader is there. It is the one that got the record unless the reader went in between
            // or the lock on the FIFO has a new holder (a server that took over a dead one's FIFO).
            const pid_t holder = lock_holder(st.st_dev, st.st_ino);
            if (!readerGone && (holder == 0 || holder == lockPid)) return AnnounceState::Kept;
        }
        const AnnounceState r = write_fresh(err);
        return r == AnnounceState::Kept ? AnnounceState::AnnouncedAgain : r;
    }

    bool keeper_running() const { return keeper.joinable(); }

    int start_keeper(int interval, std::string* err) {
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

    void run_keeper() {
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

    void close_wake() {
        for (int& fd : wake) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
    }

    void stop_keeper() {
        if (!keeper.joinable()) return;
        const char b = 1;
        (void)!write(wake[1], &b, 1);
        keeper.join();
        close_wake();
    }
};

bool SharedImage::name_valid(const std::string& name, std::string* err) {
    // The server compares the name with the last component of a /proc link, slash included, so a
    // second slash or a missing first one would make it detach the image at once.
    if (name.empty() || name[0] != '/') {
        *err = "shared-memory name \"" + name + "\" must begin with \"/\"";
        return false;
    }
    if (name.size() < 2) {
        *err = "shared-memory name \"/\" is empty after its \"/\"";
        return false;
    }
    if (name.size() > kShmIdSize - 1) {
        *err = "shared-memory name is " + std::to_string(name.size()) + " characters long, at most " +
               std::to_string(kShmIdSize - 1) + " fit";
        return false;
    }
    if (name.find('/', 1) != std::string::npos) {
        *err = "shared-memory name \"" + name + "\" holds a \"/\" after the first character";
        return false;
    }
    if (name.find('\0') != std::string::npos) {
        *err = "shared-memory name holds a zero byte";
        return false;
    }
    return true;
}

SharedImage::SharedImage() = default;

SharedImage::~SharedImage() { release(); }

SharedImage::SharedImage(SharedImage&& other) noexcept
    : name_(std::move(other.name_)),
      fd_(std::exchange(other.fd_, -1)),
      named_(std::exchange(other.named_, false)),
      dev_(std::exchange(other.dev_, 0)),
      ino_(std::exchange(other.ino_, 0)),
      base_(std::exchange(other.base_, nullptr)),
      layout_(std::exchange(other.layout_, img_layout_t{})),
      type_(std::exchange(other.type_, 0)),
      dx_(std::exchange(other.dx_, 0)),
      dy_(std::exchange(other.dy_, 0)),
      pitch_(std::exchange(other.pitch_, 0)),
      watch_(std::move(other.watch_)) {
    other.name_.clear();
}

SharedImage& SharedImage::operator=(SharedImage&& other) noexcept {
    if (this != &other) {
        release();
        name_ = std::move(other.name_);
        other.name_.clear();
        fd_ = std::exchange(other.fd_, -1);
        named_ = std::exchange(other.named_, false);
        dev_ = std::exchange(other.dev_, 0);
        ino_ = std::exchange(other.ino_, 0);
        base_ = std::exchange(other.base_, nullptr);
        layout_ = std::exchange(other.layout_, img_layout_t{});
        type_ = std::exchange(other.type_, 0);
        dx_ = std::exchange(other.dx_, 0);
        dy_ = std::exchange(other.dy_, 0);
        pitch_ = std::exchange(other.pitch_, 0);
        watch_ = std::move(other.watch_);
    }
    return *this;
}

int SharedImage::create(const std::string& name, U32 type, I32 dx, I32 dy, I32 pitch, std::string* err,
                        ExistingName existing) {
    if (base_ != nullptr || fd_ >= 0 || named_) {
        *err = "this SharedImage already holds " + name_ + "; withdraw it first";
        return -1;
    }
    if (!name_valid(name, err)) return -1;
    img_layout_t layout{};
    switch (img_layout(type, dx, dy, pitch, &layout)) {
    case IMG_LAYOUT_OK:
        break;
    case IMG_LAYOUT_BAD_TYPE:
        *err = "image type " + std::to_string(type) + " is not a known type";
        return -1;
    default:
        *err = "bad image dimensions " + std::to_string(dx) + "x" + std::to_string(dy) + " pitch " +
               std::to_string(pitch) + " for type " + std::to_string(type) +
               " (need 0 <= width <= pitch, height and pitch above 0, at most 2 GiB in all)";
        return -1;
    }

    // Always a fresh object: resizing one that exists would pull the pages from under whoever maps it
    // (its producer, the server) and end them with SIGBUS. An existing name is taken only when no
    // other process holds its object, or when the caller asks to replace it; the old object then
    // lives on, nameless, for as long as anybody holds or maps it.
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) break;
        if (errno != EEXIST || attempt == 2) {
            *err = errno == EEXIST ? "shared-memory name " + name + " keeps being created by someone else"
                                   : errno_text("cannot create shared memory", name, errno);
            return -1;
        }
        std::vector<pid_t> holders;
        std::string why;
        if (shm_name_holders(name, &holders, &why) != 0) {
            if (errno == ENOENT) continue;  // gone meanwhile: try again
            *err = "shared-memory name " + name + " exists and cannot be looked at: " + why;
            return -1;
        }
        if (!holders.empty() && existing == ExistingName::Refuse) {
            *err = "shared-memory name " + name + " is in use by process " + std::to_string(holders[0]) + " (" +
                   process_comm(holders[0]) + ")" +
                   (holders.size() > 1 ? " and " + std::to_string(holders.size() - 1) + " more" : "");
            return -1;
        }
        if (shm_unlink(name.c_str()) != 0 && errno != ENOENT) {
            *err = errno_text("cannot remove the name of the existing shared memory", name, errno);
            return -1;
        }
    }
    auto fail = [&](const char* what) {
        const int e = errno;
        close(fd);
        shm_unlink(name.c_str());
        *err = errno_text(what, name, e);
        return -1;
    };
    struct stat st {};
    if (fstat(fd, &st) != 0) return fail("cannot look at");
    if (ftruncate(fd, layout.bytes) != 0) return fail("cannot set the size of");
    void* base = mmap(nullptr, static_cast<size_t>(layout.bytes), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return fail("cannot map");

    name_ = name;
    fd_ = fd;
    named_ = true;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    base_ = static_cast<U8*>(base);
    layout_ = layout;
    type_ = type;
    dx_ = dx;
    dy_ = dy;
    pitch_ = pitch;
    return 0;
}

int SharedImage::announce(std::string* err, const char* fifoPath) {
    if (base_ == nullptr || fd_ < 0) {
        *err =
            base_ == nullptr ? "no image to announce" : "the descriptor of " + name_ + " is closed already";
        return -1;
    }
    // The server opens the object by its name and sets it to this record's size: a record for a name
    // that now names another producer's object would resize that object under its owner.
    if (!holds_name()) {
        *err = named_ ? name_lost_text(name_) : "the name " + name_ + " was removed already";
        return -1;
    }
    TeskImgNetCtl ctl{};
    ctl.pid = static_cast<int>(getpid());
    std::memcpy(ctl.shmId, name_.data(), name_.size());  // name_valid keeps room for the terminator
    ctl.shmFd = fd_;
    ctl.img = descriptor();
    if (!watch_) watch_ = std::make_unique<Watch>();
    Watch& w = *watch_;
    const std::lock_guard<std::mutex> g(w.m);
    w.fifoPath = fifoPath;
    w.name = name_;
    w.objDev = dev_;
    w.objIno = ino_;
    w.lost = false;
    ctl_encode(ctl, w.rec);
    const AnnounceState r = w.write_fresh(err);
    if (r != AnnounceState::Kept) return -1;
    w.announced = true;
    w.last = AnnounceState::Kept;
    return 0;
}

AnnounceState SharedImage::keep_announced(std::string* err) {
    if (!watch_) {
        set_err(err, "nothing announced yet");
        return AnnounceState::NotAnnounced;
    }
    return watch_->keep(err);
}

int SharedImage::start_keeper(std::string* err, int interval_ms) {
    if (!watch_ || !watch_->announced) {
        set_err(err, "nothing announced yet: announce first");
        return -1;
    }
    return watch_->start_keeper(interval_ms, err);
}

void SharedImage::stop_keeper() {
    if (watch_) watch_->stop_keeper();
}

bool SharedImage::keeper_running() const { return watch_ && watch_->keeper_running(); }

AnnounceState SharedImage::last_state() const {
    if (!watch_) return AnnounceState::NotAnnounced;
    const std::lock_guard<std::mutex> g(watch_->m);
    return watch_->last;
}

bool SharedImage::holds_name() const {
    struct stat st {};
    return named_ && object_identity(name_, &st) && same_file(st, dev_, ino_);
}

void SharedImage::close_descriptor() {
    watch_.reset();  // stops the keeper: a closed descriptor must not be announced again
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

void SharedImage::remove_name() {
    // The server removes the name itself once it sees the descriptor closed, so ENOENT means done;
    // a name that meanwhile names another producer's object is left to that producer.
    if (named_) {
        if (holds_name()) shm_unlink(name_.c_str());
        named_ = false;
    }
}

void SharedImage::withdraw() { release(); }

void SharedImage::release() {
    // Closing the descriptor is what the server watches for; the mapping can go last.
    close_descriptor();
    remove_name();
    if (base_ != nullptr) {
        munmap(base_, static_cast<size_t>(layout_.bytes));
        base_ = nullptr;
    }
    layout_ = img_layout_t{};
    type_ = 0;
    dx_ = dy_ = pitch_ = 0;
    dev_ = 0;
    ino_ = 0;
}

U8* SharedImage::plane(int i) const {
    if (base_ == nullptr || i < 0 || i > 2 || layout_.offset[i] < 0) return nullptr;
    return base_ + layout_.offset[i];
}

image SharedImage::descriptor() const {
    if (base_ == nullptr) return imgNull;
    return image{plane(0), type_, dx_, dy_, pitch_, plane(1), plane(2)};
}

}  // namespace teskimgnet
