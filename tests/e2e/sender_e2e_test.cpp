// Who may announce an image: a record whose sender does not hold and own the object it names is
// dropped before anything is done to the object, so a process that may write the FIFO can neither
// read, resize nor unname another user's object, nor stop the server with a record.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

#include "harness.h"
#include "producer.h"

namespace {

using e2e::Reply;

constexpr uid_t kNobody = 65534;

// An object of this (root) test process, mode `mode`, 4096 bytes of a known pattern.
class Victim {
public:
    explicit Victim(mode_t mode) : name_(e2e::unique_shm_name("victim")) {
        fd_ = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
        if (fd_ < 0) return;
        fchmod(fd_, mode);  // whatever the umask
        std::array<U8, 4096> bytes{};
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<U8>(i * 7 + 3);
        ok_ = pwrite(fd_, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
    }
    ~Victim() {
        if (fd_ >= 0) close(fd_);
        e2e::shm_remove(name_);
        rmdir(("/dev/shm" + name_ + "-dir").c_str());  // a case's stand-in for an object
    }
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    int fd() const { return fd_; }

private:
    std::string name_;
    int fd_ = -1;
    bool ok_ = false;
};

// What the forging process does as user nobody, after it opened the FIFO as root: fills in the
// record's pid, name and descriptor. Returns false when it cannot.
using Forge = bool (*)(const Victim& v, TeskImgNetCtl& rec);

struct ForgedCase {
    const char* name;
    mode_t victimMode;
    Forge forge;
};
void PrintTo(const ForgedCase& c, std::ostream* os) { *os << c.name; }

// A running server for each test.
class ServingE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(e2e::preconditions_ok());
        ASSERT_TRUE(srv_.start({"0"}));
    }
    e2e::ServerProcess srv_;
};

class ForgedRecordE2E : public ServingE2E, public ::testing::WithParamInterface<ForgedCase> {};

TEST_P(ForgedRecordE2E, IsDroppedWithoutTouchingTheObjectAndTheServerKeepsServing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
    Victim v(GetParam().victimMode);
    ASSERT_TRUE(v.ok());
    e2e::Forger forger;
    // A record that would shrink the victim's object to 16 bytes, written as nobody.
    const Forge forge = GetParam().forge;
    ASSERT_TRUE(forger.run(kNobody, e2e::make_record(0, v.name(), 0, 0, 8, 2, 8),
                           [&](TeskImgNetCtl& rec) { return forge(v, rec); }));
    ASSERT_EQ(e2e::fifo_pending_bytes(), 292);

    Reply r;
    ASSERT_TRUE(e2e::fetch_once({0, 0, 8, 2, 1, 1}, &r));
    EXPECT_EQ(e2e::fifo_pending_bytes(), 0) << "the record was taken";
    EXPECT_EQ(e2e::describe(r.hdr), "{44, 0, 0, 8, 2, 1, 1}");
    EXPECT_EQ(r.payload[0], 0) << "the placeholder, not the object's bytes";
    EXPECT_EQ(e2e::shm_object_size(v.name()), 4096) << "the object's size is untouched";

    // Its holder's own record is served: the object's bytes.
    ASSERT_TRUE(e2e::write_record(e2e::make_record(getpid(), v.name(), v.fd(), 0, 8, 2, 8)));
    ASSERT_TRUE(e2e::fetch_once({0, 0, 8, 2, 1, 1}, &r));
    EXPECT_EQ(e2e::shm_object_size(v.name()), 4096) << "large enough already: never shrunk";
    ASSERT_EQ(r.payload.size(), 16u);
    EXPECT_EQ(r.payload[1], 10);
    EXPECT_TRUE(srv_.running());
    EXPECT_EQ(srv_.out_so_far(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Forgeries, ForgedRecordE2E,
    ::testing::Values(
        // A root-only object: the forger holds nothing of it.
        ForgedCase{"ItsOwnPidAndADescriptorThatHoldsSomethingElse", 0600,
                   [](const Victim&, TeskImgNetCtl&) { return true; }},
        // The holder's pid, with a descriptor of the holder that is not the object.
        ForgedCase{"TheHoldersPidAndAnotherDescriptor", 0600,
                   [](const Victim&, TeskImgNetCtl& rec) {
                       rec.pid = getppid();
                       rec.shmFd = 2;
                       return true;
                   }},
        // Not an object at all: opening it would fail, which used to end the server.
        ForgedCase{"ADirectoryItHoldsOpen", 0600,
                   [](const Victim& v, TeskImgNetCtl& rec) {
                       const std::string dir = v.name() + "-dir";
                       if (mkdir(("/dev/shm" + dir).c_str(), 0700) != 0) return false;
                       rec.shmFd = open(("/dev/shm" + dir).c_str(), O_RDONLY | O_DIRECTORY);
                       std::memset(rec.shmId, 0, sizeof rec.shmId);
                       std::strncpy(rec.shmId, dir.c_str(), sizeof rec.shmId - 1);
                       return rec.shmFd >= 0;
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// An object anyone may open, of another user: a writer that holds it (and the FIFO) can read and
// write it itself, so its record is served; the object is not shrunk for the smaller record, and
// its name stays when the writer lets go, since the writer could not have removed it. (It used to
// be refused as an object its sender does not own.)
TEST_F(ForgedRecordE2E, AnObjectOfAnotherUserItHoldsOpenIsServedNeverShrunkNorUnnamed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
    Victim v(0666);
    ASSERT_TRUE(v.ok());
    {
        e2e::Forger forger;
        ASSERT_TRUE(forger.run(kNobody, e2e::make_record(0, v.name(), 0, 0, 8, 2, 8), [&](TeskImgNetCtl& rec) {
            rec.shmFd = shm_open(v.name().c_str(), O_RDWR, 0);
            return rec.shmFd >= 0;
        }));
        Reply r;
        ASSERT_TRUE(e2e::fetch_once({0, 0, 8, 2, 1, 1}, &r));
        ASSERT_EQ(r.payload.size(), 16u);
        EXPECT_EQ(r.payload[1], 10) << "the object's bytes";
        EXPECT_EQ(e2e::shm_object_size(v.name()), 4096) << "never shrunk";
    }
    Reply r;
    ASSERT_TRUE(e2e::fetch_once({0, 0, 8, 2, 1, 1}, &r));
    EXPECT_EQ(e2e::describe(r.hdr), "{44, 0, 0, 8, 2, 1, 1}") << "the placeholder once the writer is gone";
    EXPECT_TRUE(e2e::shm_object_exists(v.name())) << "not unnamed";
}

}  // namespace

namespace {

using HonestProducerE2E = ServingE2E;

// The producer helper's announce alone, without a keeper: it keeps the FIFO's write end, so the
// sender check believes its record.
TEST_F(HonestProducerE2E, TheHelpersAnnounceWithoutAKeeperIsServed) {
    SharedImage img;
    std::string err;
    ASSERT_EQ(img.create(e2e::unique_shm_name("helper"), 0, 16, 4, 16, &err), 0) << err;
    for (int i = 0; i < 64; ++i) img.plane(0)[i] = static_cast<U8>(i * 3 + 1);
    ASSERT_EQ(img.announce(&err), 0) << err;
    e2e::Reply r;
    ASSERT_TRUE(e2e::fetch_once({0, 0, 16, 4, 1, 1}, &r));
    EXPECT_EQ(e2e::describe(r.hdr), "{92, 0, 0, 16, 4, 1, 1}");
    ASSERT_EQ(r.payload.size(), 64u);
    EXPECT_EQ(r.payload[5], 16);
    img.withdraw();
}

// A producer that writes its record and closes the FIFO at once no longer holds a write end when
// the server reads the record; the FIFO (0644 root, as a root server with the usual umask makes it)
// leaves only root to have written it, and the producer is root: it is served.
TEST_F(HonestProducerE2E, AProducerThatWritesAndClosesAtOnceIsServed) {
    const std::string name = e2e::unique_shm_name("closes");
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 64), 0);
    ASSERT_EQ(pwrite(fd, "\x07\x07\x07\x07", 4, 0), 4);
    TeskImgNetCtl rec = e2e::make_record(getpid(), name, fd, 0, 16, 4, 16);
    std::array<U8, kTeskImgNetCtlSize> b{};
    ctl_encode(rec, b);
    // This process writes with a descriptor of its own and closes it at once (not through the harness,
    // which keeps its write end).
    const int f = open(e2e::kFifoPath, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(f, 0);
    ASSERT_EQ(write(f, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    ASSERT_EQ(close(f), 0);
    e2e::Reply r;
    ASSERT_TRUE(e2e::fetch_once({0, 0, 16, 4, 1, 1}, &r));
    EXPECT_EQ(e2e::fifo_pending_bytes(), 0) << "the record was taken";
    ASSERT_EQ(r.payload.size(), 64u);
    EXPECT_EQ(r.payload[0], 7) << "the object, not the placeholder";
    EXPECT_EQ(e2e::shm_object_size(name), 64);
    close(fd);
    e2e::shm_remove(name);
}

}  // namespace

namespace {

// ---- the credentials of a set-user-ID or set-group-ID program ---------------------------------------

constexpr uid_t kMember = 4321;
constexpr gid_t kGroup = 4321;
constexpr uid_t kOutsider = 65534;
constexpr gid_t kOutsiderGroup = 65534;

// The writer's ids as a set-ID program has them when a user runs it: the real ones the user's, the
// effective (and saved) ones the program owner's.
struct SetIdCase {
    const char* name;
    uid_t ruid, euid;
    gid_t rgid, egid;
    mode_t fifoMode;       // root's FIFO, of group kGroup
    bool keepsFifo;        // holds the FIFO for writing after its record, else closes it at once
    bool served;
    bool unnamedAtItsEnd;  // the server removes the name of root's object once the writer is gone
};
void PrintTo(const SetIdCase& c, std::ostream* os) { *os << c.name; }

class SetIdWriterE2E : public ServingE2E, public ::testing::WithParamInterface<SetIdCase> {};

// The writer opens root's object (0666: any user could) and the FIFO with those ids and writes its
// record; where it closes the FIFO at once the FIFO's mode decides who could have written it. What is allowed
// must hold for the real ids as well as the effective ones: a set-user-ID root program lends its user
// no write to a root-only FIFO and no removal of root's name, a set-group-ID one no membership.
TEST_P(SetIdWriterE2E, GetsNoMoreThanItsRealUserAndGroupWould) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to play other users";
    const SetIdCase& c = GetParam();
    ASSERT_EQ(chown(e2e::kFifoPath, 0, kGroup), 0);
    ASSERT_EQ(chmod(e2e::kFifoPath, c.fifoMode), 0);
    Victim v(0666);
    ASSERT_TRUE(v.ok());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        char ok = '0';
        const int fd = shm_open(v.name().c_str(), O_RDWR, 0);
        if (fd >= 0 && setgroups(0, nullptr) == 0 && setresgid(c.rgid, c.egid, c.egid) == 0 &&
            setresuid(c.ruid, c.euid, c.euid) == 0) {
            std::array<U8, kTeskImgNetCtlSize> b{};
            ctl_encode(e2e::make_record(getpid(), v.name(), fd, 0, 8, 2, 8), b);
            const int fifo = open(e2e::kFifoPath, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fifo >= 0 && write(fifo, b.data(), b.size()) == static_cast<ssize_t>(b.size()) && (c.keepsFifo || close(fifo) == 0))
                ok = '1';
        }
        (void)!write(ready[1], &ok, 1);
        for (;;) pause();
    }
    close(ready[1]);
    char ok = '0';
    const bool told = read(ready[0], &ok, 1) == 1;
    close(ready[0]);
    struct Reap {
        pid_t p;
        void now() {
            if (p <= 0) return;
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
            p = -1;
        }
        ~Reap() { now(); }
    } reap{writer};
    ASSERT_TRUE(told && ok == '1') << "the writer could not take its ids or write its record";

    Reply r;
    ASSERT_TRUE(e2e::fetch_once({0, 0, 8, 2, 1, 1}, &r));
    EXPECT_EQ(e2e::fifo_pending_bytes(), 0) << "the record was taken";
    ASSERT_EQ(r.payload.size(), 16u);
    EXPECT_EQ(r.payload[1] == 10, c.served) << "the object's bytes (10), or the placeholder";
    reap.now();
    ASSERT_TRUE(e2e::fetch_once({0, 0, 8, 2, 1, 1}, &r));
    EXPECT_NE(r.payload[1], 10) << "the placeholder once the writer is gone";
    EXPECT_EQ(e2e::shm_object_exists(v.name()), !c.unnamedAtItsEnd);
    EXPECT_EQ(e2e::shm_object_size(v.name()), c.unnamedAtItsEnd ? -1 : 4096) << "never resized";
    EXPECT_TRUE(srv_.running());
}

INSTANTIATE_TEST_SUITE_P(
    Writers, SetIdWriterE2E,
    ::testing::Values(
        // What a plain root producer and a plain member get, for comparison.
        SetIdCase{"Root", 0, 0, 0, 0, 0600, false, true, true},
        SetIdCase{"AMember", kMember, kMember, kGroup, kGroup, 0620, false, true, false},
        // su run by a member: served as the member is, but root's name stays, whether the FIFO's
        // writers or the FIFO held decide who it is.
        SetIdCase{"ASetUserIdRootProgramRunByAMember", kMember, 0, kGroup, kGroup, 0620, false, true, false},
        SetIdCase{"ASetUserIdRootProgramRunByAMemberHoldingTheFifo", kMember, 0, kGroup, kGroup, 0620, true, true,
                  false},
        // Root alone may write the FIFO, and the program's user is not root.
        SetIdCase{"ASetUserIdRootProgramRunByAnOutsider", kOutsider, 0, kOutsiderGroup, kOutsiderGroup, 0600, false,
                  false, false},
        // The group may write the FIFO, and the program's user is in no such group.
        SetIdCase{"ASetGroupIdProgramRunByAnOutsider", kOutsider, kOutsider, kOutsiderGroup, kGroup, 0620, false,
                  false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
