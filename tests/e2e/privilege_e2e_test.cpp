// The server started by root keeps no privilege in the process that serves the network: it becomes an
// unprivileged user with no capability and no_new_privs, and its one helper, the broker, keeps only
// CAP_DAC_OVERRIDE and CAP_SYS_PTRACE, none of the serving process's descriptors, and ends with it.
// What a compromised serving process could do is what its credentials allow: a process given exactly
// those credentials cannot reach root's files through /proc/1/root, write root's memory through
// /proc/1/mem, nor open another user's object or read its descriptors.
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
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using e2e::Ms;

// The lines of /proc/PID/status, by key.
std::map<std::string, std::string> status_of(pid_t pid) {
    std::map<std::string, std::string> m;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const size_t v = line.find_first_not_of(" \t", colon + 1);
        m[line.substr(0, colon)] = v == std::string::npos ? "" : line.substr(v);
    }
    return m;
}

std::vector<pid_t> children_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> out;
    for (pid_t c; in >> c;) out.push_back(c);
    return out;
}

std::vector<std::string> descriptor_links(pid_t pid) {
    std::vector<std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    for (int fd = 0; fd < 1024; ++fd) {
        char buf[4096];
        const ssize_t n = readlink((dir + std::to_string(fd)).c_str(), buf, sizeof buf);
        if (n > 0) out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
}

constexpr const char* kNoCaps = "0000000000000000";
constexpr const char* kBrokerCaps = "0000000000080002";  // CAP_DAC_OVERRIDE (1) and CAP_SYS_PTRACE (19)

class PrivilegeE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: the drop is what a server started by root does";
        ASSERT_TRUE(e2e::preconditions_ok());
        ASSERT_TRUE(srv_.start({"0"}));
    }
    // The broker: the serving process's only child.
    pid_t broker() {
        const std::vector<pid_t> c = children_of(srv_.pid());
        return c.size() == 1 ? c[0] : -1;
    }
    e2e::ServerProcess srv_;
};

TEST_F(PrivilegeE2E, TheServingProcessHoldsNothingAndTheBrokerOnlyWhatItsAnswersNeed) {
    auto s = status_of(srv_.pid());
    for (const char* id : {"Uid", "Gid"}) {
        std::istringstream ids(s[id]);
        for (long v; ids >> v;) EXPECT_NE(v, 0) << id << ": " << s[id];
    }
    EXPECT_EQ(s["Groups"], "");
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) EXPECT_EQ(s[set], kNoCaps) << set;
    EXPECT_EQ(s["NoNewPrivs"], "1");

    const pid_t b = broker();
    ASSERT_GT(b, 0) << "one helper process";
    auto bs = status_of(b);
    for (const char* set : {"CapPrm", "CapEff", "CapBnd"}) EXPECT_EQ(bs[set], kBrokerCaps) << set;
    EXPECT_EQ(bs["CapAmb"], kNoCaps);
    EXPECT_EQ(bs["NoNewPrivs"], "1");
    // Nothing of the server's: no FIFO, no listener, no standard stream of the caller's.
    for (const std::string& l : descriptor_links(b))
        EXPECT_TRUE(l.starts_with("socket:") || l == "/dev/null") << l;
    // And the server still serves, the FIFO still goes with the stop signal.
    e2e::Reply r;
    ASSERT_TRUE(e2e::fetch_once({0, 0, 8, 2, 1, 1}, &r));
    const e2e::ProcessResult st = srv_.stop(SIGTERM);
    EXPECT_EQ(st.term_signal, SIGTERM) << st.describe();
    EXPECT_FALSE(e2e::fifo_exists());
}

// The broker goes with the serving process however it ends, here by SIGKILL.
TEST_F(PrivilegeE2E, TheBrokerEndsWithTheServingProcess) {
    const pid_t b = broker();
    ASSERT_GT(b, 0);
    srv_.stop(SIGKILL);
    bool gone = false;
    for (int i = 0; i < 5000 && !gone; ++i) {
        const std::string state = status_of(b)["State"];
        gone = state.empty() || state.starts_with("Z");  // a zombie until whoever inherited it reaps it
        if (!gone) std::this_thread::sleep_for(Ms(1));
    }
    EXPECT_TRUE(gone) << "the broker outlived the server";
}

// A process with the serving process's credentials tries what a compromised server would.
TEST_F(PrivilegeE2E, AProcessWithTheServersCredentialsReachesNeitherRootNorAnotherUsersObject) {
    // Another user's object, 0600, held open.
    const std::string name = e2e::unique_shm_name("private");
    int resp[2];
    ASSERT_EQ(pipe(resp), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int fd = -1;
        if (setresgid(4321, 4321, 4321) == 0 && setresuid(4321, 4321, 4321) == 0)
            fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        (void)!write(resp[1], &fd, sizeof fd);
        pause();
        _exit(0);
    }
    int heldFd = -1;
    ASSERT_EQ(read(resp[0], &heldFd, sizeof heldFd), static_cast<ssize_t>(sizeof heldFd));
    ASSERT_GE(heldFd, 0);

    auto s = status_of(srv_.pid());
    const uid_t uid = static_cast<uid_t>(std::strtoul(s["Uid"].c_str(), nullptr, 10));
    const gid_t gid = static_cast<gid_t>(std::strtoul(s["Gid"].c_str(), nullptr, 10));
    const std::vector<std::string> targets = {"/proc/1/root/etc/passwd", "/proc/1/mem", "/dev/shm" + name,
                                              "/proc/" + std::to_string(holder) + "/fdinfo/" + std::to_string(heldFd)};
    int res[2];
    ASSERT_EQ(pipe(res), 0);
    const pid_t probe = fork();
    ASSERT_GE(probe, 0);
    if (probe == 0) {
        // The serving process's credentials: its user and group, no supplementary group (a uid of 0
        // keeps the caller's capabilities, as the server's would).
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0 ||
            prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            _exit(2);
        for (const std::string& t : targets) {
            const int fd = open(t.c_str(), t == "/proc/1/mem" ? O_RDWR : O_RDONLY);
            const int e = fd >= 0 ? 0 : errno;
            (void)!write(res[1], &e, sizeof e);
        }
        _exit(0);
    }
    close(res[1]);
    for (const std::string& t : targets) {
        int e = -1;
        ASSERT_EQ(read(res[0], &e, sizeof e), static_cast<ssize_t>(sizeof e)) << "the probe could not take the credentials";
        EXPECT_TRUE(e == EACCES || e == EPERM) << t << ": " << (e == 0 ? "opened" : std::strerror(e));
    }
    int st = 0;
    waitpid(probe, &st, 0);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(res[0]);
    close(resp[0]);
    close(resp[1]);
    e2e::shm_remove(name);
}

}  // namespace

namespace {

// ---- the FIFO as the unit makes it ------------------------------------------------------------------

constexpr uid_t kMember = 4321;
constexpr gid_t kGroup = 4321;

// The UMask= of the packaged unit, or -1 when it sets none.
mode_t unit_umask() {
    std::ifstream in(TESKIMGNET_UNIT_FILE);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("UMask=")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return static_cast<mode_t>(-1);
}

// Started with the unit's group and umask, the server makes a FIFO the group may write and only the
// server may read: a member announces her own image, but cannot open the FIFO for reading and so
// cannot take another producer's record out of it.
TEST(UnitFifoE2E, AGroupMemberMayWriteRecordsButNotReadThem) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to play a group member";
    ASSERT_TRUE(e2e::preconditions_ok());
    const mode_t mask = unit_umask();
    ASSERT_NE(mask, static_cast<mode_t>(-1)) << "no UMask= in " << TESKIMGNET_UNIT_FILE;
    e2e::ServerProcess srv;
    ASSERT_TRUE(srv.launch({"0"}, [mask] {
        umask(mask);
        if (setgroups(0, nullptr) != 0 || setresgid(kGroup, kGroup, kGroup) != 0) _exit(99);
    }));
    ASSERT_TRUE(srv.wait_ready());
    struct stat st {};
    ASSERT_EQ(lstat(e2e::kFifoPath, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0620u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, kGroup);

    // The member: her own object, her record, and a try at reading the FIFO.
    const std::string name = e2e::unique_shm_name("member");
    struct Errors {
        int read = -1, write = -1;
    };
    int res[2];
    ASSERT_EQ(pipe(res), 0);
    const pid_t member = fork();
    ASSERT_GE(member, 0);
    if (member == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        Errors e;
        if (setgroups(0, nullptr) == 0 && setresgid(kGroup, kGroup, kGroup) == 0 &&
            setresuid(kMember, kMember, kMember) == 0) {
            const int r = open(e2e::kFifoPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            e.read = r >= 0 ? 0 : errno;
            const int obj = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            const int fifo = open(e2e::kFifoPath, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            e.write = fifo >= 0 ? 0 : errno;
            std::array<unsigned char, kTeskImgNetCtlSize> b{};
            ctl_encode(e2e::make_record(getpid(), name, obj, 0, 8, 2, 8), b);
            if (obj < 0 || ftruncate(obj, 16) != 0 || pwrite(obj, "\x05\x05", 2, 0) != 2 ||
                write(fifo, b.data(), b.size()) != static_cast<ssize_t>(b.size()))
                e.write = EIO;
        }
        (void)!write(res[1], &e, sizeof e);
        for (;;) pause();  // holding her object and the FIFO
    }
    close(res[1]);
    Errors e;
    const bool told = read(res[0], &e, sizeof e) == static_cast<ssize_t>(sizeof e);
    close(res[0]);
    e2e::Reply r;
    const bool fetched = told && e2e::fetch_once({0, 0, 8, 2, 1, 1}, &r);
    kill(member, SIGKILL);
    waitpid(member, nullptr, 0);
    e2e::shm_remove(name);
    ASSERT_TRUE(told);
    EXPECT_EQ(e.read, EACCES) << "a member opened the FIFO for reading";
    EXPECT_EQ(e.write, 0) << std::strerror(e.write);
    ASSERT_TRUE(fetched);
    ASSERT_EQ(r.payload.size(), 16u);
    EXPECT_EQ(r.payload[0], 5) << "her image is served";
    EXPECT_EQ(srv.stop(SIGTERM).term_signal, SIGTERM);
}

}  // namespace
