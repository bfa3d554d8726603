// Start-up and the single-instance lock: what a starting server does with whatever it finds at the
// FIFO path, the lock that outlives nothing but its owner, two servers starting at once, and a
// refused instance that a stop signal meets at the wrong moment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "isolation.h"
#include "syscall_fault.h"
#include "test_emulator.h"

namespace {

using e2e::Ms;
using e2e::ProcessResult;
using e2e::Reply;
using e2e::ServerProcess;

const std::string kRunning =
    "Error, program seems to be already running (/var/lock/teskimgnetctl exists)!\n"
    "Lock File/shmkey generation failed (-2)!\n";
const std::string kTakeOver =
    "teskimgnetsrv: /var/lock/teskimgnetctl was left by a server that is gone: taking it over\n";

// What a refused server says on stderr about the running server that holds the lock, or (`how`
// "held") that holds the FIFO for reading.
std::string locked_by(pid_t pid, const std::string& how = "locked") {
    std::string comm = "teskimgnetsrv";
    if (TESKIMGNET_TEST_EMULATED || how != "locked") std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> comm;
    return "teskimgnetsrv: /var/lock/teskimgnetctl is " + how + " by process " + std::to_string(pid) + " (" + comm +
           "): already running\n";
}
// In a case's expected stderr: the lock message for the first server the case started.
const std::string kLockedByHeld = "<locked by the held server>";

// What a server started as root says when it replaced another user's path at the FIFO's name.
std::string squatted(uid_t uid) {
    return "teskimgnetsrv: /var/lock/teskimgnetctl belonged to user " + std::to_string(uid) +
           ", not a server: replaced\n";
}

std::string lock_failed(int code) { return "Lock File/shmkey generation failed (" + std::to_string(code) + ")!\n"; }

::testing::AssertionResult serves() {
    Reply r;
    auto ok = e2e::fetch_once({0, 0, 10, 10, 1, 1}, &r);
    if (ok && r.hdr.bytes != 128) return ::testing::AssertionFailure() << "reply " << e2e::describe(r.hdr);
    return ok;
}

// What is at the FIFO path: its kind, owner and content, for comparing before and after.
std::string path_state() {
    struct stat st {};
    if (lstat(e2e::kFifoPath, &st) != 0) return "nothing";
    std::string kind = S_ISFIFO(st.st_mode) ? "fifo" : S_ISDIR(st.st_mode) ? "dir" : S_ISLNK(st.st_mode) ? "link" : "file";
    std::string s = kind + " uid " + std::to_string(st.st_uid) + " ino " + std::to_string(st.st_ino);
    if (S_ISREG(st.st_mode)) {
        std::ifstream f(e2e::kFifoPath);
        s += " \"" + std::string(std::istreambuf_iterator<char>(f), {}) + "\"";
    }
    return s;
}

class StartUpE2E : public ::testing::Test {
protected:
    // The servers' explanations on standard error come with the event log.
    void SetUp() override {
        ASSERT_TRUE(e2e::preconditions_ok());
        setenv("TESKIMGNET_LOG", "1", 1);
    }
    void TearDown() override {
        unsetenv("TESKIMGNET_LOG");
        if (e2e::isolated()) mount(nullptr, "/run/lock", nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, nullptr);
        unlink("/var/lock/teskimgnetctl-elsewhere");
        // The path was free at the start: whatever is there now, the case made.
        struct stat st {};
        if (lstat(e2e::kFifoPath, &st) == 0) {
            if (S_ISDIR(st.st_mode))
                rmdir(e2e::kFifoPath);
            else
                unlink(e2e::kFifoPath);
        }
    }
};

// ---- what a starting server finds -----------------------------------------------------------------

struct FoundCase {
    const char* name;
    // Prepares the path, and may start servers into `held` that live to the end of the test; false
    // when the case cannot run here.
    std::function<bool(std::vector<std::unique_ptr<ServerProcess>>& held)> setUp;
    std::function<void()> inChild;  // in the starting server before its exec
    bool runs;                      // the new server starts and serves
    std::string out, err;           // its complete stdout and stderr
    bool leavesFifo = false;        // refused, but leaves a FIFO where there was nothing
};

// How the server opens its FIFO, for a filter that fails that one open.
constexpr uint64_t kFifoOpenFlags = O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_LARGEFILE;

std::unique_ptr<ServerProcess> started() {
    auto s = std::make_unique<ServerProcess>();
    if (!s->start({"0"})) return nullptr;
    return s;
}

// A server that ended without removing its FIFO: killed by `sig`, which it does not handle.
std::function<bool(std::vector<std::unique_ptr<ServerProcess>>&)> ended_by(int sig) {
    return [sig](auto& held) {
        held.push_back(started());
        if (!held.back()) return false;
        const ProcessResult st = held.back()->stop(sig);
        return st.ended && st.term_signal == sig && e2e::fifo_exists();
    };
}

// A server that a client ended with a step of 0 (status 253, its FIFO removed), and a file of another
// user's put at the FIFO's name before the restart, as anyone may in /var/lock.
bool squatted_after_a_bad_request(std::vector<std::unique_ptr<ServerProcess>>& held) {
    held.push_back(started());
    if (!held.back()) return false;
    e2e::Client c;
    if (!c.connect() || !c.send_request({0, 0, 10, 10, 0, 1})) return false;
    const ProcessResult st = held.back()->wait_exit();
    if (!st.exited || st.exit_code != 253 || e2e::fifo_exists()) return false;
    std::ofstream(e2e::kFifoPath) << "someone's data";
    return chown(e2e::kFifoPath, 4321, 4321) == 0;
}

void PrintTo(const FoundCase& c, std::ostream* os) { *os << c.name; }

class FoundAtThePathE2E : public StartUpE2E, public ::testing::WithParamInterface<FoundCase> {};

TEST_P(FoundAtThePathE2E, TheServerTakesOverOnlyAStaleFifoOfItsOwnAndLeavesAnythingElseAsItWas) {
    const FoundCase& c = GetParam();
    // Each inChild here makes a system call fail.
    if (c.inChild && !testsupport::syscall_faults_supported()) GTEST_SKIP() << testsupport::kNoSyscallFaults;
    std::vector<std::unique_ptr<ServerProcess>> held;
    const bool ready = c.setUp(held);
    if (!ready && !e2e::isolated()) GTEST_SKIP() << "needs a private mount namespace";
    ASSERT_TRUE(ready) << "setting up the case failed";
    const std::string before = path_state();

    ServerProcess srv;
    ASSERT_TRUE(srv.launch({"0"}, c.inChild));
    if (c.runs) {
        ASSERT_TRUE(srv.wait_ready());
        EXPECT_TRUE(serves());
        const ProcessResult st = srv.stop(SIGTERM);
        EXPECT_EQ(st.term_signal, SIGTERM) << st.describe();
        EXPECT_EQ(st.out, c.out);
        EXPECT_EQ(e2e::explanations(st.err), c.err);
        EXPECT_FALSE(e2e::fifo_exists()) << "removed by its owner at the end";
        return;
    }
    const ProcessResult st = srv.wait_exit();
    ASSERT_TRUE(st.ended);
    EXPECT_TRUE(st.exited) << st.describe();
    EXPECT_EQ(st.exit_code, 254);
    EXPECT_EQ(st.out, c.out);
    EXPECT_EQ(e2e::explanations(st.err), c.err == kLockedByHeld && !held.empty() ? locked_by(held[0]->pid()) : c.err);
    if (c.leavesFifo)
        EXPECT_TRUE(path_state().starts_with("fifo uid 0 ")) << path_state();
    else
        EXPECT_EQ(path_state(), before) << "left as it was";
    for (auto& s : held) EXPECT_TRUE(s->running()) << "the running server is untouched";
    if (!held.empty()) {
        EXPECT_TRUE(serves());
    }
}

bool make_path(const std::function<int()>& make) { return make() == 0; }
INSTANTIATE_TEST_SUITE_P(
    Paths, FoundAtThePathE2E,
    ::testing::Values(
        FoundCase{"AFifoLeftBySigkill", ended_by(SIGKILL), {}, true, "", kTakeOver},
        FoundCase{"AFifoLeftBySighup", ended_by(SIGHUP), {}, true, "", kTakeOver},
        FoundCase{"AFifoLeftByAFailedStart",
                  [](auto&) { return make_path([] { return mkfifo(e2e::kFifoPath, 0600); }); }, {}, true, "",
                  kTakeOver},
        FoundCase{"TheLockOfARunningServer",
                  [](auto& held) {
                      held.push_back(started());
                      return held.back() != nullptr;
                  },
                  {}, false, kRunning, kLockedByHeld},
        FoundCase{"ADirectory", [](auto&) { return make_path([] { return mkdir(e2e::kFifoPath, 0755); }); }, {},
                  false, kRunning,
                  "teskimgnetsrv: /var/lock/teskimgnetctl is not a FIFO: not taking it over\n"},
        FoundCase{"ARegularFile",
                  [](auto&) {
                      std::ofstream(e2e::kFifoPath) << "someone's data";
                      return e2e::fifo_exists();
                  },
                  {}, false, kRunning, "teskimgnetsrv: /var/lock/teskimgnetctl is not a FIFO: not taking it over\n"},
        FoundCase{"ASymlinkToAFifo",
                  [](auto&) {
                      return mkfifo("/var/lock/teskimgnetctl-elsewhere", 0600) == 0 &&
                             symlink("/var/lock/teskimgnetctl-elsewhere", e2e::kFifoPath) == 0;
                  },
                  {}, false, kRunning, "teskimgnetsrv: /var/lock/teskimgnetctl is not a FIFO: not taking it over\n"},
        // Another user's path at the FIFO's name is a squatter's, not a server's lock: a server started
        // as root puts a FIFO of its own in its place and serves.
        FoundCase{"AFifoOfAnotherUser",
                  [](auto&) { return mkfifo(e2e::kFifoPath, 0666) == 0 && chown(e2e::kFifoPath, 65534, 65534) == 0; },
                  {}, true, "", squatted(65534)},
        FoundCase{"AFileOfAnotherUser",
                  [](auto&) {
                      std::ofstream(e2e::kFifoPath) << "someone's data";
                      return chown(e2e::kFifoPath, 4321, 4321) == 0;
                  },
                  {}, true, "", squatted(4321)},
        FoundCase{"AFileOfAnotherUserBeforeTheRestartAfterABadRequest", squatted_after_a_bad_request, {}, true, "",
                  squatted(4321)},
        FoundCase{"ADirectoryOfAnotherUser",
                  [](auto&) { return mkdir(e2e::kFifoPath, 0755) == 0 && chown(e2e::kFifoPath, 4321, 4321) == 0; },
                  {}, true, "", squatted(4321)},
        // The place of the server lock squatted: moved aside, and the server runs.
        FoundCase{"TheServerLockDirectoryOfAnotherUser",
                  [](auto&) { return mkdir("/var/lock/teskimgnetsrv", 0777) == 0 && chown("/var/lock/teskimgnetsrv", 4321, 4321) == 0; },
                  {}, true, "", "teskimgnetsrv: /var/lock/teskimgnetsrv belonged to user 4321: moved aside\n"},
        // The FIFO cannot be created: -1, nothing left behind.
        FoundCase{"NothingInAReadOnlyLockDirectory",
                  [](auto&) {
                      return e2e::isolated() &&
                             mount(nullptr, "/run/lock", nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
                  },
                  {}, false, lock_failed(-1), ""},
        // Created but not opened, for want of a descriptor: -3. (A real limit on descriptors would
        // stop the dynamic loader first.) The FIFO stays, and the next start takes it over
        // (AFifoLeftByAFailedStart).
        FoundCase{"NothingButTheFifoCannotBeOpened", [](auto&) { return true; },
                  [] {
                      testsupport::fail_syscalls({{SYS_openat, EMFILE, 2, kFifoOpenFlags}});
                  },
                  false, lock_failed(-3), "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- servers that start at the same moment ------------------------------------------------------

// Two counters in memory shared with the children that the harness forks: each starting server
// says it has arrived and waits right before its exec until the test lets all of them go at once.
// launch() returns only after the exec, so each server is launched from a thread of its own, which
// lives as long as the round: a child's parent-death signal follows the thread that forked it.
class StartGate {
public:
    StartGate()
        : s_(static_cast<Shared*>(
              mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0))) {
        if (s_ == MAP_FAILED) s_ = nullptr;
        if (s_ != nullptr) new (s_) Shared{};
    }
    ~StartGate() {
        if (s_ != nullptr) munmap(s_, sizeof *s_);
    }
    bool ok() const { return s_ != nullptr; }
    std::function<void()> wait_in_child() const {
        Shared* s = s_;
        return [s] {
            s->arrived.fetch_add(1);
            // Bounded, should the test die before it opens the gate.
            for (long spins = 0; s->open.load() == 0 && spins < 200000000L; ++spins) {
            }
        };
    }
    // Opens the gate once n children wait at it (or after 20 s, so a lost child fails the test
    // instead of hanging it; a loaded machine or an emulator takes seconds to start eight).
    void open_when_waiting(int n) {
        for (int i = 0; i < 20000 && s_->arrived.load() < n; ++i) std::this_thread::sleep_for(Ms(1));
        s_->open.store(1);
    }

private:
    struct Shared {
        std::atomic<int> arrived{0};
        std::atomic<int> open{0};
    };
    Shared* s_;
};

struct RaceCase {
    const char* name;
    bool staleFifo;  // a server killed by SIGKILL left its FIFO before the race
    bool squatted = false;  // another user's file stood at the FIFO's name before the race
};
void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

class SimultaneousStartE2E : public StartUpE2E, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(SimultaneousStartE2E, ExactlyOneOfTheServersRunsAndTheOthersAreRefused) {
    if (GetParam().squatted && geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
    constexpr int kServers = 8;
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ServerProcess killed;  // kept to the end of the round: its destructor would remove the FIFO
        if (GetParam().staleFifo) {
            ASSERT_TRUE(killed.start({"0"}));
            ASSERT_EQ(killed.stop(SIGKILL).term_signal, SIGKILL);
            ASSERT_TRUE(e2e::fifo_exists());
        }
        if (GetParam().squatted) {
            std::ofstream(e2e::kFifoPath) << "someone's data";
            ASSERT_EQ(chown(e2e::kFifoPath, 4321, 4321), 0);
        }
        StartGate gate;
        ASSERT_TRUE(gate.ok());
        std::vector<std::unique_ptr<ServerProcess>> srv;
        for (int i = 0; i < kServers; ++i) srv.push_back(std::make_unique<ServerProcess>());
        struct Launchers {
            std::atomic<int> launched{0};
            std::atomic<bool> roundOver{false};
            std::vector<std::thread> threads;
            ~Launchers() {
                roundOver = true;
                for (auto& t : threads) t.join();
            }
        } launchers;
        for (int i = 0; i < kServers; ++i)
            launchers.threads.emplace_back([&, i] {
                if (srv[i]->launch({"0"}, gate.wait_in_child())) ++launchers.launched;
                while (!launchers.roundOver) std::this_thread::sleep_for(Ms(2));
            });
        gate.open_when_waiting(kServers);
        for (int i = 0; i < 20000 && launchers.launched < kServers; ++i) std::this_thread::sleep_for(Ms(1));
        ASSERT_EQ(launchers.launched, kServers);

        // The refused ones end by themselves; wait until all but one have ended.
        std::vector<ServerProcess*> left;
        for (int i = 0; i < 4000; ++i) {
            left.clear();
            for (auto& s : srv)
                if (s->running()) left.push_back(s.get());
            if (left.size() <= 1) break;
            std::this_thread::sleep_for(Ms(5));
        }
        int refused = 0;
        std::vector<std::string> refusals;
        // A server refused while another was still starting may name that one as the FIFO's reader.
        std::vector<std::string> named;  // up to the command name, which a process that ended has no more
        for (auto& s : srv)
            named.push_back("teskimgnetsrv: /var/lock/teskimgnetctl is held by process " + std::to_string(s->pid()) + " (");
        for (auto& s : srv) {
            if (s->running()) continue;
            const ProcessResult st = s->wait_exit();
            ++refused;
            EXPECT_TRUE(st.exited) << st.describe();
            EXPECT_EQ(st.exit_code, 254);
            EXPECT_EQ(st.out, kRunning);
            refusals.push_back(e2e::explanations(st.err));
        }
        EXPECT_EQ(refused, kServers - 1);
        ASSERT_EQ(left.size(), 1u) << "servers running at once";
        // Each refused one names the winner, the lock's holder, or a server that held the FIFO
        // while it started; or says it cannot tell the holder: /proc/locks lists every lock of the
        // machine, and while other programs take and drop theirs a reading can miss a line.
        const std::string untold = "teskimgnetsrv: /var/lock/teskimgnetctl is locked by another process: already running\n";
        for (const std::string& err : refusals)
            EXPECT_TRUE(err == locked_by(left[0]->pid()) || err == untold ||
                        std::any_of(named.begin(), named.end(), [&](const std::string& n) { return err.starts_with(n); }))
                << err;
        ASSERT_TRUE(left[0]->wait_ready());
        EXPECT_TRUE(serves());
        const ProcessResult st = left[0]->stop(SIGTERM);
        EXPECT_EQ(st.term_signal, SIGTERM) << st.describe();
        EXPECT_EQ(st.out, "");
        // A server that opened a FIFO another one had just created, and won its lock, says it took
        // it over; only the winner ever says anything on stderr.
        const std::string said = e2e::explanations(st.err);
        if (GetParam().staleFifo)
            EXPECT_EQ(said, kTakeOver);
        else if (GetParam().squatted)
            EXPECT_EQ(said, squatted(4321));
        else
            EXPECT_TRUE(said.empty() || said == kTakeOver) << said;
        EXPECT_FALSE(e2e::fifo_exists());
    }
}

INSTANTIATE_TEST_SUITE_P(Races, SimultaneousStartE2E,
                         ::testing::Values(RaceCase{"NothingAtThePath", false}, RaceCase{"AStaleFifo", true},
                                           RaceCase{"AnotherUsersFile", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a stop signal that meets a refused instance -----------------------------------------------------

// True once `pid` is blocked in the system call `nr` whose first argument is `arg0` (any when
// nullptr). Under an emulator /proc shows the host's system call numbers: there the kernel function
// it waits in, of which `wchan` is a part, tells.
bool blocked_in(pid_t pid, long nr, const char* arg0, const char* wchan) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
    long now = -1;
    std::string first;
    f >> now >> first;
    if (arg0 != nullptr && first != arg0) return false;
    if (TESKIMGNET_TEST_EMULATED) {
        std::string in;
        std::ifstream("/proc/" + std::to_string(pid) + "/wchan") >> in;
        return in.find(wchan) != std::string::npos;
    }
    return now == nr;
}

// A write to a full pipe: pipe_write, anon_pipe_write on newer kernels.
bool blocked_writing_stdout(pid_t pid) { return blocked_in(pid, SYS_write, "0x1", "pipe_write"); }

TEST_F(StartUpE2E, ARefusedInstanceThatAStopSignalEndsLeavesTheRunningServersFifoAlone) {
    ServerProcess first;
    ASSERT_TRUE(first.start({"0"}));
    const std::string before = path_state();

    // The refused instance's stdout is a pipe that is already full, so it stops in the write of its
    // refusal at exit: it has found the FIFO and decided, and is not yet gone. That is when the signal
    // comes.
    ServerProcess refused;
    ASSERT_TRUE(refused.launch({"0"}, [] {
        const int fl = fcntl(STDOUT_FILENO, F_GETFL);
        fcntl(STDOUT_FILENO, F_SETFL, fl | O_NONBLOCK);
        static const char filler[4096] = {};
        while (write(STDOUT_FILENO, filler, sizeof filler) > 0) {
        }
        fcntl(STDOUT_FILENO, F_SETFL, fl);
    }));
    bool blocked = false;
    for (int i = 0; i < 500 && refused.running() && !(blocked = blocked_writing_stdout(refused.pid())); ++i)
        std::this_thread::sleep_for(Ms(5));
    ASSERT_TRUE(blocked) << "the refused instance never reached the write of its refusal";
    const ProcessResult st = refused.stop(SIGTERM);
    EXPECT_EQ(st.term_signal, SIGTERM) << st.describe();

    EXPECT_EQ(path_state(), before) << "the running server's FIFO is untouched";
    EXPECT_TRUE(first.running());
    EXPECT_TRUE(serves());
    const ProcessResult firstEnd = first.stop(SIGTERM);
    EXPECT_EQ(firstEnd.term_signal, SIGTERM);
    EXPECT_FALSE(e2e::fifo_exists()) << "removed by its owner";
}

// ---- takeover only from a server that is gone ------------------------------------------------------

// A process that holds the FIFO as `mode` (O_RDONLY or O_WRONLY) as user `uid` and waits to be
// killed: a server of an older build that takes no lock (a reader of the FIFO's user), a producer,
// another user's reader.
class FifoHolder {
public:
    ::testing::AssertionResult start(int mode, uid_t uid) {
        int ready[2];
        if (pipe(ready) != 0) return ::testing::AssertionFailure() << "pipe";
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            // A writer needs a reader present to open: its own, closed again at once.
            const int r = mode == O_WRONLY ? open(e2e::kFifoPath, O_RDONLY | O_NONBLOCK) : -1;
            const bool as = uid == 0 || (setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0);
            const int fd = as ? open(e2e::kFifoPath, mode | O_NONBLOCK) : -1;
            if (r >= 0) close(r);
            (void)!write(ready[1], fd >= 0 ? "1" : "0", 1);
            for (;;) pause();
        }
        close(ready[1]);
        char c = '0';
        const bool ok = pid_ > 0 && read(ready[0], &c, 1) == 1 && c == '1';
        close(ready[0]);
        return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "could not hold the FIFO";
    }
    ~FifoHolder() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// A FIFO without a lock, held for reading by a process of its user (as a running server of an older
// build holds it): refused with 254, and the FIFO is left to it.
TEST_F(StartUpE2E, AFifoThatAServerWithoutTheLockHoldsIsNotTakenOver) {
    ASSERT_EQ(mkfifo(e2e::kFifoPath, 0644), 0);
    FifoHolder old;
    ASSERT_TRUE(old.start(O_RDONLY, 0));
    const std::string before = path_state();
    ServerProcess srv;
    ASSERT_TRUE(srv.launch({"0"}));
    const ProcessResult st = srv.wait_exit();
    EXPECT_TRUE(st.exited && st.exit_code == 254) << st.describe();
    EXPECT_EQ(st.out, kRunning);
    EXPECT_EQ(e2e::explanations(st.err), locked_by(old.pid(), "held"));
    EXPECT_EQ(path_state(), before) << "never removed while a live server holds it";
}

// Producers holding the FIFO for writing and readers of other users are no server: the FIFO is taken
// over and served.
TEST_F(StartUpE2E, AFifoHeldByProducersAndOtherUsersReadersIsTakenOver) {
    ASSERT_EQ(mkfifo(e2e::kFifoPath, 0666), 0);
    ASSERT_EQ(chmod(e2e::kFifoPath, 0666), 0);
    FifoHolder producer, stranger;
    ASSERT_TRUE(producer.start(O_WRONLY, 0));
    ASSERT_TRUE(stranger.start(O_RDONLY, 65534));
    ServerProcess srv;
    ASSERT_TRUE(srv.start({"0"}));
    EXPECT_TRUE(serves());
    const ProcessResult st = srv.stop(SIGTERM);
    EXPECT_EQ(st.term_signal, SIGTERM) << st.describe();
    EXPECT_EQ(e2e::explanations(st.err), kTakeOver);
}

// The group's FIFO left by a server that was killed, its flock taken by a group member who kept it
// open for writing: no server holds it, so the starting server replaces it and serves. The member
// can neither take the server lock itself (root's file in root's directory) nor keep the server out.
TEST_F(StartUpE2E, AGroupMemberHoldingTheLeftFifosFlockKeepsNoServerOut) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to play a group member";
    constexpr uid_t kMember = 4321;
    ServerProcess killed;
    ASSERT_TRUE(killed.start({"0"}));
    ASSERT_EQ(chown(e2e::kFifoPath, 0, kMember), 0);
    ASSERT_EQ(chmod(e2e::kFifoPath, 0620), 0);
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t member = fork();
    ASSERT_GE(member, 0);
    if (member == 0) {
        // She says how far she got, twice: 'o' holding the FIFO (and refused the server lock), then
        // '1' holding its flock; else the step that failed ('u' her ids, 'O' the FIFO's open, 'l'
        // the server lock, 'f' the flock), and the errno.
        const auto say = [&](char step) {
            const char c[2] = {step, static_cast<char>(errno)};
            (void)!write(ready[1], c, 2);
        };
        if (setresgid(kMember, kMember, kMember) != 0 || setresuid(kMember, kMember, kMember) != 0) {
            say('u');
        } else if (const int fd = open(e2e::kFifoPath, O_WRONLY | O_NONBLOCK); fd < 0) {  // the server reads it
            say('O');
        } else if (open("/var/lock/teskimgnetsrv/lock", O_RDONLY) >= 0 || errno != EACCES) {
            say('l');
        } else {
            say('o');
            char g;
            // Once the server is killed its flock is free: hers now.
            say(read(go[0], &g, 1) == 1 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : 'f');
        }
        for (;;) pause();
    }
    struct Reap {
        pid_t p;
        ~Reap() {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
    } reap{member};
    const auto heard = [&](char want) -> ::testing::AssertionResult {
        char c[2] = {};
        if (read(ready[0], c, 2) != 2) return ::testing::AssertionFailure() << "the member said nothing";
        if (c[0] == want) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the member's step '" << c[0] << "' failed: " << std::strerror(c[1]);
    };
    ASSERT_TRUE(heard('o'));
    killed.stop(SIGKILL);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    ASSERT_TRUE(heard('1'));

    ServerProcess srv;
    ASSERT_TRUE(srv.start({"0"}));
    EXPECT_TRUE(serves());
    const ProcessResult st = srv.stop(SIGTERM);
    EXPECT_EQ(st.term_signal, SIGTERM) << st.describe();
    EXPECT_EQ(e2e::explanations(st.err), "teskimgnetsrv: /var/lock/teskimgnetctl was locked by process " +
                                             std::to_string(member) + ", no server: replaced\n");
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

// A producer that started while no server ran opens the FIFO the plain way, blocking until a reader
// comes. The server that takes the dead one's FIFO over wakes it with its own open, and replaces the
// FIFO at the path right after: the record written into the old FIFO is served all the same, and
// its write never fails for want of a reader.
TEST_F(StartUpE2E, AProducerWaitingToOpenTheFifoOfAKilledServerIsServedByTheOneTakingItOver) {
    std::vector<std::unique_ptr<ServerProcess>> held;
    ASSERT_TRUE(ended_by(SIGKILL)(held)) << "a FIFO left by a killed server";
    const std::string name = e2e::unique_shm_name("waits");
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t producer = fork();
    if (producer == 0) {
        close(report[0]);
        signal(SIGPIPE, SIG_IGN);  // a failed write is reported, not died of
        const int shm = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        void* m = shm >= 0 && ftruncate(shm, 64) == 0 ? mmap(nullptr, 64, PROT_WRITE, MAP_SHARED, shm, 0) : MAP_FAILED;
        if (m != MAP_FAILED) std::memset(m, 7, 64);
        std::array<U8, kTeskImgNetCtlSize> b{};
        ctl_encode(e2e::make_record(getpid(), name, shm, 0, 16, 4, 16), b);
        const int fifo = open(e2e::kFifoPath, O_WRONLY);  // keeps it: served under any FIFO mode
        const int e = fifo >= 0 && write(fifo, b.data(), b.size()) == static_cast<ssize_t>(b.size()) ? 0 : errno;
        (void)!write(report[1], &e, sizeof e);
        for (;;) pause();
    }
    close(report[1]);
    bool blocked = false;
    for (int i = 0; i < 1000 && !(blocked = blocked_in(producer, SYS_openat, nullptr, "wait_for_partner")); ++i)
        std::this_thread::sleep_for(Ms(5));
    ServerProcess srv;
    if (blocked) {
        EXPECT_TRUE(srv.start({"0"}));
    }
    int writeErr = -1;
    pollfd p{report[0], POLLIN, 0};
    const bool reported = blocked && poll(&p, 1, 10000) == 1 && read(report[0], &writeErr, sizeof writeErr) == sizeof writeErr;
    close(report[0]);
    Reply r;
    const bool fetched = reported && e2e::fetch_once({0, 0, 16, 4, 1, 1}, &r);
    kill(producer, SIGKILL);
    waitpid(producer, nullptr, 0);
    e2e::shm_remove(name);
    ASSERT_TRUE(blocked) << "the producer never waited in its open of the FIFO";
    ASSERT_TRUE(reported);
    EXPECT_EQ(writeErr, 0) << "the record's write: " << std::strerror(writeErr);
    ASSERT_TRUE(fetched);
    EXPECT_EQ(r.payload, std::vector<U8>(64, 7)) << "the producer's image, not the placeholder";
    const ProcessResult st = srv.stop(SIGTERM);
    EXPECT_EQ(st.term_signal, SIGTERM) << st.describe();
}

// Without the event log the console shows the fixed messages only: no explanation of a refusal or
// of a takeover on standard error.
TEST_F(StartUpE2E, WithoutTheEventLogStandardErrorStaysEmpty) {
    unsetenv("TESKIMGNET_LOG");
    ASSERT_EQ(mkfifo(e2e::kFifoPath, 0600), 0);
    ServerProcess first;
    ASSERT_TRUE(first.start({"0"}));
    ServerProcess second;
    ASSERT_TRUE(second.launch({"0"}));
    const ProcessResult refused = second.wait_exit();
    EXPECT_EQ(refused.exit_code, 254) << refused.describe();
    EXPECT_EQ(refused.out, kRunning);
    EXPECT_EQ(refused.err, "");
    const ProcessResult st = first.stop(SIGTERM);
    EXPECT_EQ(st.err, "") << "it took the FIFO over without a word";
}

}  // namespace
