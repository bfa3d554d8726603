// What the producer helper's three parts share: the shared image (shared_image.cpp), the
// announcement keeper (keeper.cpp) and the /proc scanning (holders.cpp). Not installed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "producer.h"

namespace teskimgnet {

namespace producer_detail {

std::string errno_text(const char* what, const std::string& subject, int e);
void set_err(std::string* err, std::string text);
std::string name_lost_text(const std::string& name);
// The device and inode of the object that carries `name` now; false (and *err the errno) when none.
bool object_identity(const std::string& name, struct stat* st, int* err = nullptr);
// The same without opening it: a stat of its file in /dev/shm, which no lease or permission can delay
// or refuse. False when the name names no regular file.
bool name_identity(const std::string& name, struct stat* st);

// How long an announcement waits for room in a full FIFO before it gives up for now (the keeper and
// keep_announced() try again later).
inline constexpr int kFifoFullWaitMs = 3000;

}  // namespace producer_detail

// The announcement and what is known about the server that read it. It lives on the heap, so that a
// keeper thread working on it is not disturbed when the SharedImage moves.
struct SharedImage::Watch {
    std::mutex m;
    std::string fifoPath;
    std::string name;
    dev_t objDev = 0;
    ino_t objIno = 0;
    std::array<U8, kTeskImgNetCtlSize> rec{};
    bool announced = false;
    bool lost = false;
    AnnounceState last = AnnounceState::NotAnnounced;
    std::function<void(const std::string&)> waitNote;

    // The write end of the FIFO the record went into, held while the image is announced: the server
    // believes a record only from a process that holds the FIFO open for writing, and the keeper
    // watches it to see the reader go.
    int fifo = -1;
    dev_t fifoDev = 0;
    ino_t fifoIno = 0;
    bool readerGone = false;  // seen without a reader since the record was written
    bool full = false;        // the last write found the FIFO full for the whole wait

    std::thread keeper;
    int wake[2] = {-1, -1};  // written to stop the keeper
    int intervalMs = 200;

    ~Watch();
    void close_fifo();
    // Opens the FIFO anew and writes the record, waiting a bounded time on a full FIFO; on success the
    // new write end is the one watched.
    AnnounceState write_fresh(std::string* err);
    AnnounceState keep(std::string* err);
    AnnounceState check(std::string* err);
    bool keeper_running() const { return keeper.joinable(); }
    int start_keeper(int interval, std::string* err);
    void run_keeper();
    void close_wake();
    void stop_keeper();
};

}  // namespace teskimgnet
