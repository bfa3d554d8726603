#include "fifo_poll.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "attachment.h"
#include "broker.h"
#include "eventlog.h"
#include "sender.h"
#include "core/image.h"

namespace {

// The shared-memory descriptor is held only during the attach and closed on every way out.
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) close(fd);
    }
};

// Opening the object can meet what its sender put there after the check: a lease (the open would
// wait for its break), a running executable (ETXTBSY), a directory or a symbolic link swapped in
// under the name. None of them is an object to serve: the record then names no object.
bool names_no_object(int e) {
    switch (e) {
        case ENOENT: case EAGAIN: case ETXTBSY: case ELOOP: case EISDIR: case ENOTDIR: case ENXIO:
        case EACCES: case EPERM: case ENAMETOOLONG: case ENODEV:
            return true;
        default:
            return false;
    }
}

// Consumes a record that is not served: 0, with the event log's line saying why.
int drop(const TeskImgNetCtl& rec, const char* reason) {
    evlog_refuse(rec.shmId, rec.pid, reason);
    return 0;
}

// Takes at most one record from the FIFO open at fdCtl; *took false when none was waiting.
int take_record(int fdCtl, TeskImgNetCtl* ctl, bool* took) {
    // 1: one read of at most one record; the server's own write end means no end-of-file.
    U8 raw[kTeskImgNetCtlSize];
    const ssize_t n = read(fdCtl, raw, sizeof raw);
    *took = n > 0;
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : CTL_ERR_READ;
    if (n == 0) return 0;
    // Producers write whole records at once; a part of one is consumed and never processed.
    if (n != static_cast<ssize_t>(sizeof raw)) {
        evlog_refuse_short(static_cast<long>(n));
        return 0;
    }

    TeskImgNetCtl ctlNew;
    ctl_decode(std::span<const U8, kTeskImgNetCtlSize>(raw), &ctlNew);
    // An unterminated name is never passed to the system; a negative pid would install a mapping
    // that no later record nor detach ever releases.
    if (!ctl_shmid_terminated(ctlNew)) return drop(ctlNew, "unterminated");
    if (ctlNew.pid < 0) return drop(ctlNew, "pid");

    // 2: the named object and the sender check (sender.h), before anything is done to the object.
    ProcFileId id{};
    if (const int r = sender_object_id(ctlNew.shmId, &id); r != 0) return r > 0 ? drop(ctlNew, "no-object") : CTL_ERR_OPEN;
    SenderFifo fifo{};
    if (!sender_fifo(fdCtl, &fifo)) return CTL_ERR_READ;
    const SenderVerdict v = sender_judge(ctlNew, id, fifo);
    if (v.refused != nullptr) return drop(ctlNew, v.refused);
    const FdGuard fdShm{broker_open_object(ctlNew.shmId, O_RDWR)};
    if (fdShm.fd < 0) return names_no_object(errno) ? drop(ctlNew, "no-object") : CTL_ERR_OPEN;
    // The descriptor, not the path, must be what the check saw.
    struct stat opened {};
    if (fstat(fdShm.fd, &opened) != 0) return CTL_ERR_OPEN;
    if (!S_ISREG(opened.st_mode) || !procfs_same_file(opened, id)) return drop(ctlNew, "no-object");

    // 3, 4: type and size, validated before the object's size is touched. An image of width 0 would
    // leave every window empty: it is refused with the other dimensions no image can have.
    img_layout_t lay;
    switch (img_layout(ctlNew.img.type, ctlNew.img.dx, ctlNew.img.dy, ctlNew.img.pitch, &lay)) {
        case IMG_LAYOUT_OK: break;
        case IMG_LAYOUT_BAD_TYPE: return CTL_ERR_TYPE;
        default: return drop(ctlNew, "dims");
    }
    if (ctlNew.img.dx <= 0) return drop(ctlNew, "dims");

    // 5, 6: map what the record needs, then grow an object too small for it, never shrink one: a
    // smaller size would take pages from under the producer's own mapping (SIGBUS there). An object
    // its producer holds only for reading is never grown: the record is dropped if it is too small. A
    // record may ask for up to 2 GiB, more than a 32-bit server can map (ENOMEM): it names nothing
    // this server can serve and is dropped before the object's size is touched.
    const bool grow = opened.st_size < lay.bytes;
    if (grow && !v.mayGrow) return drop(ctlNew, "read-only-too-small");
    void* m = mmap(nullptr, static_cast<size_t>(lay.bytes), PROT_READ | PROT_WRITE, MAP_SHARED, fdShm.fd, 0);
    if (m == MAP_FAILED) return errno == ENOMEM ? drop(ctlNew, "too-large") : CTL_ERR_MAP;
    if (grow && ftruncate(fdShm.fd, lay.bytes) != 0) {
        munmap(m, static_cast<size_t>(lay.bytes));
        return CTL_ERR_TRUNCATE;
    }

    // 7: the server's own plane addresses, whatever the producer wrote.
    if (lay.clss < 1 || lay.clss > 5) {
        munmap(m, static_cast<size_t>(lay.bytes));
        return CTL_ERR_CLASS;
    }
    U8* st = static_cast<U8*>(m);
    ctlNew.img.st = st;
    ctlNew.img.ccmp1 = lay.offset[1] >= 0 ? st + lay.offset[1] : nullptr;
    ctlNew.img.ccmp2 = lay.offset[2] >= 0 ? st + lay.offset[2] : nullptr;

    // 8, 9: install, releasing the previous mapping.
    return attach_install(ctl, ctlNew, AttachedObject{id, v.mayUnlink}, static_cast<size_t>(lay.bytes));
}

}  // namespace

int ctl_update_by_fifo(int* fdCtl, TeskImgNetCtl* ctl, int fdLeft) {
    bool took = false;
    const int r = take_record(*fdCtl, ctl, &took);
    if (r != 0 || took || fdLeft < 0) return r;
    return take_record(fdLeft, ctl, &took);
}
