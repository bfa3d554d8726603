// Producers and a client written from docs/protocol.md alone, as other people's programs are: the
// producer creates its object with shm_open, sizes and fills it, encodes the 292-byte record by hand,
// writes it with open/write/close on the FIFO and keeps its object open; the client speaks the
// 24-byte request over a plain socket and pauses between requests. Nothing here uses the producer
// helper, the record codec or the harness's wire client, so these tests hold the server to what the
// document promises. Each case says what is served, what is refused and the event log's line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::Ms;

constexpr const char* kFifo = "/var/lock/teskimgnetctl";
constexpr gid_t kGroup = 4400;       // the FIFO's group, as the packaged service makes it
constexpr uid_t kMember = 4401;      // in kGroup through a supplementary group
constexpr uid_t kByGid = 4402;       // in kGroup through its own gid
constexpr uid_t kNonMember = 4403;   // in no group of the FIFO's

// ---- the record, from the document's table --------------------------------------------------------

void put32(U8* p, int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    p[0] = static_cast<U8>(u);
    p[1] = static_cast<U8>(u >> 8);
    p[2] = static_cast<U8>(u >> 16);
    p[3] = static_cast<U8>(u >> 24);
}

int32_t get32(const U8* p) {
    return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
}

struct Image {
    int32_t type, dx, dy, pitch;
};

std::array<U8, 292> encode(int32_t pid, const std::string& name, int32_t fd, const Image& im) {
    std::array<U8, 292> r{};
    put32(&r[0], pid);
    std::memcpy(&r[4], name.data(), name.size());  // zero-terminated by the zeros around it
    put32(&r[260], fd);
    put32(&r[268], im.type);
    put32(&r[272], im.dx);
    put32(&r[276], im.dy);
    put32(&r[280], im.pitch);
    return r;
}

// The type table: bits per sample, channel class.
struct TypeInfo {
    int bpp, clss;
};
TypeInfo type_info(int32_t type) {
    switch (type) {
        case 2: return {8, 3};
        case 4: return {8, 5};
        case 7: return {32, 1};
        case 8: return {8, 2};
        case 9: return {16, 1};
        case 13: return {8, 4};
        default: return {8, 1};
    }
}
int planes(const TypeInfo& t) { return t.clss < 3 ? t.clss : 3; }
int64_t object_bytes(const Image& im) {
    const TypeInfo t = type_info(im.type);
    return int64_t{planes(t)} * (int64_t{im.dy} * im.pitch * t.bpp / 8);
}
// The plane rule: the second plane at P samples, the third at 2 P.
std::vector<int64_t> plane_offsets(const Image& im) {
    const TypeInfo t = type_info(im.type);
    const int64_t b = t.bpp / 8;
    if (t.clss == 1) return {0};
    const int divx = t.clss >= 4 ? 2 : 1;
    const int divy = t.clss == 5 ? 2 : 1;
    const int64_t p = (im.pitch - 1) / divx + (int64_t{im.pitch} * (im.dy - 1)) / divy;
    if (t.clss == 2) return {0, b * p};
    return {0, b * p, 2 * b * p};
}
U8 pattern(int64_t i, int seed) { return static_cast<U8>((i * 31 + i / 251 + seed * 17 + 5) & 0xff); }

// What a whole-image window of step 1 must carry: each plane's rows, each sample's bytes.
std::vector<U8> expected_payload(const Image& im, int seed) {
    const TypeInfo t = type_info(im.type);
    const int b = t.bpp / 8;
    std::vector<U8> out;
    for (const int64_t off : plane_offsets(im))
        for (int y = 0; y < im.dy; ++y)
            for (int x = 0; x < im.dx; ++x)
                for (int k = 0; k < b; ++k) out.push_back(pattern(off + (int64_t{y} * im.pitch + x) * b + k, seed));
    return out;
}

// ---- a producer process ---------------------------------------------------------------------------

struct PeerSetup {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    Image im{0, 16, 8, 16};
    int seed = 1;
    bool readOnly = false;      // announces an O_RDONLY descriptor of its object
    bool objectOfRoot = false;  // root made the object (mode 0666) for it; it opens it
    int64_t objectSize = 0;     // 0: what the record needs
    bool keepsFifo = false;     // keeps the FIFO's write end after its write, until it exits
};

// A forked producer: as its user, makes (or opens) its object, fills it, and then on command writes
// its record with open/write/close (or open/write, keeping the FIFO), and holds the object until
// told to exit.
class Peer {
public:
    ::testing::AssertionResult start(const PeerSetup& s) {
        setup_ = s;
        name_ = e2e::unique_shm_name("peer" + std::to_string(s.seed));
        const int64_t size = s.objectSize > 0 ? s.objectSize : object_bytes(s.im);
        if (s.objectOfRoot) {
            const int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
            if (fd < 0 || fchmod(fd, 0666) != 0 || ftruncate(fd, size) != 0)
                return ::testing::AssertionFailure() << "root's object";
            close(fd);
        }
        int cmd[2], resp[2];
        if (pipe(cmd) != 0 || pipe(resp) != 0) return ::testing::AssertionFailure() << "pipe";
        pid_ = fork();
        if (pid_ < 0) return ::testing::AssertionFailure() << "fork";
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(cmd[1]);
            close(resp[0]);
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != cmd[0] && fd != resp[1]) close(fd);
            child(s, size, cmd[0], resp[1]);
        }
        close(cmd[0]);
        close(resp[1]);
        cmd_ = cmd[1];
        resp_ = resp[0];
        int r = -1;
        if (read(resp_, &r, sizeof r) != sizeof r || r < 0)
            return ::testing::AssertionFailure() << "the producer could not make its object (" << r << ")";
        fd_ = r;
        return ::testing::AssertionSuccess();
    }
    // Writes its own record: open the FIFO, one write, close. 0 or the errno of the open or write.
    int write_record() { return command('w'); }
    // Writes the record that names `other` (its pid, name, descriptor and image) instead.
    int write_record_naming(const Peer& other) {
        const std::array<U8, 292> rec = encode(other.pid(), other.name(), other.fd(), other.setup().im);
        if (write(cmd_, "n", 1) != 1 || write(cmd_, rec.data(), rec.size()) != 292) return -1;
        int r = -1;
        return read(resp_, &r, sizeof r) == sizeof r ? r : -1;
    }
    ::testing::AssertionResult exit() {
        if (reaped_ || pid_ < 0) return ::testing::AssertionSuccess();
        close(cmd_);
        cmd_ = -1;
        int st = 0;
        reaped_ = waitpid(pid_, &st, 0) == pid_;
        return reaped_ ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "not reaped";
    }
    ~Peer() {
        exit();
        if (resp_ >= 0) close(resp_);
        if (!name_.empty()) e2e::shm_remove(name_);
    }
    pid_t pid() const { return pid_; }
    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    const PeerSetup& setup() const { return setup_; }

private:
    int command(char c) {
        if (write(cmd_, &c, 1) != 1) return -1;
        int r = -1;
        return read(resp_, &r, sizeof r) == sizeof r ? r : -1;
    }

    [[noreturn]] void child(const PeerSetup& s, int64_t size, int cmd, int resp) {
        int fd = -1;
        const bool as = (s.uid == 0 && s.gid == 0 && s.groups.empty()) ||
                        (setgroups(s.groups.size(), s.groups.data()) == 0 && setresgid(s.gid, s.gid, s.gid) == 0 &&
                         setresuid(s.uid, s.uid, s.uid) == 0);
        if (as) fd = shm_open(name_.c_str(), s.objectOfRoot ? O_RDWR : O_RDWR | O_CREAT | O_EXCL, 0600);
        void* m = MAP_FAILED;
        if (fd >= 0 && (s.objectOfRoot || ftruncate(fd, size) == 0))
            m = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m == MAP_FAILED) fd = -1;
        if (fd >= 0) {
            for (int64_t i = 0; i < size; ++i) static_cast<U8*>(m)[i] = pattern(i, s.seed);
            if (s.readOnly) {  // from here on it holds the object only for reading
                const int ro = shm_open(name_.c_str(), O_RDONLY, 0);
                close(fd);
                fd = ro;
            }
        }
        (void)!write(resp, &fd, sizeof fd);
        char c;
        int kept = -1;
        while (read(cmd, &c, 1) == 1) {
            std::array<U8, 292> rec = encode(getpid(), name_, fd, s.im);
            if (c == 'n' && read(cmd, rec.data(), rec.size()) != 292) break;
            int r = 0;
            const int f = open(kFifo, O_WRONLY | O_NONBLOCK);
            if (f < 0) {
                r = errno;
            } else {
                if (write(f, rec.data(), rec.size()) != 292) r = errno;
                if (kept >= 0) close(kept);
                kept = s.keepsFifo ? f : -1;
                if (!s.keepsFifo) close(f);
            }
            (void)!write(resp, &r, sizeof r);
        }
        _exit(0);
    }

    PeerSetup setup_;
    std::string name_;
    pid_t pid_ = -1;  // kept once reaped, for the log lines that name it
    bool reaped_ = false;
    int fd_ = -1, cmd_ = -1, resp_ = -1;
};

// ---- a client that pauses ---------------------------------------------------------------------------

struct Served {
    int32_t hdr[7]{};
    std::vector<U8> payload;
};

class PausingClient {
public:
    ~PausingClient() {
        if (fd_ >= 0) close(fd_);
    }
    bool connect_to_server() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(2002);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const timeval tv{10, 0};  // a bound a loaded machine keeps
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // One request, its whole reply, then the client's pause.
    bool request(int32_t x0, int32_t y0, int32_t dx, int32_t dy, Served* out) {
        std::array<U8, 24> q{};
        const int32_t v[6] = {x0, y0, dx, dy, 1, 1};
        for (int i = 0; i < 6; ++i) put32(&q[4 * i], v[i]);
        if (send(fd_, q.data(), q.size(), MSG_NOSIGNAL) != 24) return false;
        std::array<U8, 28> h{};
        if (!read_all(h.data(), h.size())) return false;
        for (int i = 0; i < 7; ++i) out->hdr[i] = get32(&h[4 * i]);
        if (out->hdr[0] < 28) return false;
        out->payload.resize(static_cast<size_t>(out->hdr[0] - 28));
        if (!read_all(out->payload.data(), out->payload.size())) return false;
        std::this_thread::sleep_for(Ms(50));
        return true;
    }
    // The server takes a record (and looks at its producer) before it waits for a request: a change
    // made while it waits shows from the reply after the next one. This is that next one.
    bool pass() {
        Served s;
        return request(1 << 30, 1 << 30, 1, 1, &s);
    }
    // The document's probe: clipped to the last pixel while a producer is attached, echoed otherwise.
    bool attached(Image* im, int* planeCount) {
        Served s;
        if (!request(1 << 30, 1 << 30, 1, 1, &s)) return false;
        if (s.hdr[1] == 1 << 30) return false;
        im->dx = s.hdr[1] + 1;
        im->dy = s.hdr[2] + 1;
        *planeCount = s.hdr[4];
        return true;
    }

private:
    bool read_all(U8* p, size_t n) {
        for (size_t got = 0; got < n;) {
            const ssize_t r = recv(fd_, p + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    int fd_ = -1;
};

// ---- the cases --------------------------------------------------------------------------------------

enum class Fifo { Root0644, Group0660, All0666 };
enum class Writer { Itself, AMember };

struct PeerCase {
    const char* name;
    Fifo fifo;
    PeerSetup peer;
    Writer writer;
    int openErrno;         // what the writer's open of the FIFO gives: 0, or EACCES
    const char* served;    // nullptr: refused (the placeholder stays)
    const char* logLine;   // the event log's line for the record, with PID and NAME filled in
};
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

PeerSetup user(uid_t uid, gid_t gid, std::vector<gid_t> groups = {}) {
    PeerSetup s;
    s.uid = uid;
    s.gid = gid;
    s.groups = std::move(groups);
    return s;
}
PeerSetup read_only(PeerSetup s, int64_t objectSize = 0) {
    s.readOnly = true;
    s.objectSize = objectSize;
    return s;
}
PeerSetup keeps_fifo(PeerSetup s) {
    s.keepsFifo = true;
    return s;
}
PeerSetup of_root(PeerSetup s) {
    s.objectOfRoot = true;
    return s;
}

void set_fifo(Fifo f) {
    switch (f) {
        case Fifo::Root0644: ASSERT_EQ(chmod(kFifo, 0644), 0); break;
        case Fifo::Group0660:
            ASSERT_EQ(chown(kFifo, 0, kGroup), 0);
            ASSERT_EQ(chmod(kFifo, 0660), 0);
            break;
        case Fifo::All0666: ASSERT_EQ(chmod(kFifo, 0666), 0); break;
    }
}

std::string fill(std::string line, const Peer& p) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"PID", std::to_string(p.pid())}, {"NAME", p.name()}})
        for (size_t at; (at = line.find(key)) != std::string::npos;) line.replace(at, key.size(), value);
    return line;
}

bool log_has(const std::string& log, const std::string& line) {
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);)
        if (l == line) return true;
    return false;
}

class ProtocolPeersE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to play the producers' users";
        ASSERT_TRUE(e2e::preconditions_ok());
        setenv("TESKIMGNET_LOG", "1", 1);
        ASSERT_TRUE(srv_.start({"0"}));
        unsetenv("TESKIMGNET_LOG");
    }
    // Stops the server: its event log.
    std::string stop() {
        const e2e::ProcessResult r = srv_.stop(SIGTERM);
        EXPECT_EQ(r.out, "") << "the server printed on stdout while it ran";
        return r.err;
    }
    void expect_served(PausingClient& c, const Peer& p) {
        Image got{};
        int pl = 0;
        ASSERT_TRUE(c.attached(&got, &pl)) << "nothing attached";
        const Image& im = p.setup().im;
        ASSERT_EQ(got.dx, im.dx);
        ASSERT_EQ(got.dy, im.dy);
        ASSERT_EQ(pl, planes(type_info(im.type)));
        Served s;
        ASSERT_TRUE(c.request(0, 0, im.dx, im.dy, &s));
        EXPECT_EQ(s.payload, expected_payload(im, p.setup().seed)) << "type " << im.type;
    }
    void expect_placeholder(PausingClient& c) {
        Image got{};
        int pl = 0;
        EXPECT_FALSE(c.attached(&got, &pl)) << "an image is attached: " << got.dx << "x" << got.dy;
    }
    e2e::ServerProcess srv_;
};

class PeerTable : public ProtocolPeersE2E, public ::testing::WithParamInterface<PeerCase> {};

// With a client connected, the producer writes its record and closes the FIFO (or keeps it); the
// client's next request is served from its image, or the record is refused and the placeholder
// stays.
TEST_P(PeerTable, AnnouncesWithAClientConnected) {
    const PeerCase& k = GetParam();
    set_fifo(k.fifo);
    Peer p;
    ASSERT_TRUE(p.start(k.peer));
    PausingClient c;
    ASSERT_TRUE(c.connect_to_server());
    expect_placeholder(c);
    Peer member;  // the writer of a record that names another process
    if (k.writer == Writer::AMember) {
        PeerSetup m = user(kMember, kMember, {kGroup});
        m.seed = 9;
        ASSERT_TRUE(member.start(m));
    }
    ASSERT_EQ(k.writer == Writer::Itself ? p.write_record() : member.write_record_naming(p), k.openErrno);
    ASSERT_TRUE(c.pass());
    if (k.served != nullptr) {
        expect_served(c, p);
    } else {
        expect_placeholder(c);
        EXPECT_EQ(e2e::fifo_pending_bytes(), 0) << "the record was taken";
    }
    const int64_t size = k.peer.objectSize > 0 ? k.peer.objectSize : object_bytes(k.peer.im);
    EXPECT_EQ(e2e::shm_object_size(p.name()), size) << "the object's size is the producer's";
    ASSERT_TRUE(p.exit());
    ASSERT_TRUE(c.pass());
    expect_placeholder(c);
    // The name goes with the producer only when its user owns the object.
    EXPECT_EQ(e2e::shm_object_exists(p.name()), k.served == nullptr || k.peer.objectOfRoot);
    const std::string log = stop();
    if (k.logLine != nullptr) {
        EXPECT_TRUE(log_has(log, fill(k.logLine, p))) << fill(k.logLine, p) << "\n" << log;
    } else {
        EXPECT_EQ(log.find("attach "), std::string::npos) << log;
    }
    if (k.served != nullptr) {
        EXPECT_EQ(log.find("refuse "), std::string::npos) << log;
    }
}

constexpr const char* kAttach = "attach name=NAME size=16x8 pitch=16 type=0 pid=PID";

INSTANTIATE_TEST_SUITE_P(
    Peers, PeerTable,
    ::testing::Values(
        // 0644 root: only root (the FIFO's owner, the server's user) can write.
        PeerCase{"RootUnder0644", Fifo::Root0644, user(0, 0), Writer::Itself, 0, "served", kAttach},
        PeerCase{"AUserUnder0644CannotOpenTheFifo", Fifo::Root0644, user(kMember, kMember, {kGroup}), Writer::Itself,
                 EACCES, nullptr, nullptr},
        // 0660 root:group: the group's members.
        PeerCase{"AMemberUnder0660", Fifo::Group0660, user(kMember, kMember, {kGroup}), Writer::Itself, 0, "served",
                 kAttach},
        PeerCase{"AMemberByItsGidUnder0660", Fifo::Group0660, user(kByGid, kGroup), Writer::Itself, 0, "served",
                 kAttach},
        PeerCase{"ANonMemberUnder0660CannotOpenTheFifo", Fifo::Group0660, user(kNonMember, kNonMember),
                 Writer::Itself, EACCES, nullptr, nullptr},
        PeerCase{"ANonMembersObjectNamedByAMember", Fifo::Group0660, user(kNonMember, kNonMember), Writer::AMember, 0,
                 nullptr, "refuse name=NAME pid=PID reason=not-fifo-group"},
        // The trust boundary is the group: a member may have another member's held object served.
        PeerCase{"AnotherMembersObjectNamedByAMember", Fifo::Group0660, user(kByGid, kGroup), Writer::AMember, 0,
                 "served", kAttach},
        PeerCase{"RootsObjectNamedByAMember", Fifo::Group0660, user(0, 0), Writer::AMember, 0, nullptr,
                 "refuse name=NAME pid=PID reason=not-fifo-group"},
        PeerCase{"RootWritesAndClosesUnder0660", Fifo::Group0660, user(0, 0), Writer::Itself, 0, nullptr,
                 "refuse name=NAME pid=PID reason=not-fifo-group"},
        // 0666: anyone may write, so only a writer that still holds the FIFO is told from a forger.
        PeerCase{"RootUnder0666", Fifo::All0666, user(0, 0), Writer::Itself, 0, nullptr,
                 "refuse name=NAME pid=PID reason=fifo-writable-by-all"},
        // A producer that keeps the FIFO's write end is served under any mode it may write.
        PeerCase{"AUserKeepingTheFifoUnder0666", Fifo::All0666, keeps_fifo(user(kNonMember, kNonMember)),
                 Writer::Itself, 0, "served", kAttach},
        PeerCase{"RootKeepingTheFifoUnder0660", Fifo::Group0660, keeps_fifo(user(0, 0)), Writer::Itself, 0, "served",
                 kAttach},
        // Effects narrowed, not refused: a read-only descriptor is served and never grown.
        PeerCase{"AReadOnlyDescriptor", Fifo::Group0660, read_only(user(kMember, kMember, {kGroup})), Writer::Itself,
                 0, "served", kAttach},
        PeerCase{"AReadOnlyDescriptorOfAnObjectTooSmall", Fifo::Group0660,
                 read_only(user(kMember, kMember, {kGroup}), 100), Writer::Itself, 0, nullptr,
                 "refuse name=NAME pid=PID reason=read-only-too-small"},
        // An object root made for it: served, and its name is not removed at the detach.
        PeerCase{"AnObjectAnotherUserMadeForIt", Fifo::Group0660, of_root(user(kMember, kMember, {kGroup})),
                 Writer::Itself, 0, "served", kAttach}),
    [](const auto& info) { return std::string(info.param.name); });

// The record waits in the FIFO while no client is connected; a client that comes seconds later is
// served the image at its first request.
TEST_F(ProtocolPeersE2E, WritesAndClosesWithNoClientAndAClientComesSecondsLater) {
    Peer p;
    ASSERT_TRUE(p.start(user(0, 0)));
    ASSERT_EQ(p.write_record(), 0);
    std::this_thread::sleep_for(Ms(2000));  // the scenario: nobody reads for a while
    ASSERT_EQ(e2e::fifo_pending_bytes(), 292) << "the record waits";
    PausingClient c;
    ASSERT_TRUE(c.connect_to_server());
    expect_served(c, p);
    stop();
}

// A second producer replaces the first: its image is served, the first's name stays (the first
// still holds its object, which was never detached); when the second exits, the placeholder.
TEST_F(ProtocolPeersE2E, ASecondProducerReplacesTheFirst) {
    PeerSetup a = user(0, 0);
    PeerSetup b = user(0, 0);
    b.seed = 2;
    b.im = Image{2, 20, 6, 21};
    Peer first, second;
    ASSERT_TRUE(first.start(a));
    ASSERT_TRUE(second.start(b));
    PausingClient c;
    ASSERT_TRUE(c.connect_to_server());
    ASSERT_EQ(first.write_record(), 0);
    ASSERT_TRUE(c.pass());
    expect_served(c, first);
    ASSERT_EQ(second.write_record(), 0);
    ASSERT_TRUE(c.pass());
    expect_served(c, second);
    ASSERT_TRUE(second.exit());
    ASSERT_TRUE(c.pass());
    expect_placeholder(c);
    EXPECT_FALSE(e2e::shm_object_exists(second.name()));
    EXPECT_TRUE(e2e::shm_object_exists(first.name()));
    const std::string log = stop();
    EXPECT_TRUE(log_has(log, fill("attach name=NAME size=20x6 pitch=21 type=2 pid=PID", second))) << log;
    EXPECT_TRUE(log_has(log, fill("withdraw name=NAME size=20x6 type=2 pid=PID reason=closed", second))) << log;
}

// Every type of the document's table, each from a producer that writes and closes.
class EveryType : public ProtocolPeersE2E, public ::testing::WithParamInterface<Image> {};

TEST_P(EveryType, IsServedPlaneByPlane) {
    PeerSetup s = user(0, 0);
    s.im = GetParam();
    s.seed = 3;
    Peer p;
    ASSERT_TRUE(p.start(s));
    PausingClient c;
    ASSERT_TRUE(c.connect_to_server());
    ASSERT_EQ(p.write_record(), 0);
    ASSERT_TRUE(c.pass());
    expect_served(c, p);
    stop();
}

void PrintTo(const Image& im, std::ostream* os) { *os << "type " << im.type << " " << im.dx << "x" << im.dy; }

INSTANTIATE_TEST_SUITE_P(Types, EveryType,
                         ::testing::Values(Image{0, 17, 5, 19}, Image{2, 17, 5, 18}, Image{4, 16, 6, 17},
                                           Image{7, 9, 4, 9}, Image{8, 17, 5, 18}, Image{9, 9, 4, 10},
                                           Image{13, 16, 5, 17}),
                         [](const auto& info) { return "Type" + std::to_string(info.param.type); });

}  // namespace
