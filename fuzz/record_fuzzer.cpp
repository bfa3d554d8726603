// Arbitrary control records, whole and short, written into the real control FIFO (the server's own
// create_fifo_teskimgnetctl, in a private /var/lock) and taken out by ctl_update_by_fifo, against
// real shared-memory objects of this process (in a private /dev/shm, so that made-up names reach
// nothing else). The harness plays the producer: it may also resize an object or replace it by a new
// one under the same name between records.
//
// Input: a sequence of operations, each an opcode byte and its operands (see run_op). After each
// write the FIFO is polled once, as the connection loop does before each request; at the end it is
// drained and the live image detached.
//
// A mirror of the FIFO's bytes tells what each poll takes; every result and the live record after it
// are checked against the documented behaviour, the object's size included, and an attached image is
// checked to be a mapping of the named object of exactly the documented size and plane layout. No
// mapping of an object may outlive its replacement or the detach.
#include <sys/mman.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "core/record.h"
#include "teskimgnetsrv/fifo_poll.h"
#include "teskimgnetsrv/fifo_lock.h"
#include "teskimgnetsrv/attachment.h"
#include "teskimgnetsrv/liveness.h"
#include "core/image.h"

namespace {

constexpr int kObjects = 3;
constexpr int kMaxOps = 32;

int gFifoRead = -1;   // the server's end, as create_fifo_teskimgnetctl opened it
int gFifoWrite = -1;  // the producers' end
std::string gPrefix;  // of every object name of this process

struct Object {
    std::string name;
    int fd = -1;
};
std::array<Object, kObjects> gObj;

off_t object_size(int k) {
    struct stat st {};
    FUZZ_CHECK(fstat(gObj[k].fd, &st) == 0, "fstat: %s", std::strerror(errno));
    return st.st_size;
}

void create_object(int k, off_t size) {
    gObj[k].fd = shm_open(gObj[k].name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    FUZZ_CHECK(gObj[k].fd >= 0, "creating %s: %s", gObj[k].name.c_str(), std::strerror(errno));
    FUZZ_CHECK(ftruncate(gObj[k].fd, size) == 0, "ftruncate: %s", std::strerror(errno));
}

void remove_object(int k) {
    close(gObj[k].fd);
    gObj[k].fd = -1;
    shm_unlink(gObj[k].name.c_str());
}

// The object a name opens: shm_open ignores leading slashes. -1 for a name of none of ours.
int object_named(const char* name) {
    while (*name == '/') ++name;
    for (int k = 0; k < kObjects; ++k)
        if (std::strcmp(name, gObj[k].name.c_str() + 1) == 0) return k;
    return -1;
}

// Mappings of our objects in this process, live or of a name since replaced.
int our_mappings() {
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.find("/dev/shm" + gPrefix) != std::string::npos) ++n;
    return n;
}

bool same_record(const TeskImgNetCtl& a, const TeskImgNetCtl& b) {
    return a.pid == b.pid && std::memcmp(a.shmId, b.shmId, kShmIdSize) == 0 && a.shmFd == b.shmFd &&
           a.img.st == b.img.st && a.img.type == b.img.type && a.img.dx == b.img.dx && a.img.dy == b.img.dy &&
           a.img.pitch == b.img.pitch && a.img.ccmp1 == b.img.ccmp1 && a.img.ccmp2 == b.img.ccmp2;
}

// The documented size of a record's object, or -1 where its dimensions are refused: dy and pitch
// above 0, 0 <= dx <= pitch, min(class, 3) * (dy * pitch * bpp / 8) within a signed 32-bit int.
int64_t documented_bytes(const TeskImgNetCtl& r, I32 bpp, I32 ch) {
    // Width 0 too: an image whose every window is empty is never attached.
    if (r.img.dy <= 0 || r.img.pitch <= 0 || r.img.dx <= 0 || r.img.dx > r.img.pitch) return -1;
    const __int128 bits = static_cast<__int128>(r.img.dy) * r.img.pitch * bpp;
    const __int128 bytes = (ch < 3 ? ch : 3) * (bits / 8);
    return bytes > INT32_MAX ? -1 : static_cast<int64_t>(bytes);
}

// The documented plane rule: offsets of the second and third plane in bytes, -1 where none.
std::array<int64_t, 2> documented_planes(const TeskImgNetCtl& r, I32 bpp, I32 ch) {
    const int64_t b = bpp / 8, pitch = r.img.pitch, dy = r.img.dy;
    int64_t p = 0;
    switch (ch) {
        case 1: return {-1, -1};
        case 2:
        case 3: p = pitch * dy - 1; break;
        case 4: p = (pitch - 1) / 2 + pitch * (dy - 1); break;
        default: p = (pitch - 1) / 2 + (pitch * (dy - 1)) / 2; break;
    }
    return {b * p, ch == 2 ? -1 : 2 * b * p};
}

class Run {
public:
    // One poll, as the loop makes it before a request, checked against the mirror of the FIFO.
    void poll() {
        const TeskImgNetCtl before = ctl_;
        const int rc = ctl_update_by_fifo(&gFifoRead, &ctl_);
        const size_t n = fifo_.size() < kTeskImgNetCtlSize ? fifo_.size() : kTeskImgNetCtlSize;
        std::array<U8, kTeskImgNetCtlSize> raw{};
        for (size_t i = 0; i < n; ++i) raw[i] = fifo_[i];
        fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<long>(n));
        if (n == 0) return expect_unchanged(rc, 0, before, "empty FIFO");
        if (n < kTeskImgNetCtlSize) return expect_unchanged(rc, 0, before, "short record");
        TeskImgNetCtl rec;
        ctl_decode(raw, &rec);
        if (!ctl_shmid_terminated(rec) || rec.pid < 0)
            return expect_unchanged(rc, 0, before, "unterminated name or negative pid");
        const int k = object_named(rec.shmId);
        // No such object, or a name that names none (empty, a '/' inside, too long): dropped.
        if (k < 0) return expect_unchanged(rc, 0, before, "record naming no object of ours");
        const off_t sizeBefore = object_size(k);
        // The sender must hold this very object at its shmFd: only this process, at the object's
        // own descriptor, does. Anything else is dropped before the record's fields are looked at.
        if (rec.pid != getpid() || rec.shmFd != gObj[k].fd)
            return expect_untouched(rc, 0, before, k, sizeBefore, "a sender that does not hold the object");
        I32 bpp = 0, ch = 0;
        if (check_image_type(static_cast<I32>(rec.img.type), &bpp, &ch) < 0)
            return expect_untouched(rc, CTL_ERR_TYPE, before, k, sizeBefore, "unlisted type");
        const int64_t bytes = documented_bytes(rec, bpp, ch);
        if (bytes < 0) return expect_untouched(rc, 0, before, k, sizeBefore, "refused dimensions");
        FUZZ_CHECK(rc == 0, "record for %s: result %d", gObj[k].name.c_str(), rc);
        check_attached(rec, k, bytes, sizeBefore, bpp, ch);
    }

    void write_fifo(const U8* p, size_t n) {
        FUZZ_CHECK(write(gFifoWrite, p, n) == static_cast<ssize_t>(n), "FIFO write of %zu: %s", n, std::strerror(errno));
        fifo_.insert(fifo_.end(), p, p + n);
    }

    bool fifo_empty() const { return fifo_.empty(); }

    // Detaches as the loop does once the producer has let go; afterwards no mapping may be left.
    void finish() {
        if (ctl_.pid >= 0) {
            const int d = attach_detach(&ctl_);
            FUZZ_CHECK(d == 0, "detach: the loop's result %d", d);
        }
        FUZZ_CHECK(ctl_.pid == -1, "detached record has pid %d", ctl_.pid);
        FUZZ_CHECK(our_mappings() == 0, "%d mappings of our objects after the detach", our_mappings());
    }

    Run() { ctl_reset(&ctl_); }

private:
    void expect_unchanged(int rc, int want, const TeskImgNetCtl& before, const char* what) {
        FUZZ_CHECK(rc == want, "%s: result %d, documented %d", what, rc, want);
        FUZZ_CHECK(same_record(ctl_, before), "%s: the live record changed", what);
    }
    void expect_untouched(int rc, int want, const TeskImgNetCtl& before, int k, off_t size, const char* what) {
        expect_unchanged(rc, want, before, what);
        FUZZ_CHECK(object_size(k) == size, "%s: the object's size changed from %lld to %lld", what,
                   static_cast<long long>(size), static_cast<long long>(object_size(k)));
    }

    void check_attached(const TeskImgNetCtl& rec, int k, int64_t bytes, off_t sizeBefore, I32 bpp, I32 ch) {
        FUZZ_CHECK(ctl_.pid == rec.pid && ctl_.shmFd == rec.shmFd &&
                       std::memcmp(ctl_.shmId, rec.shmId, kShmIdSize) == 0 && ctl_.img.type == rec.img.type &&
                       ctl_.img.dx == rec.img.dx && ctl_.img.dy == rec.img.dy && ctl_.img.pitch == rec.img.pitch,
                   "the installed record differs from the record");
        // Grown to the record's size when smaller, never shrunk.
        const int64_t wantSize = sizeBefore > bytes ? int64_t{sizeBefore} : bytes;
        FUZZ_CHECK(object_size(k) == wantSize, "object size %lld, documented %lld",
                   static_cast<long long>(object_size(k)), static_cast<long long>(wantSize));
        U8* st = ctl_.img.st;
        FUZZ_CHECK(st != nullptr, "attached without a mapping");
        const auto planes = documented_planes(rec, bpp, ch);
        U8* const want1 = planes[0] < 0 ? nullptr : st + planes[0];
        U8* const want2 = planes[1] < 0 ? nullptr : st + planes[1];
        FUZZ_CHECK(ctl_.img.ccmp1 == want1 && ctl_.img.ccmp2 == want2, "plane addresses differ from the plane rule");
        // The mapping is the object, shared, and covers every byte of it.
        for (const off_t off : {off_t{0}, static_cast<off_t>(bytes - 1)}) {
            const U8 mark = static_cast<U8>(off ^ 0x5a ^ st[off]);
            FUZZ_CHECK(pwrite(gObj[k].fd, &mark, 1, off) == 1, "pwrite: %s", std::strerror(errno));
            FUZZ_CHECK(st[off] == mark, "byte %lld of the mapping is not the object's", static_cast<long long>(off));
        }
        FUZZ_CHECK(our_mappings() == 1, "%d mappings of our objects after an attach", our_mappings());
    }

    TeskImgNetCtl ctl_{};
    std::deque<U8> fifo_;  // what the FIFO holds, in order
};

// One operation of the input; false at the end of the input.
bool run_op(fuzz::Input& in, Run& run) {
    if (in.left() == 0) return false;
    switch (in.u8() % 4) {
        case 0: {  // a whole record, in one write
            TeskImgNetCtl c{};
            switch (in.u8() % 4) {
                case 0: c.pid = getpid(); break;
                case 1: c.pid = -1; break;
                case 2: c.pid = static_cast<int>(in.u32()); break;
                default: c.pid = 1; break;
            }
            const uint8_t nameSel = in.u8();
            const int k = nameSel % kObjects;
            switch (nameSel / kObjects % 4) {
                case 0: std::snprintf(c.shmId, kShmIdSize, "%s", gObj[k].name.c_str()); break;
                case 1: std::snprintf(c.shmId, kShmIdSize, "/%s", gObj[k].name.c_str()); break;
                case 2: std::snprintf(c.shmId, kShmIdSize, "%s", gObj[k].name.c_str() + 1); break;
                default: in.take(c.shmId, in.u8() == 255 ? kShmIdSize : in.u8() % kShmIdSize); break;
            }
            c.shmFd = in.u8() % 2 == 0 ? gObj[k].fd : static_cast<int>(in.u32());
            c.img.type = in.u8();
            const bool wide = in.u8() % 2 == 1;
            auto dim = [&] { return wide ? static_cast<I32>(in.u32()) : static_cast<int16_t>(in.u16()); };
            c.img.dx = dim();
            c.img.dy = dim();
            c.img.pitch = dim();
            std::array<U8, kTeskImgNetCtlSize> raw{};
            ctl_encode(c, raw);
            // The producer's addresses: whatever it wrote, the server's own must be installed.
            for (const size_t slot : {ctlwire::kImgSt, ctlwire::kImgCcmp1, ctlwire::kImgCcmp2}) in.take(&raw[slot], 4);
            run.write_fifo(raw.data(), raw.size());
            run.poll();
            break;
        }
        case 1: {  // any bytes, a part of a record or more than one, in one write
            U8 buf[2 * kTeskImgNetCtlSize] = {};
            const size_t n = 1 + in.u16() % sizeof buf;
            in.take(buf, n);
            run.write_fifo(buf, n);
            run.poll();
            break;
        }
        case 2: run.poll(); break;
        default: {  // the producer resizes its object, or replaces it by a new one of the same name
            const int k = in.u8() % kObjects;
            if (in.u8() % 2 == 0) {
                FUZZ_CHECK(ftruncate(gObj[k].fd, in.u16()) == 0, "ftruncate: %s", std::strerror(errno));
            } else {
                remove_object(k);
                create_object(k, in.u16());
            }
            break;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::isolate_or_exit();
    const int rc = create_fifo_teskimgnetctl(&gFifoRead);
    FUZZ_CHECK(rc == 0, "creating the control FIFO: %d", rc);
    gFifoWrite = open(kTeskImgNetCtlPath, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    FUZZ_CHECK(gFifoWrite >= 0, "opening the FIFO for writing: %s", std::strerror(errno));
    gPrefix = fuzz::unique_shm_name("rec");
    for (int k = 0; k < kObjects; ++k) gObj[k].name = gPrefix + std::to_string(k);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    for (int k = 0; k < kObjects; ++k) create_object(k, k * 4096);
    {
        Run run;
        for (int ops = 0; ops < kMaxOps && run_op(in, run); ++ops) {
        }
        while (!run.fifo_empty()) run.poll();
        run.poll();
        run.finish();
    }
    for (int k = 0; k < kObjects; ++k) remove_object(k);
    return 0;
}
