// The core's inner records, shared by core.cpp (loop, devices, HubFrames), upstream.cpp (the device
// side) and native.cpp (the native front). Everything here but what Device::mutex guards belongs to
// the loop's thread.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "answer.h"
#include "budget.h"
#include "core.h"
#include "lograte.h"

using HubClock = std::chrono::steady_clock;

// What an epoll event belongs to.
struct HubPoll {
    enum Kind { Wake, Signal, Listener, Upstream, Client } kind;
    void* obj;
};

struct HubDev;
struct HubWorker;

// One native client connection; belongs to one worker thread.
struct HubClient {
    HubPoll poll{HubPoll::Client, this};
    HubWorker* w = nullptr;
    std::shared_ptr<HubDev> dev;
    uint64_t epoch = 0;                  // the device's failEpoch when the client came
    int fd = -1;
    std::string peer;
    U8 in[kImgNetRequestSize * 16];
    size_t inLen = 0;
    std::deque<ImgNetRequest> requests;  // received, not yet answered
    bool waiting = false;                // on its worker's list for the device's next frame
    HubReplyPtr out;                     // reply being sent
    size_t outOff = 0;
    uint64_t lastSeq = 0;                // frame of the last reply
    HubReplyBuffer buf;
    std::string addr;                    // the peer's address, as counted against --max-per-address
    HubClock::time_point lastSend{};     // the last byte of out the socket took
    long replies = 0;
    bool wantOut = false;                // EPOLLOUT registered
    bool readOff = false;                // EPOLLIN taken away: too many requests queued, or the end seen
    bool eof = false;                    // the client sent all it will
    bool dead = false;
};

// What a worker keeps per device: its clients, those waiting for a frame, and the views cut from the
// newest frame (shared by every client of the worker asking the same).
struct HubWorkerDev {
    std::shared_ptr<HubDev> dev;  // kept while the worker has the entry
    std::vector<HubClient*> clients;
    std::vector<HubClient*> waiting;
    uint64_t epochSeen = 0;
    uint64_t seqSeen = 0;
    uint64_t cutsSeq = 0;
    std::map<std::array<I32, 6>, HubReplyPtr> cuts;
};

// A thread of the native front with its own epoll: clients are spread over the workers, so that
// cutting and sending for many clients runs beside the upstream, never in its way.
struct HubWorker {
    HubCore::Impl* m = nullptr;
    int ep = -1;
    int wakeFd = -1;
    HubPoll wakePoll{HubPoll::Wake, nullptr};
    std::thread th;
    std::mutex inbox;  // guards incoming
    struct Incoming {
        int fd;
        std::string peer;
        std::string addr;
        std::shared_ptr<HubDev> dev;
        uint64_t epoch;
    };
    std::vector<Incoming> incoming;
    std::map<int, std::unique_ptr<HubClient>> clients;
    std::map<HubDev*, HubWorkerDev> devs;
    std::vector<std::unique_ptr<HubClient>> graveyard;
    HubClock::time_point lastSendCheck{};
};

// A request the upstream sent and whose reply it still awaits.
struct HubInFlight {
    ImgNetRequest req;
    bool probe;
    uint64_t gen;  // the shape generation it was planned under
    int tile;      // index into the cycle's tiles
};

enum class HubUpState { Idle, Backoff, Resolving, Connecting, Up, Draining };

// A name being looked up on a thread of its own (getaddrinfo blocks, for as long as the DNS takes):
// the loop polls it and gives up waiting after a time-out, the thread finishes when it finishes.
struct HubLookup {
    std::mutex m;
    bool done = false;  // guarded by m, as are the two below
    int rc = 0;         // getaddrinfo's
    std::vector<std::pair<sockaddr_storage, socklen_t>> addrs;
};

struct HubUpstream {
    HubPoll poll{HubPoll::Upstream, nullptr};
    int fd = -1;
    HubUpState state = HubUpState::Idle;
    HubClock::time_point deadline{};       // connect time-out, back-off end
    HubClock::time_point lastProgress{};   // last byte read (or the send of the first awaited request)
    HubClock::time_point lastProbe{};
    HubClock::time_point idleSince{};      // nobody watches since
    HubClock::time_point nextCycle{};      // a capped device's next fetch cycle begins no sooner
    std::shared_ptr<HubLookup> lookup;     // the server's name being resolved (kept past a time-out)
    bool confirmed = false;                // the server has answered on this connection
    bool stalled = false;                  // no reply came within the time-out: away, connection kept
    bool wantOut = false;
    std::deque<HubInFlight> inflight;
    U8 outq[kImgNetRequestSize * 8];       // requests not yet written
    size_t outLen = 0;
    // The shape the plan follows; known false: probe until it is.
    HubShape shape;
    bool known = false;
    uint64_t gen = 1;
    std::vector<ImgNetRequest> tiles;      // one fetch cycle
    size_t nextTile = 0;
    // The reply being read.
    U8 hdr[kImgNetReplyHeaderSize];
    size_t hdrGot = 0;
    ImgNetReplyHeader rh{};
    U8* dst = nullptr;                     // where the payload goes; null: into scratch
    size_t need = 0, got = 0;
    std::vector<U8> scratch;
    // The frame being put together.
    std::shared_ptr<std::vector<U8>> frame;
    uint64_t frameGen = 0;
    size_t tilesIn = 0;
    std::string reason = "idle";
    HubClock::time_point upSince{};
    uint64_t replies = 0, frames = 0;      // on the current connection
};

struct HubDev : std::enable_shared_from_this<HubDev> {
    HubDevice cfg;
    std::string server;  // HOST:PORT text
    HubPoll lpoll{HubPoll::Listener, this};
    int listenFd = -1;
    HubUpstream up;
    std::atomic<int> watchers{0};
    std::atomic<int> natives{0};          // native clients connected
    std::atomic<uint64_t> failEpoch{0};   // stepped when every native client is to be closed
    std::atomic<bool> serving{false};     // upstream up (or letting go with replies outstanding)
    std::atomic<uint64_t> connSeq{0};     // frames after this one came on the current connection
    std::atomic<bool> removed{false};     // by SIGHUP: goes once its upstream is idle
    std::atomic<uint64_t> attempts{0};    // connects begun
    std::atomic<uint64_t> connections{0}; // connects made
    bool saidAway = false;                // the notice of this outage is out (loop thread only)
    HubRepeat failLog;                    // its failures as logged (loop thread only)
    std::deque<HubClock::time_point> times;  // publication times of the last two seconds
    uint64_t nextSeq = 0;                    // sequence number of the last frame published

    // Guarded by mutex: read by the fronts' threads.
    mutable std::mutex mutex;
    std::deque<HubFramePtr> frames;  // newest last, those of the last kHubFramesHeld
    std::deque<HubCharge> kept;      // the budget's share of each frame but the newest
    HubClock::time_point holdUntil{};  // frames before the newest are kept until then (hold_frames)
    bool upNow = false;
    std::string reasonNow = "idle";
    double fps = 0;
};

int hub_listen(const HubEndpoint& ep, std::string* err);

struct HubCore::Impl {
    HubCoreConfig cfg;
    int ep = -1;
    int wakeFd = -1;
    int sigFd = -1;
    HubPoll wakePoll{HubPoll::Wake, nullptr};
    HubPoll sigPoll{HubPoll::Signal, nullptr};
    std::atomic<bool> stopping{false};

    mutable std::mutex devMutex;  // guards the list; the loop alone changes it
    std::vector<std::shared_ptr<HubDev>> devs;
    std::vector<std::unique_ptr<HubWorker>> workers;
    size_t nextWorker = 0;

    std::recursive_mutex lisMutex;
    std::map<uint64_t, Listener> listeners;
    uint64_t nextListener = 1;

    // Loop helpers (core.cpp).
    void arm(int fd, HubPoll* p, bool in, bool out);
    void disarm(int fd);
    void wake();
    bool add_device(const HubDevice& d, std::string* err);
    void remove_device(HubDev* d);
    void reload();
    void publish(HubDev* d, HubFramePtr f);
    int interest(const HubDev* d) const;
    void set_state(HubDev* d);

    // Upstream (upstream.cpp).
    void up_tick(HubDev* d, HubClock::time_point now);
    void up_event(HubDev* d, uint32_t events);
    void up_fail(HubDev* d, const char* reason);

    // Native front (native.cpp): accept on the loop's thread, the rest on the workers'.
    void nat_start_workers();
    void nat_stop_workers();
    void nat_accept(HubDev* d);
    void nat_wake_all();                          // a frame was published, or clients are to go
    void nat_close_all(HubDev* d, const char* why);
};
