// The producer helper: create a POSIX shared-memory image, size and map it by the very byte-size and
// plane rules the server uses, announce it with one 292-byte record into the control FIFO, keep it
// announced across server restarts, and withdraw it again.
//
//   SharedImage img;
//   std::string err;
//   if (img.create("/myimage", 0, 640, 480, 640, &err) != 0) ...;
//   memset(img.plane(0), 128, 640 * 480);
//   if (img.announce(&err) != 0) ...;
//   for (;;) {
//       ... draw into img.plane(0) ...
//       img.keep_announced(&err);  // or img.start_keeper() once, instead
//   }
//   img.withdraw();  // or let the destructor do it
//
// Names. A name is one producer's at a time: create() refuses a name that another live process holds
// open (unless asked to replace it), and never resizes an object that exists already: a name nobody
// holds any more, or one being replaced, is removed and a fresh object created under it, so whoever
// still maps the old object keeps it whole.
//
// A full FIFO. The server reads records only while a client is connected, one per request (the hub
// keeps one connected). On a full FIFO a write waits up to 3 s for room, telling the note given to
// on_fifo_full() why it waits; if the FIFO is still full, announce() fails with a message that says
// so, and the record stays pending: keep_announced() or a keeper started afterwards writes it once
// there is room.
//
// Keep the FIFO open. The server believes a record whose producer holds the FIFO open for writing
// whatever the FIFO's mode; announce() keeps its write end until the image is withdrawn. (A producer
// that writes and closes is believed only when the FIFO's mode leaves its user as a possible writer:
// see "The producer's side" in docs/protocol.md.)
//
// Server restarts. The server reads records only while it runs; a restarted server knows nothing of
// images announced before. After announce() the helper keeps the FIFO's write end open and watches
// it: when the reader has gone (the server ended) and a reader is back, or when the path names a new
// FIFO (a restarted server, or one that took a dead one's FIFO over, makes a new one), the record is
// written again. keep_announced()
// makes that check once, without waiting; start_keeper() runs it on a thread of its own.
//
// Not thread-safe, except that a running keeper and keep_announced() may overlap.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/record.h"
#include "core/image.h"

namespace teskimgnet {

// What keep_announced() found and did.
enum class AnnounceState {
    Kept,            // the server that reads the FIFO now has the record; nothing was written
    AnnouncedAgain,  // a new server (a new FIFO, a new reader of the old one) got the record again
    NoServer,        // nothing reads the FIFO now; the record is written again once a server does
    Failed,          // the record could not be written now (see *err); tried again at the next call
    NameLost,        // the name names another object now (another producer replaced this one):
                     // the image is no longer announced
    NotAnnounced,    // announce() has not succeeded yet, or close_descriptor()/withdraw() ended it
};

// A short word for a state: "kept", "announced-again", "no-server", "failed", "name-lost",
// "not-announced".
const char* announce_state_name(AnnounceState s);

// How create() treats a name under which an object exists already.
enum class ExistingName {
    Refuse,   // fail when another live process holds the object open; take a name nobody holds
    Replace,  // take the name in any case: the holder keeps its object, which loses its name
};

// The processes, this one included, that hold the object named `name` open through a descriptor
// (the same device and inode, found under /proc/PID/fd), sorted. Processes whose descriptors may not
// be looked at are passed over. 0 with *pids set (empty when nobody holds it); -1 with *err when the
// name cannot be opened (ENOENT included).
int shm_name_holders(const std::string& name, std::vector<pid_t>* pids, std::string* err);

class SharedImage {
public:
    SharedImage();
    ~SharedImage();
    SharedImage(const SharedImage&) = delete;
    SharedImage& operator=(const SharedImage&) = delete;
    // A running keeper goes along with the image.
    SharedImage(SharedImage&& other) noexcept;
    SharedImage& operator=(SharedImage&& other) noexcept;

    // True when `name` can be announced: "/" followed by 1 to 254 characters, none of them "/" or a
    // zero byte, so that it fits the record's 256-byte field with its terminator. Else false with *err.
    static bool name_valid(const std::string& name, std::string* err);

    // Creates the object `name` ("/NAME", one leading slash and no other) afresh (O_EXCL), sets it to
    // the byte size of the type and dimensions and maps it shared. An object that exists under the
    // name already is never opened for writing nor resized: when another live process holds it open
    // and `existing` is Refuse, create fails ("... is in use by process PID (COMM)"); otherwise the
    // name is removed and a fresh object made under it. 0 on success; -1 with *err on failure, which
    // leaves no object of this call behind.
    int create(const std::string& name, U32 type, I32 dx, I32 dy, I32 pitch, std::string* err,
               ExistingName existing = ExistingName::Refuse);

    // Writes the control record (this process's pid, the name, the descriptor, the image) with one
    // write into the FIFO at fifoPath, opened without blocking, and keeps the FIFO open to notice a
    // new server later. 0; -1 with *err (no server running when the FIFO is missing or nobody reads
    // it; the name no longer names this image, since the server would resize whatever it names now).
    // Never raises SIGPIPE.
    int announce(std::string* err, const char* fifoPath = kTeskImgNetCtlPath);

    // Called (from the thread that writes) when a write finds the FIFO full and begins to wait, with
    // a line that says why: "the control FIFO PATH is full: waiting up to 3 s for the server to read
    // it (it reads records only while a client is connected)". Optional.
    void on_fifo_full(std::function<void(const std::string&)> note);

    // Checks once, without waiting, whether the record needs writing again, and writes it if so (see
    // the top of this file). Costs two stats (the FIFO's path, the name's object) and a poll; call it
    // from a frame loop or a timer, a few times a second. A server that ends and is replaced between
    // two calls is noticed through the FIFO's path, which then names a new FIFO.
    AnnounceState keep_announced(std::string* err = nullptr);

    // Runs keep_announced() on a thread of its own every interval_ms (and at once when the server
    // goes), until stop_keeper(), withdraw() or close_descriptor(). The thread blocks every signal.
    // 0; -1 with *err when nothing was announced yet or the thread cannot start.
    int start_keeper(std::string* err, int interval_ms = 200);
    void stop_keeper();
    bool keeper_running() const;
    // The state the keeper (or the last keep_announced()) found last.
    AnnounceState last_state() const;

    // Withdraws the image the way the server notices: stops the keeper, closes the descriptor,
    // removes the name (only while it still names this image's object) and unmaps. Safe to call twice.
    void withdraw();
    // The two halves of withdraw, for producers that keep one of them. close_descriptor also stops
    // announcing.
    void close_descriptor();
    void remove_name();

    bool valid() const { return base_ != nullptr; }
    // Start of plane i (0..2) in this process, or null for a plane the type lacks.
    U8* plane(int i) const;
    const img_layout_t& layout() const { return layout_; }
    // The descriptor as announced, with this process's plane addresses.
    image descriptor() const;
    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    // True while the name still names this image's object.
    bool holds_name() const;

private:
    struct Watch;

    std::string name_;
    int fd_ = -1;
    bool named_ = false;
    dev_t dev_ = 0;  // the object's identity, to tell it from another object under the same name
    ino_t ino_ = 0;
    U8* base_ = nullptr;
    img_layout_t layout_{};
    U32 type_ = 0;
    I32 dx_ = 0, dy_ = 0, pitch_ = 0;
    std::unique_ptr<Watch> watch_;
};

}  // namespace teskimgnet
