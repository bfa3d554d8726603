// Fixtures for the connection loop and the producer link: a socketpair standing in for the client, a
// non-blocking pipe standing in for the control FIFO, and shared-memory objects owned by this process
// acting as the producer.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/le32.h"
#include "core/record.h"
#include "teskimgnetsrv/fifo_poll.h"
#include "teskimgnetsrv/imgsrv.h"
#include "core/wire.h"

namespace looptest {

// A POSIX shared-memory object held open by this process, unlinked when the test ends.
class ShmObject {
public:
    ShmObject(const std::string& tag, off_t size) : name_("/tsk-unit-" + tag + "-" + std::to_string(getpid())) {
        shm_unlink(name_.c_str());
        fd_ = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        EXPECT_GE(fd_, 0) << name_;
        EXPECT_EQ(ftruncate(fd_, size), 0);
    }
    ~ShmObject() {
        close_fd();
        shm_unlink(name_.c_str());
    }
    void close_fd() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    off_t size() const {
        struct stat st {};
        const std::string path = "/dev/shm" + name_;
        return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
    }
    // The size of the object behind the descriptor, whether or not it still has its name.
    off_t fd_size() const {
        struct stat st {};
        return fstat(fd_, &st) == 0 ? st.st_size : -1;
    }
    bool exists() const { return size() >= 0; }
    // Removes the name now, for objects reached only through fd(): a process that dies before the
    // destructor runs (a death test's child) then leaves nothing in /dev/shm.
    void unlink_name() const { shm_unlink(name_.c_str()); }
    // Writes bytes at an offset of the object.
    void write_at(off_t off, const std::vector<U8>& bytes) const {
        ASSERT_EQ(pwrite(fd_, bytes.data(), bytes.size(), off), static_cast<ssize_t>(bytes.size()));
    }
    const std::string& name() const { return name_; }
    int fd() const { return fd_; }

private:
    std::string name_;
    int fd_ = -1;
};

// How many mappings of the object this process holds (as listed in /proc/self/maps).
inline int mappings_of(const ShmObject& obj) {
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.find("/dev/shm" + obj.name()) != std::string::npos) ++n;
    return n;
}

// The 292-byte record announcing obj as an image of this process.
inline std::array<U8, kTeskImgNetCtlSize> record_for(const ShmObject& obj, U32 type, I32 dx, I32 dy, I32 pitch) {
    TeskImgNetCtl c{};
    c.pid = getpid();
    std::strncpy(c.shmId, obj.name().c_str(), sizeof c.shmId - 1);
    c.shmFd = obj.fd();
    c.img = image{nullptr, type, dx, dy, pitch, nullptr, nullptr};
    std::array<U8, kTeskImgNetCtlSize> raw{};
    ctl_encode(c, raw);
    return raw;
}

// The server's state and a FIFO of its own as its control FIFO: a named one in a file system, as the
// server's is (the sender check knows a file by its mount's device, which an unnamed pipe lacks).
class CfgFixture : public testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/tsk-unit-fifo-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        fifoDir_ = dir;
        const std::string path = fifoDir_ + "/ctl";
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        fifoRead_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        fifoWrite_ = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        unlink(path.c_str());
        rmdir(dir);
        ASSERT_GE(fifoRead_, 0);
        ASSERT_GE(fifoWrite_, 0);
        std::memset(&cfg_, 0, sizeof cfg_);
        cfg_.port = kImgNetPort;
        cfg_.fdCtl = fifoRead_;
        ctl_reset(&cfg_.ctl);
        cfg_.rest_ms = 0;
    }
    void TearDown() override {
        // Release a mapping the test left attached.
        if (cfg_.ctl.pid >= 0 && cfg_.ctl.img.st != nullptr) {
            I32 bpp = 0, ch = 0;
            if (check_image_type(static_cast<I32>(cfg_.ctl.img.type), &bpp, &ch) >= 0)
                munmap(cfg_.ctl.img.st, img_byte_size64(bpp, ch, cfg_.ctl.img.dy, cfg_.ctl.img.pitch));
        }
        close(fifoRead_);
        close(fifoWrite_);
    }
    void post(const void* data, size_t n) { ASSERT_EQ(write(fifoWrite_, data, n), static_cast<ssize_t>(n)); }
    void post(const std::array<U8, kTeskImgNetCtlSize>& rec) { post(rec.data(), rec.size()); }

    ImgNetSrvCfg cfg_{};
    std::string fifoDir_;
    int fifoRead_ = -1;
    int fifoWrite_ = -1;
};

struct Reply {
    ImgNetReplyHeader hdr;
    std::vector<U8> payload;
};

inline std::vector<U8> request_bytes(const ImgNetRequest& r) {
    std::vector<U8> v(kImgNetRequestSize);
    wire_encode_request(r, std::span<U8, kImgNetRequestSize>(v.data(), kImgNetRequestSize));
    return v;
}

// Splits what the server sent into replies.
inline std::vector<Reply> parse_replies(const std::vector<U8>& in) {
    std::vector<Reply> out;
    size_t at = 0;
    while (in.size() - at >= kImgNetReplyHeaderSize) {
        Reply r{};
        wire_decode_header(std::span<const U8, kImgNetReplyHeaderSize>(in.data() + at, kImgNetReplyHeaderSize), &r.hdr);
        EXPECT_GE(r.hdr.bytes, static_cast<I32>(kImgNetReplyHeaderSize));
        if (r.hdr.bytes < static_cast<I32>(kImgNetReplyHeaderSize) || in.size() - at < static_cast<size_t>(r.hdr.bytes))
            break;
        r.payload.assign(in.begin() + at + kImgNetReplyHeaderSize, in.begin() + at + r.hdr.bytes);
        out.push_back(std::move(r));
        at += r.hdr.bytes;
    }
    EXPECT_EQ(at, in.size()) << "trailing bytes after the last whole reply";
    return out;
}

// A connection: the client's bytes are queued up front and its write side shut, so the loop runs
// in the test's own thread and ends when the requests run out.
class LoopFixture : public CfgFixture {
protected:
    void SetUp() override {
        CfgFixture::SetUp();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        server_ = sv[0];
        client_ = sv[1];
    }
    void TearDown() override {
        if (server_ >= 0) close(server_);
        if (client_ >= 0) close(client_);
        CfgFixture::TearDown();
    }
    void queue(const std::vector<U8>& bytes) {
        ASSERT_EQ(send(client_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    void queue(const ImgNetRequest& r) { queue(request_bytes(r)); }
    // Runs one connection over the queued requests; the replies land in replies_. The client side is
    // read while the loop runs, so replies larger than the socket buffers go through.
    int serve() {
        shutdown(client_, SHUT_WR);
        std::vector<U8> got;
        std::thread reader([&] {
            U8 chunk[65536];
            for (;;) {
                const ssize_t n = recv(client_, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                got.insert(got.end(), chunk, chunk + n);
            }
        });
        const int rc = run_loop();
        shutdown(server_, SHUT_WR);  // the reader's end of input
        reader.join();
        replies_ = parse_replies(got);
        return rc;
    }
    // The connection loop itself, run by serve() while the replies are read.
    virtual int run_loop() { return imgsrv_teskimgnetclient(server_, &cfg_); }
    // A fresh client connection for the next serve().
    void reconnect() {
        close(server_);
        close(client_);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        server_ = sv[0];
        client_ = sv[1];
    }

    int server_ = -1;
    int client_ = -1;
    std::vector<Reply> replies_;
};

}  // namespace looptest
