// The harness: FIFO records, shared-memory objects and the producer child.
#include "harness_internal.h"

namespace e2e {

using namespace internal;

// ---- FIFO records and shared-memory objects ----------------------------------------------------

std::string unique_shm_name(const std::string& tag) {
    // The pid keeps names of test processes running at the same time apart, and the counter does
    // so for calls within one process. The leading slash is what shm_open asks of a portable name.
    static int counter = 0;
    return "/teskimgnet-e2e-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" + tag;
}

// Linux shows POSIX shared memory as files under /dev/shm, and name brings its own slash. The
// result -1 means no such object, so an object of size 0 stays distinct from a missing one.
int64_t shm_object_size(const std::string& name) {
    struct stat st {};
    if (stat(("/dev/shm" + name).c_str(), &st) != 0) return -1;
    return st.st_size;
}

bool shm_object_exists(const std::string& name) { return shm_object_size(name) >= 0; }

// What counts is that the name is gone afterwards: one that was already unlinked, for example by
// the producer child itself, is a success.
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
    // Device and inode identify the FIFO that held belongs to. If the path now leads to another
    // FIFO, the old descriptor would still write into the old one, so it is dropped and opened
    // anew.
    static struct stat heldSt {};
    if (held >= 0 && (heldSt.st_dev != st.st_dev || heldSt.st_ino != st.st_ino)) {
        ::close(held);
        held = -1;
    }
    if (held < 0) {
        // With O_NONBLOCK, opening a FIFO for writing fails at once with ENXIO when nobody reads
        // it, where a plain open would block the test.
        held = open(kFifoPath, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (held < 0) return ::testing::AssertionFailure() << errno_text("open FIFO");
        heldSt = st;
    }
    const ssize_t n = ::write(held, bytes.data(), bytes.size());
    // Saved at once, because building the message below may change errno.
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
    // The copy stops one byte short of kShmIdSize and c starts zeroed, so a longer name is cut and
    // still ends in 0.
    std::strncpy(c.shmId, name.c_str(), kShmIdSize - 1);
    c.shmFd = fd;
    c.img = imgNull;
    c.img.type = type;
    c.img.dx = dx;
    c.img.dy = dy;
    c.img.pitch = pitch;
    return c;
}

// Counts what waits in the FIFO without consuming it: the buffer belongs to the FIFO, so a second
// reader sees the same bytes through FIONREAD. Returns -1 when the open or the query fails.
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
    // The middle term breaks the period of 256 that index * 7 alone would have: in plane 0, index
    // 0 gives 1 and index 256 gives 1792 + 3 + 1 = 1796, which is 4 as a byte. Planes start apart
    // too: index 0 of plane 1 gives 86.
    return static_cast<U8>(index * 7 + index / 253 * 3 + plane * 85 + 1);
}

// Offsets may be negative or reach past the end, as a test may describe planes that do not fit:
// bytes outside the object are skipped. Where planes overlap, the later one wins.
void fill_planes(U8* base, int64_t size, const std::vector<int64_t>& offsets, int64_t planeBytes,
                 const PlanePattern& pattern) {
    for (size_t p = 0; p < offsets.size(); ++p)
        for (int64_t i = 0; i < planeBytes; ++i) {
            const int64_t at = offsets[p] + i;
            if (at >= 0 && at < size) base[at] = pattern(static_cast<int>(p), i);
        }
}

// Rebuilds the object from the same geometry and pattern the child fills it with, so no mapping is
// needed. Bytes outside the planes are 0, as ftruncate leaves them. A later truncate command is
// not reflected.
std::vector<U8> ProducerChild::expected_object() const {
    std::vector<U8> obj(static_cast<size_t>(objectSize_), 0);
    fill_planes(obj.data(), objectSize_, offsets_, planeBytes_, spec_.pattern);
    return obj;
}

std::vector<U8> served_object(const ProducerChild& p, size_t kept, size_t length) {
    std::vector<U8> o = p.expected_object();
    // First cut to what is kept, then padded with zeros: an object of 100 bytes with kept 40 and
    // length 60 gives 40 pattern bytes and 20 zeros.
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
    // A child that was killed or left by the 'x' command has not unlinked its name, so it is
    // removed here in either case.
    if (!name_.empty()) shm_remove(name_);
}

::testing::AssertionResult ProducerChild::start(const ProducerSpec& setup) {
    // pid_ stays set after exit(), so an object starts one producer in its life; another producer
    // needs another object.
    if (pid_ > 0) return ::testing::AssertionFailure() << "producer already started";
    spec_ = setup;
    name_ = unique_shm_name(setup.tag);

    // Geometry: what the test gave, else the shared layout rules.
    img_layout_t lay{};
    const bool laidOut = img_layout(setup.type, setup.dx, setup.dy, setup.pitch, &lay) == IMG_LAYOUT_OK;
    I32 bpp = 8, clss = 1;
    check_image_type(static_cast<I32>(setup.type), &bpp, &clss);
    // Widened to 64 bits before multiplying, so large images do not overflow. A pitch of 60
    // samples, 37 rows and 16 bits give 37 * 60 * 2 = 4440 bytes.
    planeBytes_ = setup.planeBytes > 0 ? setup.planeBytes : int64_t{setup.dy} * setup.pitch * (bpp / 8);
    if (!setup.planeOffsets.empty()) {
        offsets_ = setup.planeOffsets;
    } else if (laidOut) {
        offsets_.clear();
        for (int p = 0; p < lay.planes; ++p) offsets_.push_back(lay.offset[p]);
    } else {
        offsets_ = {0};
    }
    // A size the test gives wins, then the layout's, then one plane. With offsets from the test
    // the size may still come from the layout, and fill_planes then drops what lies outside.
    objectSize_ = setup.objectSize > 0 ? setup.objectSize : laidOut ? lay.bytes : planeBytes_;
    if (objectSize_ <= 0) return ::testing::AssertionFailure() << "producer: no object size";

    int cmdP[2], respP[2];
    if (pipe2(cmdP, O_CLOEXEC) != 0 || pipe2(respP, O_CLOEXEC) != 0)
        return ::testing::AssertionFailure() << errno_text("pipe2");
    const pid_t parent = getpid();
    // The child works on its copy of name_, spec_ and the geometry, so all of them must be set
    // before the fork.
    const pid_t pid = fork();
    if (pid < 0) return ::testing::AssertionFailure() << errno_text("fork");
    if (pid == 0) {
        // Keep only the two pipe ends, as 3 and 4: a test's client socket inherited here would keep
        // connections open that the test closes.
        const int c = fcntl(cmdP[0], F_DUPFD_CLOEXEC, 10);
        // Both ends first move to 10 or above, so that neither dup2 can overwrite the other: had
        // respP[1] been 3, the first dup2 would have closed it.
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
    // The number is a descriptor in the child's table and means nothing as a descriptor of the
    // test process.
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
        // _exit skips the exit handlers and the stdio buffers that the fork copied from the test
        // process.
        _exit(1);
    };
    // O_EXCL makes a name that already exists an error, so the child cannot end up sharing an
    // older object.
    const int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) fail("shm_open");
    if (ftruncate(fd, objectSize_) != 0) fail("ftruncate");
    void* m = mmap(nullptr, static_cast<size_t>(objectSize_), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) fail("mmap");
    U8* base = static_cast<U8*>(m);
    // Filled before the record is announced, so whoever takes the record finds the pattern
    // complete.
    fill_planes(base, objectSize_, offsets_, planeBytes_, spec_.pattern);

    TeskImgNetCtl rec = make_record(getpid(), name_, fd, spec_.type, spec_.dx, spec_.dy, spec_.pitch);
    // These are addresses in the child. As st is the start of the mapping, ccmp1 less st is the
    // offset of plane 1.
    rec.img.st = base;
    if (offsets_.size() > 1) rec.img.ccmp1 = base + offsets_[1];
    if (offsets_.size() > 2) rec.img.ccmp2 = base + offsets_[2];
    // Runs last, so a test can override any field; later announcements send the edited record too.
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
    // Reported only after the first announcement, so when start() succeeds with announce set, the
    // record has already been written.
    report("OK " + std::to_string(fd));

    int heldFd = fd;
    for (;;) {
        // A command: its letter and an 8-byte argument, in one write.
        std::array<char, 1 + sizeof(int64_t)> msg{};
        const ssize_t n = ::read(cmdFd, msg.data(), msg.size());
        if (n < 0 && errno == EINTR) continue;
        // End of input means the test closed its end or died. Unlinking here keeps the object from
        // outliving the test.
        if (n <= 0) {
            shm_unlink(name_.c_str());
            _exit(0);
        }
        const char c = msg[0];
        int64_t arg = 0;
        std::memcpy(&arg, msg.data() + 1, sizeof arg);
        // Leaves the name in place and sends no answer: exit() waits for the process, not for a
        // line.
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
            // The mapping outlives both a closed descriptor and a removed name, so this works
            // after 'c' and 'u'. After 't' the object must be back at its full size, since
            // touching a page past its end raises SIGBUS.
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
    // Each command other than 'x' is answered with one line, which keeps the two pipes in step.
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
    // Keeps the destructor from signalling a pid that the system may have given to another process
    // since.
    reaped_ = true;
    return ::testing::AssertionSuccess();
}

std::vector<U8> expected_window(const std::vector<U8>& object, const std::vector<int64_t>& planeOffsets,
                                I32 pitch, int bytesPerSample, const ImgNetRequest& w) {
    std::vector<U8> out;
    if (w.incrx <= 0 || w.incry <= 0) return out;
    // Only whole steps count: dx 7 at incrx 3 gives 2 samples, at x0 and x0 + 3. A window smaller
    // than its step gives none.
    const int64_t xcnt = w.dx / w.incrx, ycnt = w.dy / w.incry;
    for (const int64_t off : planeOffsets)
        for (int64_t j = 0; j < ycnt; ++j)
            for (int64_t i = 0; i < xcnt; ++i) {
                const int64_t y = w.y0 + j * w.incry, x = w.x0 + i * w.incrx;
                // The pitch counts samples, not bytes: x 3, y 5 at pitch 98 is sample 493, so byte
                // 986 of the plane at 2 bytes each.
                const int64_t at = off + (y * pitch + x) * bytesPerSample;
                for (int b = 0; b < bytesPerSample; ++b) {
                    const int64_t k = at + b;
                    // Bytes outside the object are expected as 0, so the window keeps its full
                    // length; clipping it to the image is left to the caller.
                    out.push_back(k >= 0 && k < static_cast<int64_t>(object.size()) ? object[k] : 0);
                }
            }
    return out;
}

// ---- forger -----------------------------------------------------------------------------------

::testing::AssertionResult Forger::run(uid_t uid, TeskImgNetCtl rec, const Forge& forge) {
    int ack[2], hold[2];
    if (pipe(ack) != 0 || pipe(hold) != 0) return ::testing::AssertionFailure() << "pipe";
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) return ::testing::AssertionFailure() << "fork";
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal does not fire for a parent that died before prctl; a changed parent pid
        // reveals that case.
        if (getppid() != parent) _exit(127);
        signal(SIGIO, SIG_IGN);  // a lease break is announced with SIGIO
        close(ack[0]);
        // The child must drop its own copy of this write end, or its read of hold[0] would never
        // see the end.
        close(hold[1]);
        // Opened before the ids change, because the open descriptor stays usable even if the new
        // user may not open the FIFO.
        const int fifo = open(kFifoPath, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        rec.pid = getpid();
        // Groups go first: once the user id is given up, the process may no longer change its
        // groups.
        const bool as = uid == 0 || (setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0);
        const bool made = fifo >= 0 && as && forge(rec);
        std::array<U8, kTeskImgNetCtlSize> b{};
        ctl_encode(rec, b);
        const bool sent = made && write(fifo, b.data(), b.size()) == static_cast<ssize_t>(b.size());
        (void)!write(ack[1], sent ? "1" : "0", 1);
        char c;
        (void)!read(hold[0], &c, 1);  // until the test lets go
        _exit(0);
    }
    // With this copy closed, a child that dies early ends the read below with 0 bytes, where it
    // would otherwise block.
    close(ack[1]);
    close(hold[0]);
    hold_ = hold[1];
    char c = '0';
    const bool acked = read(ack[0], &c, 1) == 1;
    close(ack[0]);
    if (!acked || c != '1') return ::testing::AssertionFailure() << "the forger could not write its record";
    return ::testing::AssertionSuccess();
}

Forger::~Forger() {
    // Closing comes before waiting: the child sits in its read, holding the FIFO open, until this
    // end closes.
    if (hold_ >= 0) close(hold_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

}  // namespace e2e
