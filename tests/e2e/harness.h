// End-to-end harness: runs the real server and other programs as child processes, talks to the server
// over TCP like a viewer, and plays producer processes that hold shared images and announce them.
//
// Everything a test starts is cleaned up by the destructors, even when the test fails half-way:
// children still alive are SIGKILLed and reaped, the FIFO a server of ours created is removed, the shm
// names our producers created are unlinked.
//
//   ASSERT_TRUE(e2e::preconditions_ok());
//   e2e::ServerProcess srv;
//   ASSERT_TRUE(srv.start({"0"}));      // forks, execs, waits until FIFO and port are up
//   e2e::Client c;
//   ASSERT_TRUE(c.connect());
//   e2e::Reply r;
//   ASSERT_TRUE(c.request({0, 0, 64, 48, 2, 2}, &r));
//   e2e::ProcessResult st = srv.stop(SIGTERM);
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/record.h"
#include "core/image.h"
#include "core/wire.h"

namespace e2e {

using Ms = std::chrono::milliseconds;

inline constexpr const char* kFifoPath = "/var/lock/teskimgnetctl";
inline constexpr int kPort = 2002;

// ---- preconditions -----------------------------------------------------------------------------

// True when anything exists at the FIFO path.
bool fifo_exists();
// True when a socket of some other program holds TCP port 2002 (a bind to it fails).
bool port_taken();
// Fails, saying why, when the FIFO path exists or port 2002 is taken: an e2e test must not run
// beside another server, and must never delete someone else's FIFO.
::testing::AssertionResult preconditions_ok();

// ---- child processes ---------------------------------------------------------------------------

struct ProcessResult {
    bool ended = false;     // the process ended within the time-out (otherwise it was SIGKILLed)
    bool exited = false;    // ended through exit: exit_code is valid
    int exit_code = -1;
    int term_signal = 0;    // the signal that ended it, 0 when it exited
    std::string out;        // its complete stdout
    std::string err;        // its complete stderr
    std::string describe() const;  // "exit 253", "signal 15 (Terminated)", "did not end in time"
};

// The command line that runs the program argv[0] with argv: the program itself natively; on an
// emulated target the emulator with the program, keeping argv[0] (so the program sees the path it was
// started as). An emulated process cannot execute a target binary itself, so everything a test starts
// goes through this.
std::vector<std::string> launch_argv(const std::vector<std::string>& argv);

// A program started with fork/exec (through launch_argv): stdin from /dev/null (or the given bytes), stdout and stderr
// captured through pipes. Signal dispositions and the mask are reset to the defaults in the child, and
// the child gets SIGTERM when the test process dies. The destructor SIGKILLs and reaps a child that is
// still alive.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // argv[0] is the program's path and is passed as its argv[0].
    // inChild runs in the child right before the exec (limits, a changed environment), after every
    // descriptor above 3 has been closed: it can reach only stdin, stdout, stderr and memory.
    ::testing::AssertionResult start(const std::vector<std::string>& argv, const std::string& stdinData = {},
                                     const std::function<void()>& inChild = {});
    // Runs the next start's program as it is, without the emulator: a program of the machine the
    // tests run on (python3, a libtiff tool), not of the target.
    void run_natively() { native_ = true; }
    pid_t pid() const { return pid_; }
    // True while the child has not ended (it is reaped as soon as it is seen to have ended).
    bool running();
    // Sends a signal; false when the child is not running.
    bool send_signal(int sig);
    // Waits at most `timeout` for the end; on time-out the result has ended false and the child keeps
    // running. Output read so far is always in the result.
    ProcessResult wait(Ms timeout);
    // SIGKILL (if still running), reap, collect the rest of the output.
    ProcessResult kill_and_reap();
    // Stdout and stderr collected so far (reads what is pending without waiting).
    const std::string& out_so_far();
    const std::string& err_so_far();

private:
    void pump(Ms timeout);   // read pending output / feed stdin for at most `timeout`
    void reap_blocking_drain();
    ProcessResult result() const;

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    int outFd_ = -1, errFd_ = -1, inFd_ = -1;
    std::string out_, err_, in_;
    size_t inOff_ = 0;
    bool native_ = false;
};

// Runs a program of the machine the tests run on (not the target's: no emulator) to its end, SIGKILLed
// after the time-out.
ProcessResult run_host_program(const std::vector<std::string>& argv, Ms timeout = Ms(10000));

// The server's explanations in a standard error that may also hold its event log: the lines that
// begin with "teskimgnetsrv: ", each with its newline.
std::string explanations(const std::string& err);

// Runs a program to its end with a time-out (after which it is SIGKILLed: ended is false).
ProcessResult run_program(const std::vector<std::string>& argv, Ms timeout = Ms(10000),
                          const std::string& stdinData = {});

// The server under test (TESKIMGNETSRV_BIN). If the FIFO path was free when it was started, the FIFO is
// taken to be this server's: the destructor removes it when it is still there after the server ended
// or was killed. A server started while the path existed (the second-instance case) never touches it.
class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts the server with the given arguments (not argv[0]) and waits until it serves: the FIFO
    // exists and a probe connection to 127.0.0.1:2002 was accepted and closed again by the server. The
    // probe ends before start returns, so the probe's FIFO poll cannot take a record the test writes
    // afterwards.
    ::testing::AssertionResult start(const std::vector<std::string>& args = {"0"}, Ms timeout = Ms(5000));
    // Starts without waiting for readiness, for servers that are expected to end by themselves.
    ::testing::AssertionResult launch(const std::vector<std::string>& args,
                                      const std::function<void()>& inChild = {});
    // Like start's readiness wait.
    ::testing::AssertionResult wait_ready(Ms timeout = Ms(5000));

    bool running() { return proc_.running(); }
    pid_t pid() const { return proc_.pid(); }
    // Waits for the server to end by itself.
    ProcessResult wait_exit(Ms timeout = Ms(5000));
    // Sends `sig` and waits for the end; a server still running after the time-out is SIGKILLed
    // (ended false in the result).
    ProcessResult stop(int sig = SIGTERM, Ms timeout = Ms(5000));
    const std::string& out_so_far() { return proc_.out_so_far(); }

private:
    void cleanup_fifo();

    ChildProcess proc_;
    bool ownsFifo_ = false;
};

// ---- TCP client --------------------------------------------------------------------------------

struct Reply {
    ImgNetReplyHeader hdr{};
    std::vector<U8> payload;
};

std::string describe(const ImgNetReplyHeader& h);

class Client {
public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects to 127.0.0.1:2002 (the kernel completes it even while the server serves somebody else).
    ::testing::AssertionResult connect(Ms timeout = Ms(2000));
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Sends all bytes (no SIGPIPE in the test process).
    ::testing::AssertionResult send_bytes(std::span<const U8> bytes);
    ::testing::AssertionResult send_request(const ImgNetRequest& req);
    // Reads one whole reply: the 28-byte header and bytes - 28 payload bytes.
    ::testing::AssertionResult read_reply(Reply* out, Ms timeout = Ms(3000));
    // The two halves of read_reply, for a test that acts between them.
    ::testing::AssertionResult read_reply_header(Reply* out, Ms timeout = Ms(3000));
    ::testing::AssertionResult read_reply_payload(Reply* out, Ms timeout = Ms(3000));
    // send_request + read_reply.
    ::testing::AssertionResult request(const ImgNetRequest& req, Reply* out, Ms timeout = Ms(3000));
    // Succeeds when the server closes (or resets) the connection within `timeout` without sending a
    // single byte.
    ::testing::AssertionResult expect_closed_without_reply(Ms timeout = Ms(3000));
    // Succeeds when nothing arrives for `quiet` and the connection stays open.
    ::testing::AssertionResult expect_silence(Ms quiet);
    // Closes with SO_LINGER 0: the server sees a reset instead of an orderly close.
    void reset();
    void close();

private:
    // Reads exactly n bytes before the deadline. 0 ok, 1 closed before any byte, 2 closed mid-way,
    // 3 time-out, 4 error.
    int read_exact(U8* p, size_t n, std::chrono::steady_clock::time_point deadline, size_t* got);

    int fd_ = -1;
};

// One connection, one request, one reply, then an orderly end that waits until the server has
// closed the connection: when it returns, the server has made its last check of the producer for
// this connection, so whatever a producer does next is seen only by the next connection.
::testing::AssertionResult fetch_once(const ImgNetRequest& req, Reply* out, Ms timeout = Ms(3000));

// ---- FIFO records and shared-memory objects ----------------------------------------------------

// A unique shm name for this test process: "/teskimgnet-e2e-<pid>-<n>-<tag>".
std::string unique_shm_name(const std::string& tag);
// Size of /dev/shm/NAME, -1 when no such object exists.
int64_t shm_object_size(const std::string& name);
bool shm_object_exists(const std::string& name);
// Removes the name; true when it is gone afterwards (ENOENT counts).
bool shm_remove(const std::string& name);

// Writes `bytes` into the FIFO with one non-blocking write.
::testing::AssertionResult write_fifo(std::span<const U8> bytes);
// Encodes the record (ctl_encode) and writes its 292 bytes with one write.
::testing::AssertionResult write_record(const TeskImgNetCtl& ctl);
// A record with the given fields, address slots null.
TeskImgNetCtl make_record(int pid, const std::string& name, int fd, U32 type, I32 dx, I32 dy, I32 pitch);
// Bytes pending in the FIFO (FIONREAD), -1 when it cannot be opened.
int fifo_pending_bytes();

// ---- forger -----------------------------------------------------------------------------------

// A process that writes a record into the FIFO as someone other than the producer: forked, it becomes
// `uid` (0: stays root), fills `rec` with its own pid, lets `forge` change it, writes it while holding
// the FIFO open for writing, and stays until the Forger goes, so the server sees a live sender.
class Forger {
public:
    using Forge = std::function<bool(TeskImgNetCtl& rec)>;
    ::testing::AssertionResult run(uid_t uid, TeskImgNetCtl rec, const Forge& forge);
    ~Forger();

private:
    pid_t pid_ = -1;
    int hold_ = -1;
};

// ---- oracle -----------------------------------------------------------------------------------

// The placeholder picture of w x h pixels for frame nr over a cleared reply buffer (a connection's
// first reply of its length): hatch 200 where (x + y) % 5 == 4, a box of 64 with the marker of 255 a
// little below the middle. Written from the picture's definition, not with the server's drawing.
std::vector<U8> placeholder_oracle(int w, int h, U32 nr);

// ---- producer --------------------------------------------------------------------------------

// Value of byte `index` of plane `plane`, counted from the plane's start.
using PlanePattern = std::function<U8(int plane, int64_t index)>;
// Distinct per plane and not periodic with any small pitch.
U8 default_pattern(int plane, int64_t index);

struct ProducerSpec {
    std::string tag = "img";                   // part of the shm name
    U32 type = 0;
    I32 dx = 0, dy = 0, pitch = 0;
    // Byte offsets of the planes from the object's start; empty: as img_layout places them.
    std::vector<int64_t> planeOffsets;
    // Bytes per plane; 0: dy * pitch * bytes per sample.
    int64_t planeBytes = 0;
    // Size the producer gives the object before it announces it; 0: img_layout's size.
    int64_t objectSize = 0;
    PlanePattern pattern = default_pattern;
    // Crafted fields: called on the record (pid, name, fd, image as the producer holds it) before it
    // is encoded and written.
    std::function<void(TeskImgNetCtl&)> editRecord;
    bool announce = true;                      // write the record as soon as the image is filled
};

// A producer setup of the given type and size, planes as img_layout places them unless given.
inline ProducerSpec image_setup(U32 type, I32 dx, I32 dy, I32 pitch, std::vector<int64_t> offsets = {}) {
    ProducerSpec s;
    s.type = type;
    s.dx = dx;
    s.dy = dy;
    s.pitch = pitch;
    s.planeOffsets = std::move(offsets);
    return s;
}

// A forked child that creates a POSIX shm object, sizes it, fills the planes with the pattern, and
// writes its record into the FIFO with one write; then it obeys the parent's commands. The record
// carries the child's real pid and descriptor number. The destructor ends the child and unlinks the
// name.
class ProducerChild {
public:
    ProducerChild() = default;
    ~ProducerChild();
    ProducerChild(const ProducerChild&) = delete;
    ProducerChild& operator=(const ProducerChild&) = delete;

    ::testing::AssertionResult start(const ProducerSpec& setup);
    ::testing::AssertionResult announce();          // write the record (again)
    ::testing::AssertionResult close_descriptor();  // close the announced descriptor (mapping kept)
    ::testing::AssertionResult remove_name();       // shm_unlink while still holding the descriptor
    ::testing::AssertionResult truncate(int64_t size);  // ftruncate through the announced descriptor
    ::testing::AssertionResult fill();              // writes the pattern over the whole object again
    ::testing::AssertionResult exit();              // end the child and reap it

    pid_t pid() const { return pid_; }
    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    const ProducerSpec& setup() const { return spec_; }
    const std::vector<int64_t>& plane_offsets() const { return offsets_; }
    int64_t plane_bytes() const { return planeBytes_; }
    int64_t object_size() const { return objectSize_; }
    // The object's contents as the child filled them (planes in order, later ones overwriting
    // earlier ones where they overlap).
    std::vector<U8> expected_object() const;

private:
    ::testing::AssertionResult command(char c, int64_t arg = 0);
    [[noreturn]] void child_main(int cmdFd, int respFd);

    ProducerSpec spec_;
    std::string name_;
    std::vector<int64_t> offsets_;
    int64_t planeBytes_ = 0;
    int64_t objectSize_ = 0;
    pid_t pid_ = -1;
    int fd_ = -1;
    int cmdFd_ = -1, respFd_ = -1;
    bool reaped_ = false;
};

// The producer's object as the server's mapping of `length` bytes shows it when only its first
// `kept` bytes are left (the server sized it, or the producer cut it): those bytes, then zeros.
std::vector<U8> served_object(const ProducerChild& p, size_t kept, size_t length);

// Fills the planes of an object the way the producer child does.
void fill_planes(U8* base, int64_t size, const std::vector<int64_t>& offsets, int64_t planeBytes,
                 const PlanePattern& pattern);

// The payload the server should send for the (already clipped) window of an attached image: for each
// plane in planeOffsets, each sampled row and column, `bytesPerSample` bytes from the plane's offset +
// (y * pitch + x) * bytesPerSample. `window.dy` is the height, not multiplied by the planes.
std::vector<U8> expected_window(const std::vector<U8>& object, const std::vector<int64_t>& planeOffsets,
                                I32 pitch, int bytesPerSample, const ImgNetRequest& window);

}  // namespace e2e
