// Taking records from the control FIFO and attaching the images they name; sampling them in the loop.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "loop_support.h"
#include "test_emulator.h"
#include "teskimgnetsrv/fifo_poll.h"

namespace {

using looptest::mappings_of;
using looptest::record_for;
using looptest::ShmObject;

class FifoAttach : public looptest::CfgFixture {
protected:
    int poll() { return ctl_update_by_fifo(&cfg_.fdCtl, &cfg_.ctl); }
};

TEST_F(FifoAttach, DoesNothingWithAnEmptyFifo) {
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(cfg_.ctl.pid, -1);
}

struct PlaneCase {
    U32 type;
    off_t bytes;
    ptrdiff_t ccmp1, ccmp2;  // offsets from st; -1: null
};

class PlaneRule : public FifoAttach, public testing::WithParamInterface<PlaneCase> {};

TEST_P(PlaneRule, SizesTheObjectAndPlacesThePlanesWhateverTheProducerWrote) {
    const PlaneCase& c = GetParam();
    ShmObject obj("planes", 0);  // empty: the attach grows it to the record's size
    auto rec = record_for(obj, c.type, 5, 3, 5);
    for (size_t off : {ctlwire::kImgSt, ctlwire::kImgCcmp1, ctlwire::kImgCcmp2}) le32_put(rec.data() + off, 0xdeadbeef);
    post(rec);
    ASSERT_EQ(poll(), 0);
    ASSERT_EQ(cfg_.ctl.pid, getpid());
    EXPECT_EQ(cfg_.ctl.shmFd, obj.fd());
    EXPECT_STREQ(cfg_.ctl.shmId, obj.name().c_str());
    EXPECT_EQ(obj.size(), c.bytes);
    const U8* st = cfg_.ctl.img.st;
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(cfg_.ctl.img.ccmp1 ? cfg_.ctl.img.ccmp1 - st : -1, c.ccmp1);
    EXPECT_EQ(cfg_.ctl.img.ccmp2 ? cfg_.ctl.img.ccmp2 - st : -1, c.ccmp2);
    EXPECT_EQ(mappings_of(obj), 1);
}

INSTANTIATE_TEST_SUITE_P(Dy3Pitch5, PlaneRule,
                         testing::Values(PlaneCase{0, 15, -1, -1}, PlaneCase{8, 30, 14, -1},
                                         PlaneCase{2, 45, 14, 28}, PlaneCase{13, 45, 12, 24},
                                         PlaneCase{4, 45, 7, 14}, PlaneCase{9, 30, -1, -1}),
                         [](const testing::TestParamInfo<PlaneCase>& i) { return "Type" + std::to_string(i.param.type); });

// A record with smaller dimensions than its object (a replayed record, say) must not take pages
// from under the producer's own mapping: the object keeps its size, the server maps what it needs.
TEST_F(FifoAttach, NeverShrinksTheObjectAndMapsOnlyWhatTheRecordNeeds) {
    ShmObject obj("noshrink", 8192);
    post(record_for(obj, 0, 5, 3, 5));
    ASSERT_EQ(poll(), 0);
    ASSERT_EQ(cfg_.ctl.pid, getpid());
    EXPECT_EQ(obj.size(), 8192);
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find("/dev/shm" + obj.name()) == std::string::npos) continue;
        unsigned long from = 0, to = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lx-%lx", &from, &to), 2);
        EXPECT_EQ(to - from, static_cast<unsigned long>(sysconf(_SC_PAGESIZE))) << "15 bytes: one page";
    }
}

TEST_F(FifoAttach, ReplacesTheImageAndReleasesExactlyThePreviousMapping) {
    ShmObject big("big", 0);
    ShmObject small("small", 0);
    post(record_for(big, 2, 640, 480, 640));
    post(record_for(small, 0, 640, 480, 640));
    ASSERT_EQ(poll(), 0);
    EXPECT_EQ(big.size(), 921600);
    EXPECT_EQ(mappings_of(big), 1);
    ASSERT_EQ(poll(), 0);
    EXPECT_STREQ(cfg_.ctl.shmId, small.name().c_str());
    EXPECT_EQ(mappings_of(big), 0) << "all 921600 bytes released";
    EXPECT_EQ(mappings_of(small), 1);
    EXPECT_TRUE(big.exists()) << "the previous object's name stays";

    // The same object announced again is mapped anew, the previous mapping released.
    post(record_for(small, 0, 640, 480, 640));
    ASSERT_EQ(poll(), 0);
    EXPECT_EQ(mappings_of(small), 1);
}

TEST_F(FifoAttach, DropsARecordNamingAMissingObjectAndTakesTheNextOneLater) {
    ShmObject real("real", 0);
    auto missing = record_for(real, 0, 8, 8, 8);
    std::strcpy(reinterpret_cast<char*>(missing.data() + ctlwire::kShmId), "/tsk-unit-no-such-object");
    post(missing);
    post(record_for(real, 0, 8, 8, 8));
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(cfg_.ctl.pid, -1);
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(cfg_.ctl.pid, getpid());
}

// After a takeover the FIFO that lost its name is read too, but only when the current one has no
// record waiting.
TEST_F(FifoAttach, TakesARecordOfTheReplacedFifoOnlyWhenTheCurrentOneHasNone) {
    int left[2];
    ASSERT_EQ(pipe2(left, O_NONBLOCK), 0);
    ShmObject current("current", 0);
    ShmObject old("old", 0);
    const auto rec = record_for(old, 0, 8, 8, 8);
    ASSERT_EQ(write(left[1], rec.data(), rec.size()), static_cast<ssize_t>(rec.size()));
    post(record_for(current, 0, 8, 8, 8));
    EXPECT_EQ(ctl_update_by_fifo(&cfg_.fdCtl, &cfg_.ctl, left[0]), 0);
    EXPECT_STREQ(cfg_.ctl.shmId, current.name().c_str());
    EXPECT_EQ(ctl_update_by_fifo(&cfg_.fdCtl, &cfg_.ctl, left[0]), 0);
    EXPECT_STREQ(cfg_.ctl.shmId, old.name().c_str()) << "the replaced FIFO's record, once the current one is empty";
    EXPECT_EQ(mappings_of(current), 0);
    EXPECT_EQ(ctl_update_by_fifo(&cfg_.fdCtl, &cfg_.ctl, left[0]), 0);
    EXPECT_EQ(mappings_of(old), 1) << "nothing more taken";
    close(left[0]);
    close(left[1]);
}

TEST_F(FifoAttach, RefusesAnUnlistedTypeWithoutTouchingTheObjectsSize) {
    ShmObject obj("type12", 100);
    post(record_for(obj, 12, 8, 8, 8));
    EXPECT_EQ(poll(), CTL_ERR_TYPE);
    EXPECT_EQ(obj.size(), 100);
    EXPECT_EQ(cfg_.ctl.pid, -1);
}

// A record may ask for up to 2 GiB, more than a 32-bit device's address space can map: the mapping
// fails for the record's own size, and no FIFO writer may end the server with that. Shown in a child
// whose address space is bounded, as a 32-bit server's is.
TEST_F(FifoAttach, DropsARecordTooLargeToMapAndKeepsServing) {
    if (TESKIMGNET_TEST_EMULATED) GTEST_SKIP() << "under an emulator an address-space limit binds the emulator's own memory";
    ShmObject obj("huge", 0);
    post(record_for(obj, 0, 32768, 32768, 32768));  // 1 GiB
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
        const rlimit lim{now + (256u << 20), RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(99);
        const int r = poll();
        _exit(r == 0 && cfg_.ctl.pid == -1 ? 0 : 100 - r);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "100 - the FIFO poll's result: " << 100 - WEXITSTATUS(status);
    EXPECT_EQ(obj.size(), 0) << "dropped before the object's size is touched";
}

struct MalformedCase {
    const char* what;
    void (*spoil)(std::array<U8, kTeskImgNetCtlSize>&);
    size_t length;  // bytes written
};

class MalformedRecord : public FifoAttach, public testing::WithParamInterface<MalformedCase> {};

// No record a FIFO writer can make ends the server: it is dropped with 0, as one naming no object.
TEST_P(MalformedRecord, IsConsumedAndDroppedWithoutChangingTheObject) {
    ShmObject obj("malformed", 100);
    auto rec = record_for(obj, 0, 8, 8, 8);
    GetParam().spoil(rec);
    post(rec.data(), GetParam().length);
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(obj.size(), 100);
    EXPECT_EQ(cfg_.ctl.pid, -1);
    EXPECT_EQ(poll(), 0) << "consumed: nothing left to read";
}

void set_word(std::array<U8, kTeskImgNetCtlSize>& r, size_t off, I32 v) { le32_put_i(r.data() + off, v); }

INSTANTIATE_TEST_SUITE_P(
    Table, MalformedRecord,
    testing::Values(
        MalformedCase{"short read", [](auto&) {}, 100},
        MalformedCase{"one byte short", [](auto&) {}, kTeskImgNetCtlSize - 1},
        MalformedCase{"unterminated name", [](auto& r) { std::memset(r.data() + ctlwire::kShmId, 'a', kShmIdSize); },
                      kTeskImgNetCtlSize},
        MalformedCase{"negative pid", [](auto& r) { set_word(r, ctlwire::kPid, -1); }, kTeskImgNetCtlSize},
        MalformedCase{"dy 0", [](auto& r) { set_word(r, ctlwire::kImgDy, 0); }, kTeskImgNetCtlSize},
        MalformedCase{"negative pitch", [](auto& r) { set_word(r, ctlwire::kImgPitch, -8); }, kTeskImgNetCtlSize},
        MalformedCase{"negative dx", [](auto& r) { set_word(r, ctlwire::kImgDx, -1); }, kTeskImgNetCtlSize},
        MalformedCase{"dx 0", [](auto& r) { set_word(r, ctlwire::kImgDx, 0); }, kTeskImgNetCtlSize},
        MalformedCase{"dx beyond the pitch", [](auto& r) { set_word(r, ctlwire::kImgDx, 9); }, kTeskImgNetCtlSize},
        MalformedCase{"size beyond 32 bits",
                      [](auto& r) {
                          set_word(r, ctlwire::kImgDy, 65536);
                          set_word(r, ctlwire::kImgPitch, 32768);
                      },
                      kTeskImgNetCtlSize}),
    [](const testing::TestParamInfo<MalformedCase>& i) {
        std::string n = i.param.what;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// ---- the sender check -----------------------------------------------------------------------------

// What a case leaves to be undone: processes to end, descriptors to close, paths to remove.
struct Leftovers {
    std::vector<pid_t> children;
    std::vector<int> fds;
    std::vector<std::string> paths;
    std::function<void()> undo;  // makes the object and this process an honest sender again
    ~Leftovers() {
        for (pid_t c : children) {
            kill(c, SIGKILL);
            waitpid(c, nullptr, 0);
        }
        for (int fd : fds) close(fd);
        for (const auto& p : paths)
            if (rmdir(p.c_str()) != 0) unlink(p.c_str());
    }
    // A child that holds nothing of ours but the descriptor `keep` (at the same number) and waits to
    // be killed.
    pid_t idle_child(int keep = -1, uid_t as = 0) {
        int ready[2];
        if (pipe(ready) != 0) return -1;
        const pid_t c = fork();
        if (c == 0) {
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != ready[1] && fd != keep) close(fd);
            if (as != 0 && (setresgid(as, as, as) != 0 || setresuid(as, as, as) != 0)) _exit(1);
            (void)!write(ready[1], "r", 1);
            for (;;) pause();
        }
        close(ready[1]);
        char b;
        // Once it says so, it has let go of everything it inherited.
        const bool ok = c > 0 && read(ready[0], &b, 1) == 1;
        close(ready[0]);
        if (c > 0) children.push_back(c);
        return ok ? c : -1;
    }
};

struct SenderCase {
    const char* what;
    // Turns an honest record for obj (this process, obj's descriptor) into the case's record; false
    // when the case cannot be made here.
    bool (*spoil)(const ShmObject& obj, TeskImgNetCtl& rec, Leftovers& left);
};

void PrintTo(const SenderCase& c, std::ostream* os) { *os << c.what; }

class SenderCheck : public FifoAttach, public testing::WithParamInterface<SenderCase> {};

TEST_P(SenderCheck, DropsARecordWhoseSenderCouldNotHaveWrittenItBeforeTouchingTheObject) {
    ShmObject obj("sender", 100);
    TeskImgNetCtl rec{};
    ctl_decode(record_for(obj, 0, 8, 8, 8), &rec);
    Leftovers left;
    if (!GetParam().spoil(obj, rec, left)) GTEST_SKIP() << "needs root";
    std::array<U8, kTeskImgNetCtlSize> raw{};
    ctl_encode(rec, raw);
    post(raw);
    EXPECT_EQ(poll(), 0) << "dropped like a record naming no object";
    EXPECT_EQ(obj.size(), 100) << "the object's size is untouched";
    EXPECT_EQ(mappings_of(obj), 0);
    EXPECT_EQ(cfg_.ctl.pid, -1);
    EXPECT_EQ(poll(), 0) << "consumed: nothing left to read";
    // The honest record behind it is attached.
    if (left.undo) left.undo();
    post(record_for(obj, 0, 8, 8, 8));
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(cfg_.ctl.pid, getpid());
}

// A path in /dev/shm for a name of the form "/tsk-unit-<tag>-<pid>".
std::string shm_path_for(const char* tag) { return "/dev/shm/tsk-unit-" + std::string(tag) + "-" + std::to_string(getpid()); }

void set_name(TeskImgNetCtl& rec, const std::string& path) {
    std::memset(rec.shmId, 0, sizeof rec.shmId);
    std::strncpy(rec.shmId, path.c_str() + std::strlen("/dev/shm"), sizeof rec.shmId - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SenderCheck,
    testing::Values(
        SenderCase{"a process that does not hold the object",
                   [](const ShmObject&, TeskImgNetCtl& rec, Leftovers& left) {
                       rec.pid = left.idle_child();
                       return rec.pid > 0;
                   }},
        // It holds the object, but has no write end of the FIFO, which only root may write (a pipe
        // of this root process): it cannot have written the record.
        SenderCase{"a holder of the object whose user could not have written the FIFO",
                   [](const ShmObject& obj, TeskImgNetCtl& rec, Leftovers& left) {
                       if (geteuid() != 0) return false;
                       rec.pid = left.idle_child(obj.fd(), 65534);
                       return rec.pid > 0;
                   }},
        SenderCase{"a process that is gone",
                   [](const ShmObject&, TeskImgNetCtl& rec, Leftovers&) {
                       const pid_t c = fork();
                       if (c == 0) _exit(0);
                       waitpid(c, nullptr, 0);
                       rec.pid = c;
                       return c > 0;
                   }},
        SenderCase{"a descriptor that holds another object of the same prefix",
                   [](const ShmObject& obj, TeskImgNetCtl& rec, Leftovers& left) {
                       const std::string other = obj.name() + "x";
                       const int fd = shm_open(other.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
                       left.fds.push_back(fd);
                       left.paths.push_back("/dev/shm" + other);
                       rec.shmFd = fd;
                       return fd >= 0;
                   }},
        SenderCase{"a descriptor that holds a pipe",
                   [](const ShmObject&, TeskImgNetCtl& rec, Leftovers& left) {
                       int p[2];
                       if (pipe(p) != 0) return false;
                       left.fds.insert(left.fds.end(), {p[0], p[1]});
                       rec.shmFd = p[0];
                       return true;
                   }},
        SenderCase{"a negative descriptor",
                   [](const ShmObject&, TeskImgNetCtl& rec, Leftovers&) {
                       rec.shmFd = -1;
                       return true;
                   }},
        SenderCase{"a name that refers to a directory",
                   [](const ShmObject&, TeskImgNetCtl& rec, Leftovers& left) {
                       const std::string path = shm_path_for("dir");
                       if (mkdir(path.c_str(), 0700) != 0) return false;
                       left.paths.push_back(path);
                       const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
                       left.fds.push_back(fd);
                       set_name(rec, path);
                       rec.shmFd = fd;
                       return fd >= 0;
                   }},
        SenderCase{"a name that refers to a FIFO",
                   [](const ShmObject&, TeskImgNetCtl& rec, Leftovers& left) {
                       const std::string path = shm_path_for("fifo");
                       if (mkfifo(path.c_str(), 0600) != 0) return false;
                       left.paths.push_back(path);
                       const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK);
                       left.fds.push_back(fd);
                       set_name(rec, path);
                       rec.shmFd = fd;
                       return fd >= 0;
                   }},
        SenderCase{"a name that is not a valid object name",
                   [](const ShmObject&, TeskImgNetCtl& rec, Leftovers&) {
                       set_name(rec, "/dev/shm/..");
                       return true;
                   }}),
    [](const testing::TestParamInfo<SenderCase>& i) {
        std::string n = i.param.what;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// The loop with this process as the producer, driven from a client thread so that the producer can
// act between two requests.
class LoopWithProducer : public looptest::LoopFixture {
protected:
    static looptest::Reply read_reply(int fd) {
        looptest::Reply r{};
        std::vector<U8> buf(kImgNetReplyHeaderSize);
        EXPECT_EQ(recv(fd, buf.data(), buf.size(), MSG_WAITALL), static_cast<ssize_t>(buf.size()));
        wire_decode_header(std::span<const U8, kImgNetReplyHeaderSize>(buf.data(), kImgNetReplyHeaderSize), &r.hdr);
        r.payload.resize(static_cast<size_t>(r.hdr.bytes) - kImgNetReplyHeaderSize);
        if (!r.payload.empty()) {
            EXPECT_EQ(recv(fd, r.payload.data(), r.payload.size(), MSG_WAITALL), static_cast<ssize_t>(r.payload.size()));
        }
        return r;
    }
};

TEST_F(LoopWithProducer, SamplesClippedWindowsAndCountsPlaceholderFramesAcrossThem) {
    constexpr int W = 1000, H = 800, kPlane = W * H;
    // Small socket buffers, whatever the host's defaults: the whole-image reply must not fit them.
    const int small = 64 * 1024;
    ASSERT_EQ(setsockopt(server_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(setsockopt(client_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ShmObject obj("loop", 0);
    // A W x H three-plane image: plane p holds (p + 1) * 50 + (x + y) % 50 at (x, y).
    std::vector<looptest::Reply> got;
    std::thread client([&] {
        auto ask = [&](const ImgNetRequest& r) {
            queue(r);
            got.push_back(read_reply(client_));
        };
        for (int i = 0; i < 3; ++i) ask({0, 0, 448, 1, 1, 1});
        ask({W - 10, H - 10, 20, 20, 1, 1});
        ask({0, 0, 7, 5, 3, 2});
        // The whole image is far larger than the socket buffer: while its header is in, the server
        // is still sending, so the producer lets go before the next liveness check.
        queue(ImgNetRequest{0, 0, W, H, 1, 1});
        std::vector<U8> hdr(kImgNetReplyHeaderSize);
        EXPECT_EQ(recv(client_, hdr.data(), hdr.size(), MSG_WAITALL), static_cast<ssize_t>(hdr.size()));
        obj.close_fd();
        std::vector<U8> rest(3 * kPlane);
        EXPECT_EQ(recv(client_, rest.data(), rest.size(), MSG_WAITALL), static_cast<ssize_t>(rest.size()));
        ask({0, 0, 448, 1, 1, 1});
        shutdown(client_, SHUT_WR);
    });
    // One record is taken per request: three naming no object keep the first three replies
    // placeholders, the fourth attaches the image.
    auto missing = record_for(obj, 2, W, H, W);
    std::strcpy(reinterpret_cast<char*>(missing.data() + ctlwire::kShmId), "/tsk-unit-no-such-object");
    for (int i = 0; i < 3; ++i) post(missing);
    post(record_for(obj, 2, W, H, W));
    // The attach truncates to this very size, so the planes keep what is written here.
    ASSERT_EQ(ftruncate(obj.fd(), 3 * kPlane), 0);
    for (int p = 0; p < 3; ++p) {
        std::vector<U8> plane(kPlane);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) plane[y * W + x] = static_cast<U8>((p + 1) * 50 + (x + y) % 50);
        obj.write_at(p * (kPlane - 1), plane);  // planes start one sample short of a whole plane
    }
    const int rc = imgsrv_teskimgnetclient(server_, &cfg_);
    client.join();
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(got.size(), 6u);

    const auto& h = got[3].hdr;
    EXPECT_EQ((std::array<I32, 7>{h.bytes, h.x0, h.y0, h.dx, h.dy, h.incrx, h.incry}),
              (std::array<I32, 7>{328, W - 10, H - 10, 10, 30, 1, 1}));
    // Plane 0's last sample is overwritten by plane 1's first: that is where the producer put it.
    for (int p = 0; p < 3; ++p)
        for (int j = 0; j < 10; ++j)
            for (int i = 0; i < 10; ++i) {
                const bool overlapped = p < 2 && i == 9 && j == 9;
                const int want = overlapped ? (p + 2) * 50 : (p + 1) * 50 + (W - 10 + i + H - 10 + j) % 50;
                ASSERT_EQ(got[3].payload[p * 100 + j * 10 + i], want) << p << " " << i << " " << j;
            }
    // Strided: columns 0, 3 of rows 0, 2.
    EXPECT_EQ(got[4].hdr.dy, 5 * 3);
    ASSERT_EQ(got[4].payload.size(), 3u * 2u * 2u);
    EXPECT_EQ(got[4].payload[0], 50);
    EXPECT_EQ(got[4].payload[1], 53);
    EXPECT_EQ(got[4].payload[2], 52);
    EXPECT_EQ(got[4].payload[3], 55);

    // Placeholder frames 0, 1, 2, then 3 after the sampled replies.
    EXPECT_EQ(got[5].hdr.dy, 1) << "one plane again";
    EXPECT_EQ(got[5].payload[4], 255);
    EXPECT_EQ(got[5].payload[5], 255);
    EXPECT_EQ(got[5].payload[3], 64);
    EXPECT_EQ(cfg_.ctl.pid, -1);
    EXPECT_FALSE(obj.exists()) << "the detach removes the name";
}

}  // namespace
