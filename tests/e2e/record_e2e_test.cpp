// teskimgnet-record and teskimgnet-publish --replay against the real server. Recordings are read back
// by tifffile (tiff_pages.py), which shares no code with libtiff or the project's reader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/image.h"
#include "client.h"
#include "harness.h"
#include "hub_process.h"
#include "syscall_fault.h"
#include "test_emulator.h"
#include "tool_fixtures.h"

#ifdef TESKIMGNET_RECORD_BIN

namespace {

using e2e::Ms;
using e2e::ProcessResult;

constexpr const char* kPython = "/usr/bin/python3";

struct Page {
    int width = 0, height = 0, samples = 0, bits = 0, photometric = 0, planar = 0;
    int64_t time_us = -1;
    int attached = -1;
    long x0 = -1, y0 = -1, dx = -1, dy = -1;
    long stamp = -1;
    std::vector<uint8_t> bytes;  // planes of rows, little-endian
};

bool have_tifffile() {
    return e2e::run_host_program({kPython, "-c", "import tifffile"}).exit_code == 0;
}

#define REQUIRE_TIFFFILE() \
    if (!have_tifffile()) GTEST_SKIP() << "no python3-tifffile for /usr/bin/python3: scripts/ensure-deps.sh installs it"

// Every page of path, through tifffile; without `samples` only their tags and descriptions (for a
// long recording whose samples another test checks).
::testing::AssertionResult read_pages(const e2e::TempDir& dir, const std::string& path, std::vector<Page>* out,
                                      bool samples = true) {
    const std::string pagesDir =
        samples ? dir.file("pages-" + std::filesystem::path(path).filename().string()) : std::string("-");
    if (samples) {
        std::filesystem::remove_all(pagesDir);
        std::filesystem::create_directory(pagesDir);
    }
    const ProcessResult r = e2e::run_host_program({kPython, TESKIMGNET_TIFF_PAGES_PY, "read", path, pagesDir}, Ms(60000));
    if (!r.exited || r.exit_code != 0)
        return ::testing::AssertionFailure() << "tifffile cannot read " << path << ": " << r.describe() << ": " << r.err;
    out->clear();
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        Page p;
        std::istringstream f(line);
        f >> p.width >> p.height >> p.samples >> p.bits >> p.photometric >> p.planar >> p.time_us >> p.attached >>
            p.x0 >> p.y0 >> p.dx >> p.dy >> p.stamp;
        if (samples) p.bytes = e2e::file_bytes(pagesDir + "/page-" + std::to_string(out->size()) + ".raw");
        out->push_back(std::move(p));
    }
    if (out->empty()) return ::testing::AssertionFailure() << path << " has no page";
    return ::testing::AssertionSuccess();
}

// libtiff's tiffinfo reads every directory of path without a complaint. Stricter than tifffile,
// which stops quietly at a directory it cannot read: a chain of directories that ends in a page never
// written shows here.
::testing::AssertionResult tiffinfo_reads(const std::string& path) {
    const ProcessResult r = e2e::run_host_program({"tiffinfo", path}, Ms(60000));
    if (r.exited && r.exit_code == 0 && r.err.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "tiffinfo " << path << ": " << r.describe() << ": " << r.err;
}

bool have_tiffinfo() { return e2e::run_host_program({"sh", "-c", "command -v tiffinfo"}).exit_code == 0; }

ProcessResult record(const std::vector<std::string>& args, Ms timeout = Ms(30000)) {
    std::vector<std::string> argv{TESKIMGNET_RECORD_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::run_program(argv, timeout);
}

// Starts teskimgnet-publish with args and waits for its "published" line.
::testing::AssertionResult start_publish(e2e::ChildProcess& p, const std::vector<std::string>& args) {
    std::vector<std::string> argv{TESKIMGNET_PUBLISH_BIN, "--name", e2e::unique_shm_name("rec")};
    argv.insert(argv.end(), args.begin(), args.end());
    if (auto st = p.start(argv); !st) return st;
    const auto deadline = std::chrono::steady_clock::now() + Ms(10000);
    while (p.out_so_far().find("published") == std::string::npos) {
        if (!p.running() || std::chrono::steady_clock::now() > deadline)
            return ::testing::AssertionFailure() << "publish did not get ready: " << p.kill_and_reap().err;
        std::this_thread::sleep_for(Ms(10));
    }
    return ::testing::AssertionSuccess();
}

// Waits until `done` holds, polling, for at most `timeout`.
template <typename Pred>
bool wait_for(Pred done, Ms timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(Ms(10));
    }
    return true;
}

uintmax_t file_size_or_0(const std::string& path) {
    std::error_code ec;
    const uintmax_t n = std::filesystem::file_size(path, ec);
    return ec ? 0 : n;
}

class RecordE2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(e2e::preconditions_ok());
        ASSERT_TRUE(dir_.ok());
        ASSERT_TRUE(srv_.start({"0"}));
    }
    void TearDown() override {
        if (srv_.running()) {
            srv_.stop(SIGTERM);
            EXPECT_FALSE(e2e::fifo_exists());
        }
    }

    e2e::TempDir dir_;
    e2e::ServerProcess srv_;
};

// The samples of every type of the table come back exact, by an independent reader, at the width
// of the type, with the planes as samples of one page; capture times go forward; compression and a
// window at steps change nothing of that.
TEST_F(RecordE2e, EveryTypeComesBackExactThroughAnIndependentReader) {
    REQUIRE_TIFFFILE();
    struct Case {
        const char* name;
        U32 type;
        std::vector<std::string> extra;
        ImgNetRequest window;  // as the server clips it
        int photometric;       // 1 grey, 2 RGB
    };
    const I32 w = 37, h = 23;
    std::vector<Case> cases = {
        {"gray8", 0, {}, {0, 0, w, h, 1, 1}, 1},
        {"gray16 deflate", 9, {"--compress", "deflate"}, {0, 0, w, h, 1, 1}, 1},
        {"gray32", 7, {}, {0, 0, w, h, 1, 1}, 1},
        {"planes2", 8, {}, {0, 0, w, h, 1, 1}, 1},
        {"rgb", 2, {}, {0, 0, w, h, 1, 1}, 2},
        {"gray16 window at steps", 9, {"-w", "3,2,40,15", "-s", "2,3"}, {3, 2, 34, 15, 2, 3}, 1},
    };
    // tifffile decodes zstd only with a codec package Debian lacks: those pages are unpacked by
    // libtiff's tiffcp first, and tifffile reads the rest.
    const bool zstd = e2e::run_program({TESKIMGNET_RECORD_BIN, "--help"}).out.find("zstd") != std::string::npos &&
                      e2e::run_host_program({"sh", "-c", "command -v tiffcp"}).exit_code == 0;
    if (zstd) cases.push_back({"rgb zstd", 2, {"--compress", "zstd"}, {0, 0, w, h, 1, 1}, 2});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        I32 bpp = 0, clss = 0;
        check_image_type(static_cast<I32>(c.type), &bpp, &clss);
        const int planes = img_planes(clss);
        e2e::ProducerChild producer;
        ASSERT_TRUE(producer.start(e2e::image_setup(c.type, w, h, img_default_pitch(w, planes))));
        const std::string file = dir_.file(std::string("rec-") + std::to_string(c.type) + ".tiff");
        std::vector<std::string> args{"--frames", "4", "-o", file};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const ProcessResult r = record(args);
        ASSERT_TRUE(r.exited && r.exit_code == 0) << r.describe() << ": " << r.err;
        EXPECT_EQ(r.err, "");
        std::string readable = file;
        if (c.extra.size() > 1 && c.extra[1] == "zstd") {
            readable = file + ".plain.tiff";
            const ProcessResult cp = e2e::run_host_program({"tiffcp", "-c", "none", file, readable});
            ASSERT_TRUE(cp.exited && cp.exit_code == 0) << cp.err;
        }
        std::vector<Page> pages;
        ASSERT_TRUE(read_pages(dir_, readable, &pages));
        ASSERT_EQ(pages.size(), 4u);
        const std::vector<U8> want = e2e::expected_window(producer.expected_object(), producer.plane_offsets(),
                                                          producer.setup().pitch, bpp / 8, c.window);
        const int xcnt = (c.window.dx + c.window.incrx - 1) / c.window.incrx;
        const int ycnt = (c.window.dy + c.window.incry - 1) / c.window.incry;
        for (size_t i = 0; i < pages.size(); ++i) {
            const Page& p = pages[i];
            EXPECT_EQ(p.width, xcnt);
            EXPECT_EQ(p.height, ycnt);
            EXPECT_EQ(p.samples, planes);
            EXPECT_EQ(p.bits, bpp);
            EXPECT_EQ(p.photometric, c.photometric);
            EXPECT_EQ(p.planar, 1) << "planes as samples of one page";
            EXPECT_EQ(p.attached, 1);
            EXPECT_EQ(std::vector<long>({p.x0, p.y0, p.dx, p.dy}),
                      std::vector<long>({c.window.x0, c.window.y0, c.window.dx, c.window.dy}));
            EXPECT_TRUE(p.bytes == want) << "page " << i << ": samples differ";
            if (i > 0) {
                EXPECT_GT(p.time_us, pages[i - 1].time_us);
            }
        }
        ASSERT_TRUE(producer.exit());
    }
}

// --every takes one frame per interval; the pattern's stamp is on each page.
// A server busy with another client: after 2 s the recorder says so once, naming this very command
// through a hub, and records once it is served.
TEST_F(RecordE2e, TellsThatTheServerIsBusyWithTheCommandThroughTheHub) {
    e2e::Client other;
    ASSERT_TRUE(other.connect());
    e2e::Reply reply;
    ASSERT_TRUE(other.request({0, 0, 4, 4, 1, 1}, &reply));  // the server is with this client now
    const std::string out = dir_.file("busy.tif");
    e2e::ChildProcess rec;
    ASSERT_TRUE(rec.start({TESKIMGNET_RECORD_BIN, "--server", "127.0.0.1:2002", "--frames", "2", "-o", out}));
    const std::string notice =
        "teskimgnet-record: 127.0.0.1:2002 has not answered in 2 s: the server is probably serving another "
        "client (it serves one at a time); still waiting. teskimgnet-hub lets several clients share it "
        "(browsers too, in place of teskimgnet-web): with 'teskimgnet-hub --server 127.0.0.1:2002' running, "
        "this is: teskimgnet-record --server 127.0.0.1:2003 --frames 2 -o " + out + "\n";
    EXPECT_TRUE(wait_for([&] { return rec.err_so_far().find('\n') != std::string::npos || !rec.running(); },
                         Ms(10000)));
    EXPECT_EQ(rec.err_so_far(), notice);
    other.close();
    const e2e::ProcessResult r = rec.wait(Ms(20000));
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.describe() << r.err;
    EXPECT_GT(file_size_or_0(out), 0u);
}

TEST_F(RecordE2e, TimeLapseTakesOneFramePerInterval) {
    REQUIRE_TIFFFILE();
    e2e::ChildProcess pub;
    ASSERT_TRUE(start_publish(pub, {"--pattern", "160x120", "--fps", "50"}));
    const std::string file = dir_.file("lapse.tiff");
    const ProcessResult r = record({"--every", "0.3", "--frames", "5", "-o", file});
    ASSERT_TRUE(r.exited && r.exit_code == 0) << r.describe() << ": " << r.err;
    std::vector<Page> pages;
    ASSERT_TRUE(read_pages(dir_, file, &pages));
    ASSERT_EQ(pages.size(), 5u);
    for (size_t i = 1; i < pages.size(); ++i) {
        const double gap = static_cast<double>(pages[i].time_us - pages[i - 1].time_us) / 1e6;
        // Never early; late only by a reply's time on a loaded machine.
        EXPECT_GE(gap, 0.29) << "page " << i;
        EXPECT_LE(gap, 0.9) << "page " << i;
        EXPECT_GT(pages[i].stamp, pages[i - 1].stamp) << "the pattern moved on between frames";
    }
}

// A recording stopped by SIGINT, or by the server going away, ends in a file every reader opens.
TEST_F(RecordE2e, InterruptedOrServerGoneLeavesAReadableFile) {
    REQUIRE_TIFFFILE();
    e2e::ChildProcess pub;
    ASSERT_TRUE(start_publish(pub, {"--pattern", "64x48"}));
    struct Case {
        const char* name;
        int signal;  // sent to the recorder; 0: the server is killed instead
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"SIGINT", SIGINT, 0, ""},
        {"SIGTERM", SIGTERM, 0, ""},
        {"server killed", 0, 3, "the server went away"},  // last: the server stays away
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir_.file(std::string(c.name) + ".tiff");
        e2e::ChildProcess rec;
        ASSERT_TRUE(rec.start({TESKIMGNET_RECORD_BIN, "-o", file}));
        ASSERT_TRUE(wait_for([&] { return file_size_or_0(file) > 100000; }, Ms(20000))) << "no pages written";
        if (c.signal == 0) {
            ASSERT_TRUE(srv_.stop(SIGKILL).ended);
        } else {
            rec.send_signal(c.signal);
        }
        const ProcessResult r = rec.wait(Ms(40000));
        ASSERT_TRUE(r.ended);
        EXPECT_TRUE(r.exited && r.exit_code == c.status) << r.describe() << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        std::vector<Page> pages;
        ASSERT_TRUE(read_pages(dir_, file, &pages));
        EXPECT_GT(pages.size(), 1u);
        EXPECT_EQ(pages.back().width, 64);
    }
}

// BigTIFF where the recording may pass 4 GiB, judged up front from the bounds and the frame's size;
// classic TIFF, which more readers open, where it cannot.
TEST_F(RecordE2e, BigTiffIsChosenUpFrontWhenTheRecordingMayPass4GiB) {
    REQUIRE_TIFFFILE();
    e2e::ChildProcess pub;
    ASSERT_TRUE(start_publish(pub, {"--pattern", "640x480"}));  // 300 KiB a frame
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool interrupt;  // a bound too far to wait for: SIGINT once pages are written
        int magic;       // 42 classic, 43 BigTIFF
    };
    const Case cases[] = {
        {"three frames", {"--frames", "3"}, false, 42},
        {"three frames, asked for", {"--frames", "3", "--bigtiff"}, false, 43},
        {"a time-lapse of two", {"--duration", "1", "--every", "0.6"}, false, 42},
        {"20000 frames", {"--frames", "20000"}, true, 43},
        {"no bound", {}, true, 43},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir_.file("big.tiff");
        std::filesystem::remove(file);  // the wait below is on this run's pages
        std::vector<std::string> argv{TESKIMGNET_RECORD_BIN, "-o", file};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        e2e::ChildProcess rec;
        ASSERT_TRUE(rec.start(argv));
        if (c.interrupt) {
            ASSERT_TRUE(wait_for([&] { return file_size_or_0(file) > 1000000; }, Ms(20000)));
            rec.send_signal(SIGINT);
        }
        const ProcessResult r = rec.wait(Ms(30000));
        ASSERT_TRUE(r.exited && r.exit_code == 0) << r.describe() << ": " << r.err;
        const std::vector<uint8_t> b = e2e::file_bytes(file);
        ASSERT_GE(b.size(), 4u);
        EXPECT_EQ(b[2] | b[3] << 8, c.magic) << "header " << int(b[0]) << " " << int(b[1]);
        std::vector<Page> pages;
        EXPECT_TRUE(read_pages(dir_, file, &pages));
    }
}

// A full disk ends the recording with a message and status 4, and the file holds whole pages.
TEST_F(RecordE2e, FullDiskEndsWithAMessageAndAReadableFile) {
    REQUIRE_TIFFFILE();
    // A small tmpfs of this test's own (the test runs in a private mount namespace).
    const std::string mnt = dir_.file("small");
    std::filesystem::create_directory(mnt);
    ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    e2e::ChildProcess pub;
    ASSERT_TRUE(start_publish(pub, {"--pattern", "100x60", "--type", "rgb"}));
    const std::string file = mnt + "/full.tiff";
    const ProcessResult r = record({"-o", file});
    EXPECT_TRUE(r.exited && r.exit_code == 4) << r.describe() << ": " << r.err;
    EXPECT_NE(r.err.find("the disk is full"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    std::vector<Page> pages;
    EXPECT_TRUE(read_pages(dir_, file, &pages));
    EXPECT_GT(pages.size(), 10u);
    for (const Page& p : pages) EXPECT_EQ(p.bytes.size(), 100u * 60 * 3);
    if (have_tiffinfo()) {
        EXPECT_TRUE(tiffinfo_reads(file));
    }
    EXPECT_NE(r.err.find("holds the " + std::to_string(pages.size()) + " frames"), std::string::npos) << r.err;
    EXPECT_EQ(umount(mnt.c_str()), 0) << std::strerror(errno);
}

// A pseudo-terminal for a child's stderr, read here: what the child shows on a terminal.
class Pty {
public:
    Pty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ >= 0 && (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname(master_) == nullptr)) {
            ::close(master_);
            master_ = -1;
        }
        if (master_ >= 0) slave_ = ptsname(master_);
    }
    ~Pty() {
        if (master_ >= 0) ::close(master_);
    }
    bool ok() const { return master_ >= 0; }
    // For ChildProcess::start: makes the terminal the child's stderr.
    std::function<void()> as_stderr() const {
        const std::string path = slave_;
        return [path] {
            const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
            if (fd >= 0 && fd != 2) {
                dup2(fd, 2);
                ::close(fd);
            }
        };
    }
    // Reads what the child writes until it ends (at most `timeout`), then what is left.
    ProcessResult read_until_ended(e2e::ChildProcess& child, Ms timeout, std::string* out) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        bool ended = false;
        for (;;) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                char buf[4096];
                const ssize_t n = ::read(master_, buf, sizeof buf);
                if (n > 0) {
                    out->append(buf, static_cast<size_t>(n));
                    continue;
                }
                if (ended) break;  // EIO: no writer is left and everything has been read
            } else if (ended) {
                break;
            }
            if (!ended && (!child.running() || std::chrono::steady_clock::now() > deadline)) ended = true;
        }
        return child.wait(Ms(0));
    }

private:
    int master_ = -1;
    std::string slave_;
};

// A disk slower than the replies costs frames, never the pace of the replies: they are counted and
// said at the end; on a terminal the progress line shows frames, rate, bytes, time, the pattern's
// skipped frames and those left out. Deflate at the server's pause 0 is that disk here.
TEST_F(RecordE2e, ADiskBehindCostsFramesThatAreCountedAndShown) {
    REQUIRE_TIFFFILE();
    Pty tty;
    ASSERT_TRUE(tty.ok()) << std::strerror(errno);
    e2e::ChildProcess pub;
    ASSERT_TRUE(start_publish(pub, {"--pattern", "640x480", "--fps", "50"}));
    const std::string file = dir_.file("behind.tiff");
    e2e::ChildProcess rec;
    ASSERT_TRUE(rec.start({TESKIMGNET_RECORD_BIN, "--duration", "1.2", "--compress", "deflate", "-o", file}, {},
                          tty.as_stderr()));
    std::string shown;
    const ProcessResult r = tty.read_until_ended(rec, Ms(60000), &shown);
    ASSERT_TRUE(r.exited && r.exit_code == 0) << r.describe() << ": " << shown;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(shown, m, std::regex("(\\d+) replies were not recorded: the disk could not keep up")))
        << shown;
    const long notRecorded = std::stol(m[1]);
    EXPECT_GT(notRecorded, 0);
    // The last progress line before the end.
    const std::regex line("\r(\\d+) frames, \\d+ frames/s, [0-9.]+ [MG]B, \\d+ s, \\d+ skipped by the stamp, (\\d+) "
                          "dropped \\(disk behind\\)");
    long lastFrames = -1, lastDropped = -1;
    for (auto it = std::sregex_iterator(shown.begin(), shown.end(), line); it != std::sregex_iterator(); ++it) {
        lastFrames = std::stol((*it)[1]);
        lastDropped = std::stol((*it)[2]);
    }
    ASSERT_GE(lastFrames, 0) << "no progress line with frames left out: " << shown;
    EXPECT_LE(lastDropped, notRecorded);
    std::vector<Page> pages;
    ASSERT_TRUE(read_pages(dir_, file, &pages, false));
    EXPECT_GE(static_cast<long>(pages.size()), lastFrames);
    // Pages in the order of the replies (a page sampled mid-redraw has no stamp to read).
    long lastStamp = -1;
    for (size_t i = 0; i < pages.size(); ++i) {
        if (pages[i].stamp < 0) continue;
        EXPECT_GE(pages[i].stamp, lastStamp) << "page " << i;
        lastStamp = pages[i].stamp;
    }
    EXPECT_GE(lastStamp, 0) << "no page carries the pattern's stamp";
}

// Through the hub the recorder is one client among others: a plain client is served meanwhile, the
// pages are exact, and the server lives on as the same process.
TEST_F(RecordE2e, ThroughTheHubItSharesTheServerWithOtherClients) {
    REQUIRE_TIFFFILE();
    e2e::ProducerChild producer;
    ASSERT_TRUE(producer.start(e2e::image_setup(9, 50, 40, 53)));
    const pid_t server = srv_.pid();
    e2e::HubProcess hub;
    ASSERT_TRUE(hub.start());
    const std::string file = dir_.file("hub.tiff");
    e2e::ChildProcess rec;
    const std::string hubAddress = "127.0.0.1:" + std::to_string(e2e::kHubPort);
    ASSERT_TRUE(rec.start({TESKIMGNET_RECORD_BIN, "--server", hubAddress, "-o", file}));
    ASSERT_TRUE(wait_for([&] { return file_size_or_0(file) > 50000; }, Ms(20000))) << "no pages written";
    const ProcessResult g = e2e::run_program(
        {TESKIMGNET_GRAB_BIN, "-p", std::to_string(e2e::kHubPort), "-n", "20", "-o", dir_.file("grab.raw")}, Ms(20000));
    EXPECT_TRUE(g.exited && g.exit_code == 0) << g.describe() << ": " << g.err;
    EXPECT_TRUE(rec.running()) << "the recording should still be going";
    rec.send_signal(SIGINT);
    const ProcessResult r = rec.wait(Ms(30000));
    ASSERT_TRUE(r.exited && r.exit_code == 0) << r.describe() << ": " << r.err;
    std::vector<Page> pages;
    ASSERT_TRUE(read_pages(dir_, file, &pages));
    const std::vector<U8> want =
        e2e::expected_window(producer.expected_object(), producer.plane_offsets(), 53, 2, {0, 0, 50, 40, 1, 1});
    for (size_t i = 0; i < pages.size(); ++i) EXPECT_TRUE(pages[i].bytes == want) << "page " << i;
    EXPECT_TRUE(srv_.running());
    EXPECT_EQ(srv_.pid(), server);
}

// A write that fails while a page's directory is being written, after libtiff has already linked it
// from the page before, still leaves a file that ends with the last whole page; one that fails at the
// first page's samples leaves no file at all, and says so.
TEST_F(RecordE2e, AWriteFailingInsideAPageLeavesTheWholePagesBefore) {
    REQUIRE_TIFFFILE();
    if (!testsupport::syscall_faults_supported()) GTEST_SKIP() << testsupport::kNoSyscallFaults;
    if (!have_tiffinfo()) GTEST_SKIP() << "no tiffinfo: scripts/ensure-deps.sh installs libtiff-tools";
    e2e::ProducerChild producer;
    ASSERT_TRUE(producer.start(e2e::image_setup(0, 32, 24, 32)));
    // Pages 10 to 99 have descriptions one byte longer than those before (two digits of index):
    // the write of that many bytes is the description of page 10, written after the link to it.
    const std::string tenth =
        R"({"index":10,"time_us":1234567890123456,"attached":true,"image":[32,24],"window":[0,0,32,24],"step":[1,1]})";
    struct Case {
        const char* name;
        uint64_t failingWriteBytes;
        int status;
        size_t pages;  // 0: no file kept
        const char* message;
    };
    const Case cases[] = {
        {"the tenth page's description", tenth.size() + 1, 4, 10, "holds the 10 frames recorded"},
        {"the first page's samples", 32 * 24, 4, 0, "nothing was recorded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir_.file("failing.tiff");
        std::filesystem::remove(file);
        e2e::ChildProcess rec;
        const testsupport::SyscallFault f{SYS_write, ENOSPC, 2, c.failingWriteBytes};
        ASSERT_TRUE(rec.start({TESKIMGNET_RECORD_BIN, "--frames", "50", "-o", file}, {},
                              [f] { testsupport::fail_syscalls({f}); }));
        const ProcessResult r = rec.wait(Ms(30000));
        ASSERT_TRUE(r.ended);
        EXPECT_TRUE(r.exited && r.exit_code == c.status) << r.describe() << ": " << r.err;
        EXPECT_NE(r.err.find("the disk is full"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (c.pages == 0) {
            EXPECT_FALSE(std::filesystem::exists(file));
            continue;
        }
        std::vector<Page> pages;
        ASSERT_TRUE(read_pages(dir_, file, &pages));
        EXPECT_EQ(pages.size(), c.pages);
        EXPECT_TRUE(tiffinfo_reads(file));
    }
}

// A producer that changes the image mid-recording: each page has its own size and type, exact,
// and the change is logged.
TEST_F(RecordE2e, ImageChangedMidRecordingGivesPagesOfEachSize) {
    REQUIRE_TIFFFILE();
    e2e::ProducerChild a, b;
    ASSERT_TRUE(a.start(e2e::image_setup(0, 32, 24, 32)));
    const std::string file = dir_.file("change.tiff");
    e2e::ChildProcess rec;
    ASSERT_TRUE(rec.start({TESKIMGNET_RECORD_BIN, "--until-detached", "-o", file}));
    ASSERT_TRUE(wait_for([&] { return file_size_or_0(file) > 20000; }, Ms(20000)));
    e2e::ProducerSpec second = e2e::image_setup(2, 40, 30, 41);
    second.tag = "second";
    ASSERT_TRUE(b.start(second));
    ASSERT_TRUE(wait_for([&] { return rec.err_so_far().find("changed") != std::string::npos; }, Ms(20000)));
    const uintmax_t atChange = file_size_or_0(file);
    ASSERT_TRUE(wait_for([&] { return file_size_or_0(file) > atChange + 100000; }, Ms(20000)));
    ASSERT_TRUE(b.exit());  // detached: the recording ends by itself
    const ProcessResult r = rec.wait(Ms(20000));
    ASSERT_TRUE(r.exited && r.exit_code == 0) << r.describe() << ": " << r.err;
    EXPECT_NE(r.err.find("the image changed from 32 x 24, 1 plane of 8-bit samples to 40 x 30, 3 planes of "
                         "8-bit samples"),
              std::string::npos)
        << r.err;
    std::vector<Page> pages;
    ASSERT_TRUE(read_pages(dir_, file, &pages));
    const std::vector<U8> wantA =
        e2e::expected_window(a.expected_object(), a.plane_offsets(), 32, 1, {0, 0, 32, 24, 1, 1});
    const std::vector<U8> wantB =
        e2e::expected_window(b.expected_object(), b.plane_offsets(), 41, 1, {0, 0, 40, 30, 1, 1});
    size_t ofA = 0, ofB = 0;
    for (size_t i = 0; i < pages.size(); ++i) {
        const Page& p = pages[i];
        if (p.width == 32) {
            EXPECT_EQ(ofB, 0u) << "page " << i << ": the first image after the second";
            EXPECT_TRUE(p.bytes == wantA) << "page " << i;
            ++ofA;
        } else {
            EXPECT_EQ(p.width, 40);
            EXPECT_EQ(p.samples, 3);
            EXPECT_TRUE(p.bytes == wantB) << "page " << i;
            ++ofB;
        }
    }
    EXPECT_GT(ofA, 0u);
    EXPECT_GT(ofB, 0u);
}

// Six pages of the moving pattern, a quarter of a second apart, all different: what the replay
// tests play.
::testing::AssertionResult record_six_pages(const std::string& file, std::vector<Page>* pages,
                                            const e2e::TempDir& dir) {
    e2e::ChildProcess pub;
    if (auto st = start_publish(pub, {"--pattern", "120x90", "--type", "rgb", "--fps", "20"}); !st) return st;
    const ProcessResult r = record({"--every", "0.25", "--frames", "6", "-o", file});
    if (!r.exited || r.exit_code != 0) return ::testing::AssertionFailure() << r.describe() << ": " << r.err;
    if (auto st = read_pages(dir, file, pages); !st) return st;
    std::map<std::vector<uint8_t>, size_t> distinct;
    for (const Page& p : *pages) distinct[p.bytes] = 0;
    if (pages->size() != 6 || distinct.size() != 6)
        return ::testing::AssertionFailure() << pages->size() << " pages, " << distinct.size() << " of them different";
    return ::testing::AssertionSuccess();
}

// True when every byte of `got` is that byte of `from` or of `to`: a frame sampled while one page
// was being copied over the other.
bool torn_between(const std::vector<uint8_t>& got, const std::vector<uint8_t>& from, const std::vector<uint8_t>& to) {
    if (got.size() != from.size() || got.size() != to.size()) return false;
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != from[i] && got[i] != to[i]) return false;
    return true;
}

// A recording replayed is served pixel-exact, page after page, at the recorded pace or at the rate
// given: a second recording of the replay holds only pages of the first, in their order, as far
// apart in time as the first recording's or the rate's interval.
TEST_F(RecordE2e, ReplayServesTheRecordingExactlyAtItsPaceOrTheRateGiven) {
    REQUIRE_TIFFFILE();
    const std::string first = dir_.file("first.tiff");
    std::vector<Page> orig;
    ASSERT_TRUE(record_six_pages(first, &orig, dir_));
    std::map<std::vector<uint8_t>, size_t> byContent;
    for (size_t i = 0; i < orig.size(); ++i) byContent[orig[i].bytes] = i;

    struct Case {
        const char* name;
        std::vector<std::string> rate;
        double interval;  // 0: the recorded one
        const char* seconds;
        size_t compared;
    };
    const Case cases[] = {
        {"recorded", {}, 0, "3.5", 6},
        // Far enough from the recorded quarter of a second to tell them apart even emulated.
        {"1.25 pages a second", {"--rate", "1.25"}, 0.8, "5.5", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--replay", first, "--loop"};
        args.insert(args.end(), c.rate.begin(), c.rate.end());
        e2e::ChildProcess replay;
        ASSERT_TRUE(start_publish(replay, args));
        const std::string second = dir_.file("second.tiff");
        // A frame each 10 ms: enough to see each page's first showing within that.
        const ProcessResult r = record({"--duration", c.seconds, "--every", "0.01", "-o", second});
        ASSERT_TRUE(r.exited && r.exit_code == 0) << r.describe() << ": " << r.err;
        std::vector<Page> again;
        ASSERT_TRUE(read_pages(dir_, second, &again));
        // Where each page of the first recording first shows, for each pass through it.
        std::vector<std::pair<size_t, int64_t>> shown;  // (page of the first, capture time)
        for (const Page& p : again) {
            const auto it = byContent.find(p.bytes);
            if (it == byContent.end()) {
                // Sampled while publish copied the next page in: each sample the shown page's or the
                // next one's, nothing else.
                ASSERT_FALSE(shown.empty()) << "the first page served is no page of the recording";
                const size_t at = shown.back().first;
                EXPECT_TRUE(torn_between(p.bytes, orig[at].bytes, orig[(at + 1) % orig.size()].bytes))
                    << "a page served in the replay is no page of the recording, nor one becoming the next";
                continue;
            }
            if (shown.empty() || shown.back().first != it->second) shown.emplace_back(it->second, p.time_us);
        }
        // In their order, round after round.
        for (size_t i = 1; i < shown.size(); ++i)
            EXPECT_EQ(shown[i].first, (shown[i - 1].first + 1) % orig.size()) << "change " << i;
        // From one page to the next as long as asked, give or take what a loaded machine adds.
        size_t compared = 0;
        for (size_t i = 2; i < shown.size(); ++i) {
            const size_t page = shown[i].first;
            if (c.interval == 0 && page == 0) continue;  // the wrap: no recorded interval
            const double want = c.interval > 0 ? c.interval
                                               : static_cast<double>(orig[page].time_us - orig[page - 1].time_us) / 1e6;
            const double got = static_cast<double>(shown[i].second - shown[i - 1].second) / 1e6;
            // Emulated, the replay and both recordings run many times slower.
            EXPECT_NEAR(got, want, TESKIMGNET_TEST_EMULATED ? 0.3 : 0.12) << "page " << page;
            ++compared;
        }
        EXPECT_GE(compared, c.compared);
    }
}

// Without --loop the replay ends after its last page, which stays up as long as the one before it
// (not at all at the fastest rate): the image is withdrawn and publish exits 0.
TEST_F(RecordE2e, ReplayWithoutLoopEndsAfterTheLastPageAndWithdrawsTheImage) {
    REQUIRE_TIFFFILE();
    const std::string first = dir_.file("first.tiff");
    std::vector<Page> orig;
    ASSERT_TRUE(record_six_pages(first, &orig, dir_));
    const double recorded = static_cast<double>(orig.back().time_us - orig.front().time_us) / 1e6;
    struct Case {
        const char* name;
        std::vector<std::string> rate;
        double atLeast, below;  // seconds from "published" to the exit
    };
    const Case cases[] = {
        // Six pages, each up for its interval: the recording's length and one interval more (a
        // fifth of it), of which half is left for the time "published" took to be seen.
        {"recorded", {}, recorded * 1.1, 60},
        // As fast as the file reads: six small pages take no time the recording took.
        {"max", {"--rate", "max"}, 0, recorded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--replay", first};
        args.insert(args.end(), c.rate.begin(), c.rate.end());
        e2e::ChildProcess replay;
        ASSERT_TRUE(start_publish(replay, args));
        const auto t0 = std::chrono::steady_clock::now();
        const ProcessResult r = replay.wait(Ms(60000));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ASSERT_TRUE(r.exited && r.exit_code == 0) << r.describe() << ": " << r.err;
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, c.below);
        teskimgnet::ClientConnection conn;
        ASSERT_TRUE(conn.connect("127.0.0.1", e2e::kPort).ok());
        teskimgnet::ClientLayout now;
        ASSERT_TRUE(conn.probe(&now).ok());
        EXPECT_FALSE(now.attached) << "the replay's image is still served";
    }
}

// TIFF files of another make play when their samples fit a type (tiles, separate planes); others
// are refused, naming what they hold.
TEST_F(RecordE2e, ReplayTakesForeignFilesThatFitAndRefusesOthers) {
    REQUIRE_TIFFFILE();
    struct Case {
        const char* kind;
        const char* refusal;  // empty: plays
        ImgNetRequest window;
    };
    const Case cases[] = {
        {"tiled16", "", {0, 0, 41, 30, 1, 1}},
        {"separate-rgb", "", {0, 0, 41, 30, 1, 1}},
        {"float32", "1 sample of 32-bit floating-point, grey", {}},
        {"rgb16", "3 samples of 16-bit unsigned integer, RGB", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string tiff = dir_.file(std::string(c.kind) + ".tiff"), raw = dir_.file(std::string(c.kind) + ".raw");
        const ProcessResult w = e2e::run_host_program({kPython, TESKIMGNET_TIFF_PAGES_PY, "write", c.kind, tiff, raw});
        ASSERT_TRUE(w.exited && w.exit_code == 0) << w.err;
        if (*c.refusal != '\0') {
            const ProcessResult r = e2e::run_program({TESKIMGNET_PUBLISH_BIN, "--replay", tiff});
            EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
            EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("no image type takes it"), std::string::npos) << r.err;
            continue;
        }
        e2e::ChildProcess pub;
        ASSERT_TRUE(start_publish(pub, {"--replay", tiff, "--loop"}));
        e2e::Reply reply;
        ASSERT_TRUE(e2e::fetch_once(c.window, &reply));
        EXPECT_TRUE(reply.payload == e2e::file_bytes(raw));
    }
}

}  // namespace

#endif  // TESKIMGNET_RECORD_BIN
