// What a process that may write the FIFO can try against the server and the producers, each attack
// played for real: forged records naming objects that other users' and root's processes hold at the
// right descriptor, a replayed record with smaller dimensions, a lease, a directory or symbolic link
// swapped in under the name, a running executable. The record is dropped (or served without harm),
// nothing is read, resized or unnamed on behalf of a process that did not announce it, the producer
// lives on and the server keeps serving.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <linux/fuse.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "harness.h"
#include "teskimgnetsrv/broker.h"
#include "producer.h"

namespace {

using e2e::Ms;
using e2e::Reply;

constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherUser = 4321;
constexpr I32 kEdge = 64;  // the objects are kEdge x kEdge 8-bit grey images: 4096 bytes

U8 victim_byte(size_t i) { return static_cast<U8>(i * 7 + 3); }

// A forked process that creates an object of 4096 known bytes (mode 0600) as user `uid` and holds
// it, without ever opening the FIFO: a root daemon's or another user's object.
class Holder {
public:
    ::testing::AssertionResult start(uid_t uid) {
        name_ = e2e::unique_shm_name("held");
        int resp[2], cmd[2];
        if (pipe(resp) != 0 || pipe(cmd) != 0) return ::testing::AssertionFailure() << "pipe";
        pid_ = fork();
        if (pid_ < 0) return ::testing::AssertionFailure() << "fork";
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(resp[0]);
            close(cmd[1]);
            for (int fd = 3; fd < 1024; ++fd)  // nothing of the test's, no FIFO descriptor above all
                if (fd != resp[1] && fd != cmd[0]) close(fd);
            int fd = -1;
            if ((uid == 0 || (setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0)))
                fd = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            std::array<U8, 4096> b{};
            for (size_t i = 0; i < b.size(); ++i) b[i] = victim_byte(i);
            if (fd < 0 || pwrite(fd, b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) fd = -1;
            (void)!write(resp[1], &fd, sizeof fd);
            char c;
            while (read(cmd[0], &c, 1) == 1) {
                if (c == 'c') close(fd);
                if (c == 'a') announce_as_producer(fd);
                if (c == 'l') hold_a_long_path_at(fd);
                if (c == 'f') hold_the_fuse_file_at(fd);
                (void)!write(resp[1], &fd, sizeof fd);
            }
            _exit(0);
        }
        close(resp[1]);
        close(cmd[0]);
        resp_ = resp[0];
        cmd_ = cmd[1];
        if (read(resp_, &fd_, sizeof fd_) != sizeof fd_ || fd_ < 0)
            return ::testing::AssertionFailure() << "the holder could not make its object";
        return ::testing::AssertionSuccess();
    }
    // Closes the object's descriptor, as a producer withdrawing would.
    bool close_object() { return command('c'); }
    // Announces the object as an honest producer does: its record, with the FIFO held for writing.
    bool announce() { return command('a'); }
    // Puts a file whose path is longer than a link's text can be (5000 bytes and more) at the
    // announced descriptor: reading that link fails with ENAMETOOLONG.
    bool hold_long_path() { return command('l'); }
    // Puts the file "f" of the FUSE file system mounted at fuse_dir() at the announced descriptor.
    bool hold_fuse_file() { return command('f'); }
    std::string fuse_dir() const { return "/tmp" + name_ + "-fuse"; }
    ~Holder() {
        if (cmd_ >= 0) close(cmd_);
        if (resp_ >= 0) close(resp_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        if (!name_.empty()) {
            e2e::shm_remove(name_);
            (void)!std::system(("rm -rf /dev/shm" + name_ + "-deep").c_str());
        }
    }
    pid_t pid() const { return pid_; }
    int fd() const { return fd_; }
    const std::string& name() const { return name_; }

private:
    bool command(char c) {
        int r = -1;
        return write(cmd_, &c, 1) == 1 && read(resp_, &r, sizeof r) == sizeof r;
    }
    void announce_as_producer(int fd) {
        const int fifo = open(e2e::kFifoPath, O_WRONLY | O_NONBLOCK);  // kept open: rule of the helper
        std::array<U8, kTeskImgNetCtlSize> raw{};
        ctl_encode(e2e::make_record(getpid(), name_, fd, 0, kEdge, kEdge, kEdge), raw);
        (void)!write(fifo, raw.data(), raw.size());
    }
    void hold_a_long_path_at(int fd) {
        int dir = open("/dev/shm", O_RDONLY | O_DIRECTORY);
        const std::string top = name_.substr(1) + "-deep", part(200, 'd');
        for (int depth = 0; depth < 25 && dir >= 0; ++depth) {
            const std::string c = depth == 0 ? top : part;
            mkdirat(dir, c.c_str(), 0700);
            const int next = openat(dir, c.c_str(), O_RDONLY | O_DIRECTORY);
            close(dir);
            dir = next;
        }
        const int file = dir >= 0 ? openat(dir, "file", O_RDWR | O_CREAT, 0600) : -1;
        if (file >= 0) dup2(file, fd);
    }

    void hold_the_fuse_file_at(int fd) {
        const int file = open((fuse_dir() + "/f").c_str(), O_RDWR);
        if (file >= 0) dup2(file, fd);
    }

    std::string name_;
    pid_t pid_ = -1;
    int fd_ = -1, resp_ = -1, cmd_ = -1;
};

// The forgers' record before they forge it: no name, no descriptor, a window of kEdge.
TeskImgNetCtl edge_record() { return e2e::make_record(0, "", -1, 0, kEdge, kEdge, kEdge); }

void set_name(TeskImgNetCtl& rec, const std::string& name) {
    std::memset(rec.shmId, 0, sizeof rec.shmId);
    std::strncpy(rec.shmId, name.c_str(), sizeof rec.shmId - 1);
}

class AttackE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to play other users";
        ASSERT_TRUE(e2e::preconditions_ok());
        ASSERT_TRUE(srv_.start({"0"}));
    }
    // The next request is answered with the placeholder: nothing of an object was served.
    void expect_placeholder() {
        Reply r;
        ASSERT_TRUE(e2e::fetch_once({0, 0, 8, 2, 1, 1}, &r));
        EXPECT_EQ(e2e::describe(r.hdr), "{44, 0, 0, 8, 2, 1, 1}");
        ASSERT_EQ(r.payload.size(), 16u);
        EXPECT_NE(r.payload[1], victim_byte(1)) << "the object's bytes were served";
        EXPECT_EQ(e2e::fifo_pending_bytes(), 0) << "the record was taken";
        EXPECT_TRUE(srv_.running());
        EXPECT_EQ(srv_.out_so_far(), "");
    }
    e2e::ServerProcess srv_;
};

// ---- forged records naming what another process holds ----------------------------------------------

struct HolderCase {
    const char* name;
    uid_t holder;  // who holds the object
    uid_t forger;  // who writes the record
    mode_t fifo;   // the FIFO's mode: 0666, or 0660 with the forger's group (it may write it)
};
void PrintTo(const HolderCase& c, std::ostream* os) { *os << c.name; }

class ForgedHolderE2E : public AttackE2E, public ::testing::WithParamInterface<HolderCase> {};

// The record is right in every field: the holder's pid, its very descriptor of the object, the
// object's name, dimensions that would grow it. Only the holder never opened the FIFO, and the
// FIFO's mode lets others than the holder's kind write it: anyone (0666), or the group's members
// (0660), of which the holder is not one.
TEST_P(ForgedHolderE2E, IsNotServedResizedOrUnnamed) {
    ASSERT_EQ(chown(e2e::kFifoPath, 0, GetParam().forger), 0);
    ASSERT_EQ(chmod(e2e::kFifoPath, GetParam().fifo), 0);
    Holder h;
    ASSERT_TRUE(h.start(GetParam().holder));
    e2e::Forger f;
    ASSERT_TRUE(f.run(GetParam().forger, edge_record(), [&](TeskImgNetCtl& rec) {
        rec.pid = h.pid();
        rec.shmFd = h.fd();
        rec.img.dy = rec.img.pitch = rec.img.dx = 128;  // 16384 bytes: would grow it
        set_name(rec, h.name());
        return true;
    }));
    expect_placeholder();
    EXPECT_EQ(e2e::shm_object_size(h.name()), 4096) << "not resized";
    // Its holder lets go: the server never attached it, so it removes nothing.
    ASSERT_TRUE(h.close_object());
    expect_placeholder();
    EXPECT_TRUE(e2e::shm_object_exists(h.name())) << "not unnamed";
}

INSTANTIATE_TEST_SUITE_P(Holders, ForgedHolderE2E,
                         ::testing::Values(HolderCase{"ARootDaemonsObjectForgedByNobody", 0, kNobody, 0666},
                                           HolderCase{"AnotherUsersObjectForgedByNobody", kOtherUser, kNobody, 0666},
                                           HolderCase{"ARootDaemonsObjectForgedByRoot", 0, 0, 0666},
                                           HolderCase{"ARootDaemonsObjectForgedByAMember", 0, kNobody, 0660},
                                           HolderCase{"ANonMembersObjectForgedByAMember", kOtherUser, kNobody, 0660}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a descriptor the liveness check cannot read ------------------------------------------------

// An honest root producer, attached, then puts a file of a 5000-byte path at its announced
// descriptor: the descriptor no longer holds the object, whatever its link says, so the image is
// withdrawn and the server goes on serving.
TEST_F(AttackE2E, ADescriptorWhoseLinkCannotBeReadDetachesInsteadOfEndingTheServer) {
    Holder h;
    ASSERT_TRUE(h.start(0));
    ASSERT_TRUE(h.announce());
    Reply r;
    ASSERT_TRUE(e2e::fetch_once({0, 0, 8, 2, 1, 1}, &r));
    ASSERT_EQ(r.payload.size(), 16u);
    ASSERT_EQ(r.payload[1], victim_byte(1)) << "attached";
    ASSERT_TRUE(h.hold_long_path());
    expect_placeholder();
}

// ---- a writer of 20,000 descriptors ---------------------------------------------------------------

// Its own object at a low descriptor and the FIFO, opened as root, at one above 20,000 copies of
// /dev/null. Whether it holds the FIFO for writing is asked in one pass that reads at most
// kBrokerMaxFds descriptors: above that the pass gives up, and the record stands on the FIFO's mode
// alone (0644 root: only root could have written it). The server's cost per record is bounded by
// the cap, whatever the writer holds; the pass's cost is measured by imgsrv_bench.
struct ManyFdsCase {
    const char* name;
    uid_t writer;
    bool served;  // else refused as too many descriptors to read
};
void PrintTo(const ManyFdsCase& c, std::ostream* os) { *os << c.name; }

class ManyDescriptorsE2E : public ::testing::TestWithParam<ManyFdsCase> {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to play other users";
        ASSERT_TRUE(e2e::preconditions_ok());
        setenv("TESKIMGNET_LOG", "1", 1);
        ASSERT_TRUE(srv_.start({"0"}));
    }
    void TearDown() override { unsetenv("TESKIMGNET_LOG"); }
    e2e::ServerProcess srv_;
};

TEST_P(ManyDescriptorsE2E, AreReadNoFurtherThanTheCap) {
    // 20,000 descriptors, or as many as the hard limit allows where it is lower and may not be raised
    // (in a user namespace): the FIFO at the last.
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    const int descriptors = static_cast<int>(std::min<rlim_t>(lim.rlim_max, 20000));
    if (descriptors < 2 * kBrokerMaxFds) GTEST_SKIP() << "a hard limit of " << lim.rlim_max << " descriptors";
    const int fifoFd = descriptors - 1;
    const ManyFdsCase& c = GetParam();
    const std::string name = e2e::unique_shm_name("many");
    int res[2];
    ASSERT_EQ(pipe2(res, O_CLOEXEC), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        lim.rlim_cur = static_cast<rlim_t>(descriptors);
        const int fifo = open(e2e::kFifoPath, O_WRONLY | O_NONBLOCK);
        const int null = open("/dev/null", O_RDONLY);
        bool ok = setrlimit(RLIMIT_NOFILE, &lim) == 0 && fifo >= 0 && null >= 0 && dup2(fifo, fifoFd) == fifoFd &&
                  (c.writer == 0 || (setresgid(c.writer, c.writer, c.writer) == 0 &&
                                     setresuid(c.writer, c.writer, c.writer) == 0));
        const int obj = ok ? shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600) : -1;
        std::array<U8, 4096> b{};
        for (size_t i = 0; i < b.size(); ++i) b[i] = victim_byte(i);
        ok = ok && obj >= 0 && pwrite(obj, b.data(), b.size(), 0) == static_cast<ssize_t>(b.size());
        for (int fd = 3; ok && fd < fifoFd; ++fd)
            if (fd != obj && fd != res[1] && fd != null && fcntl(fd, F_GETFD) < 0) ok = dup2(null, fd) == fd;
        close(fifo);
        std::array<U8, kTeskImgNetCtlSize> raw{};
        ctl_encode(e2e::make_record(getpid(), name, obj, 0, kEdge, kEdge, kEdge), raw);
        ok = ok && write(fifoFd, raw.data(), raw.size()) == static_cast<ssize_t>(raw.size());
        (void)!write(res[1], ok ? "1" : "0", 1);
        for (;;) pause();
    }
    close(res[1]);
    char ok = '0';
    const bool told = read(res[0], &ok, 1) == 1;
    close(res[0]);
    Reply r;
    const bool fetched = told && ok == '1' && e2e::fetch_once({0, 0, 8, 2, 1, 1}, &r);
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    e2e::shm_remove(name);
    ASSERT_TRUE(told && ok == '1') << "the writer could not set itself up";
    ASSERT_TRUE(fetched);
    ASSERT_EQ(r.payload.size(), 16u);
    EXPECT_EQ(r.payload[1] == victim_byte(1), c.served) << "the object's bytes, or the placeholder";
    const e2e::ProcessResult st = srv_.stop(SIGTERM);
    EXPECT_EQ(st.term_signal, SIGTERM) << st.describe();
    const std::string pid = std::to_string(writer);
    const std::string line = c.served ? "attach name=" + name + " size=64x64 pitch=64 type=0 pid=" + pid
                                      : "refuse name=" + name + " pid=" + pid + " reason=too-many-descriptors";
    EXPECT_NE(st.err.find(line), std::string::npos) << line << " not in:\n" << st.err;
}

INSTANTIATE_TEST_SUITE_P(
    Writers, ManyDescriptorsE2E,
    ::testing::Values(ManyFdsCase{"Root", 0, true}, ManyFdsCase{"AnotherUser", kNobody, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a descriptor in a file system the producer controls ------------------------------------------

// A FUSE file system of the test's with one file, "f", served by a forked daemon that, once told to
// stall, leaves every request for attributes unanswered: a stat of the file then blocks for as long
// as the daemon lives.
class StallingFuse {
public:
    ::testing::AssertionResult mount_at(const std::string& dir) {
        dir_ = dir;
        if (mkdir(dir.c_str(), 0700) != 0) return ::testing::AssertionFailure() << "mkdir " << dir;
        const int dev = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (dev < 0) return ::testing::AssertionFailure() << "/dev/fuse: " << std::strerror(errno);
        const std::string opts = "fd=" + std::to_string(dev) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
        if (mount("teskimgnet-e2e", dir.c_str(), "fuse", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
            const int e = errno;
            close(dev);
            return ::testing::AssertionFailure() << "mount: " << std::strerror(e);
        }
        mounted_ = true;
        int cmd[2];
        if (pipe2(cmd, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << "pipe";
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(cmd[1]);
            serve(dev, cmd[0]);
            _exit(0);
        }
        close(dev);
        close(cmd[0]);
        stall_ = cmd[1];
        return pid_ > 0 ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "fork";
    }
    bool stall() { return write(stall_, "s", 1) == 1; }
    // Killing the daemon ends the connection: whatever waits on it fails with ENOTCONN.
    ~StallingFuse() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (stall_ >= 0) close(stall_);
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
        if (!dir_.empty()) rmdir(dir_.c_str());
    }

private:
    static void reply(int dev, const fuse_in_header& in, int error, const void* body, size_t size) {
        std::array<char, 512> out{};
        fuse_out_header h{static_cast<uint32_t>(sizeof h + (error == 0 ? size : 0)), -error, in.unique};
        std::memcpy(out.data(), &h, sizeof h);
        if (error == 0 && size > 0) std::memcpy(out.data() + sizeof h, body, size);
        (void)!write(dev, out.data(), h.len);
    }
    static fuse_attr attr_of(uint64_t node) {
        fuse_attr a{};
        a.ino = node;
        a.mode = node == FUSE_ROOT_ID ? (S_IFDIR | 0755) : (S_IFREG | 0666);
        a.nlink = 1;
        a.size = node == FUSE_ROOT_ID ? 0 : 4096;
        a.blksize = 4096;
        return a;
    }
    static void serve(int dev, int cmd) {
        fcntl(cmd, F_SETFL, O_NONBLOCK);
        std::vector<char> buf(FUSE_MIN_READ_BUFFER + 4096);
        bool stalled = false;
        for (;;) {
            const ssize_t n = read(dev, buf.data(), buf.size());
            if (n < 0 && (errno == EINTR || errno == ENOENT)) continue;
            if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;
            char c;
            if (!stalled && read(cmd, &c, 1) == 1) stalled = true;
            fuse_in_header in;
            std::memcpy(&in, buf.data(), sizeof in);
            const char* arg = buf.data() + sizeof in;
            switch (in.opcode) {
            case FUSE_INIT: {
                fuse_init_in i;
                std::memcpy(&i, arg, sizeof i);
                fuse_init_out o{};
                o.major = FUSE_KERNEL_VERSION;
                o.minor = std::min<uint32_t>(i.minor, FUSE_KERNEL_MINOR_VERSION);
                o.max_readahead = i.max_readahead;
                o.max_write = 4096;
                reply(dev, in, 0, &o, sizeof o);
                break;
            }
            case FUSE_LOOKUP: {
                if (in.nodeid != FUSE_ROOT_ID || std::strcmp(arg, "f") != 0) {
                    reply(dev, in, ENOENT, nullptr, 0);
                    break;
                }
                fuse_entry_out o{};
                o.nodeid = 2;
                o.generation = 1;
                o.attr = attr_of(2);
                reply(dev, in, 0, &o, sizeof o);
                break;
            }
            case FUSE_GETATTR: {
                if (stalled) break;  // never answered
                fuse_attr_out o{};
                o.attr = attr_of(in.nodeid);
                reply(dev, in, 0, &o, sizeof o);
                break;
            }
            case FUSE_OPEN: {
                fuse_open_out o{};
                o.fh = 1;
                reply(dev, in, 0, &o, sizeof o);
                break;
            }
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
            case FUSE_INTERRUPT:
                break;  // no answer expected
            case FUSE_FLUSH:
            case FUSE_RELEASE:
                reply(dev, in, 0, nullptr, 0);
                break;
            default:
                reply(dev, in, ENOSYS, nullptr, 0);
            }
        }
    }
    std::string dir_;
    bool mounted_ = false;
    pid_t pid_ = -1;
    int stall_ = -1;
};

// A producer puts a file of its own FUSE file system at the descriptor its record names and stops
// answering for that file: the sender check asks that file system nothing (a stat through
// /proc/PID/fd would wait for as long as the producer likes), so the record is refused at once as not
// holding the object, and the server serves on.
TEST_F(AttackE2E, ARecordWhoseDescriptorIsInAFileSystemThatStallsIsRefusedWithoutWaiting) {
    Holder h;
    ASSERT_TRUE(h.start(0));
    StallingFuse fuse;
    if (const auto m = fuse.mount_at(h.fuse_dir()); !m) GTEST_SKIP() << "no FUSE here: " << m.message();
    ASSERT_TRUE(h.hold_fuse_file());
    ASSERT_TRUE(fuse.stall());
    ASSERT_TRUE(h.announce());
    expect_placeholder();
}

// The record's name is a directory with that file system mounted on it (as a user may mount one on a
// directory of hers with fusermount): the name is no object, and finding that out asks the file
// system nothing either.
TEST_F(AttackE2E, ARecordNamingTheMountOfAFileSystemThatStallsIsRefusedWithoutWaiting) {
    const std::string name = e2e::unique_shm_name("mounted");
    StallingFuse fuse;
    if (const auto m = fuse.mount_at("/dev/shm" + name); !m) GTEST_SKIP() << "no FUSE here: " << m.message();
    ASSERT_TRUE(fuse.stall());
    e2e::Forger f;
    ASSERT_TRUE(f.run(0, edge_record(), [&](TeskImgNetCtl& rec) {
        set_name(rec, name);
        rec.shmFd = 0;
        return true;
    }));
    expect_placeholder();
}

// ---- a replayed record -----------------------------------------------------------------------------

// An honest producer's record, replayed by another writer with 1 x 1 dimensions, passes the sender
// check (the producer holds the FIFO and its object). The server maps one byte and leaves the object
// as large as it is: the producer goes on writing all of its image and lives.
TEST_F(AttackE2E, AReplayedRecordWithSmallerDimensionsLeavesTheProducerWhole) {
    e2e::ProducerChild prod;
    ASSERT_TRUE(prod.start(e2e::image_setup(0, 100, 80, 100)));
    Reply r;
    ASSERT_TRUE(e2e::fetch_once({0, 0, 100, 80, 1, 1}, &r));
    ASSERT_EQ(r.hdr.dy, 80);
    e2e::Forger f;
    ASSERT_TRUE(f.run(kNobody, edge_record(), [&](TeskImgNetCtl& rec) {
        rec = e2e::make_record(prod.pid(), prod.name(), prod.fd(), 0, 1, 1, 1);
        return true;
    }));
    ASSERT_TRUE(e2e::fetch_once({0, 0, 100, 80, 1, 1}, &r));
    EXPECT_EQ(e2e::describe(r.hdr), "{29, 0, 0, 1, 1, 1, 1}") << "the replayed record is what is served";
    EXPECT_EQ(e2e::shm_object_size(prod.name()), 8000) << "never shrunk";
    ASSERT_TRUE(prod.fill()) << "the producer writes all of its image again, without SIGBUS";
    ASSERT_TRUE(prod.announce());
    ASSERT_TRUE(e2e::fetch_once({0, 0, 100, 80, 1, 1}, &r));
    EXPECT_EQ(r.payload, e2e::expected_window(prod.expected_object(), {0}, 100, 1, {0, 0, 100, 80, 1, 1}));
}

// ---- opens that would hang or fail -----------------------------------------------------------------

// A writer that holds a read lease on its own object: the server's open for writing would wait for
// the lease to be broken (45 s by default). It does not wait: the record names no object.
TEST_F(AttackE2E, ALeaseOnTheObjectDropsTheRecordWithoutWaiting) {
    const std::string name = e2e::unique_shm_name("lease");
    e2e::Forger f;
    ASSERT_TRUE(f.run(0, edge_record(), [&](TeskImgNetCtl& rec) {
        const int w = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (w < 0 || ftruncate(w, 4096) != 0) return false;
        close(w);
        const int fd = shm_open(name.c_str(), O_RDONLY, 0);
        if (fd < 0 || fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return false;
        rec.shmFd = fd;
        set_name(rec, name);
        return true;
    }));
    const auto start = std::chrono::steady_clock::now();
    expect_placeholder();
    EXPECT_LT(std::chrono::steady_clock::now() - start, Ms(3000)) << "the server waited on the lease";
    e2e::shm_remove(name);
}

// A running program copied into /dev/shm: opening it for writing fails with ETXTBSY.
TEST_F(AttackE2E, ARunningExecutableInDevShmDropsTheRecord) {
    const std::string name = e2e::unique_shm_name("exe");
    const std::string path = "/dev/shm" + name;
    ASSERT_EQ(std::system(("cp /bin/sleep " + path + " && chmod 0755 " + path).c_str()), 0);
    const pid_t runner = fork();
    if (runner == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execl(path.c_str(), "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(runner, 0);
    struct Reap {
        pid_t p;
        std::string path;
        ~Reap() {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
            unlink(path.c_str());
        }
    } reap{runner, path};
    // Running once /proc shows the copy as its executable.
    bool running = false;
    for (int i = 0; i < 2000 && !running; ++i) {
        char exe[4096] = "";
        const ssize_t n = readlink(("/proc/" + std::to_string(runner) + "/exe").c_str(), exe, sizeof exe - 1);
        running = n > 0 && std::string(exe, static_cast<size_t>(n)) == path;
        if (!running) std::this_thread::sleep_for(Ms(1));
    }
    if (!running) GTEST_SKIP() << "cannot run a program from /dev/shm here (mounted noexec?)";
    e2e::Forger f;
    ASSERT_TRUE(f.run(0, edge_record(), [&](TeskImgNetCtl& rec) {
        rec.shmFd = open(path.c_str(), O_RDONLY);
        set_name(rec, name);
        return rec.shmFd >= 0;
    }));
    expect_placeholder();
}

// The name swapped for a directory or a symbolic link (renameat2 RENAME_EXCHANGE) over and over while
// the writer's records are read: whichever the server meets, a check that passed before the swap or
// an open after it, it never ends and never serves anything but the writer's own object.
struct SwapCase {
    const char* name;
    bool directory;  // else a symbolic link to another object of the writer
};
void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

class SwapE2E : public AttackE2E, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(SwapE2E, TheServerKeepsServingWhateverTheSwapMeets) {
    constexpr int kRecords = 150;
    const std::string name = e2e::unique_shm_name("swap");
    const std::string path = "/dev/shm" + name, other = path + "-other";
    struct Clean {
        std::string a, b;
        ~Clean() {
            for (const std::string& p : {a, b})
                if (rmdir(p.c_str()) != 0) unlink(p.c_str());
        }
    } clean{path, other};
    if (GetParam().directory)
        ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    else
        ASSERT_EQ(symlink("/etc/passwd", other.c_str()), 0);
    e2e::Forger f;
    ASSERT_TRUE(f.run(0, edge_record(), [&](TeskImgNetCtl& rec) {
        const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        std::array<U8, 4096> b{};
        for (size_t i = 0; i < b.size(); ++i) b[i] = victim_byte(i);
        if (fd < 0 || pwrite(fd, b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) return false;
        rec.shmFd = fd;
        set_name(rec, name);
        std::array<U8, kTeskImgNetCtlSize> raw{};
        ctl_encode(rec, raw);
        const int fifo = open(e2e::kFifoPath, O_WRONLY | O_NONBLOCK);
        for (int i = 1; i < kRecords; ++i)
            if (write(fifo, raw.data(), raw.size()) != static_cast<ssize_t>(raw.size())) return false;
        return true;  // the last one goes out with the forger's own write
    }));
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop) syscall(SYS_renameat2, AT_FDCWD, path.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
    });
    e2e::Client c;
    ASSERT_TRUE(c.connect());
    bool allServed = true;
    for (int i = 0; i < kRecords && allServed; ++i) {
        Reply r;
        allServed = c.request({0, 0, 8, 2, 1, 1}, &r);
        // A reply is the placeholder (first byte 0) or the writer's own object.
        if (allServed && r.payload.size() == 16 && r.payload[0] != 0) {
            EXPECT_EQ(r.payload[1], victim_byte(1));
        }
    }
    stop = true;
    swapper.join();
    EXPECT_TRUE(allServed) << "the connection ended";
    c.close();
    EXPECT_TRUE(srv_.running()) << srv_.out_so_far();
    EXPECT_EQ(srv_.out_so_far(), "");
}

INSTANTIATE_TEST_SUITE_P(Swaps, SwapE2E,
                         ::testing::Values(SwapCase{"ADirectory", true}, SwapCase{"ASymbolicLink", false}),
                         [](const auto& info) { return std::string(info.param.name); });


// ---- a full FIFO -------------------------------------------------------------------------------------

// A FIFO full of junk records (nothing reads it while no client is connected) does not lock a
// producer out: its announcement waits, says why, and goes through once a client's requests make the
// server read; the image is then served. The junk names no object and is dropped with 0.
TEST_F(AttackE2E, AFullFifoMakesTheProducerWaitUntilAClientsRequestsMakeRoom) {
    const int junkFd = open(e2e::kFifoPath, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(junkFd, 0);
    const std::array<U8, kTeskImgNetCtlSize> junk{};
    int junkRecords = 0;
    while (write(junkFd, junk.data(), junk.size()) == static_cast<ssize_t>(junk.size())) ++junkRecords;
    ASSERT_EQ(errno, EAGAIN);
    SharedImage img;
    std::string err;
    ASSERT_EQ(img.create(e2e::unique_shm_name("full"), 0, 8, 2, 8, &err), 0) << err;
    for (int i = 0; i < 16; ++i) img.plane(0)[i] = victim_byte(static_cast<size_t>(i));
    std::atomic<bool> told{false};
    img.on_fifo_full([&](const std::string& note) { told = note.find("is full: waiting") != std::string::npos; });
    int announced = 1;
    std::thread producer([&] { announced = img.announce(&err); });
    for (int i = 0; i < 3000 && !told; ++i) std::this_thread::sleep_for(Ms(1));
    EXPECT_TRUE(told) << "the producer said why it waits";

    e2e::Client c;
    const bool connected = c.connect();
    EXPECT_TRUE(connected);
    Reply r;
    bool served = false;
    for (int i = 0; connected && i <= junkRecords + 1 && !served; ++i) {
        if (!c.request({0, 0, 8, 2, 1, 1}, &r)) break;
        served = r.payload.size() == 16 && r.payload[1] == victim_byte(1);
    }
    producer.join();
    EXPECT_EQ(announced, 0) << err;
    EXPECT_TRUE(served) << "the image after the junk";
    EXPECT_TRUE(srv_.running());
    EXPECT_EQ(srv_.out_so_far(), "");
    close(junkFd);
    img.withdraw();
}

}  // namespace
