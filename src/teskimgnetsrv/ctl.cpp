#include "ctl.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "eventlog.h"
#include "guard.h"
#include "shm.h"
#include "core/image.h"

namespace {

// The shared-memory descriptor is held only during the attach and closed on every way out.
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

int ctl_update_by_fifo(int* fdCtl, TeskImgNetCtl* ctl) {
    // 1: one read of at most one record; the server's own write end means no end-of-file.
    U8 raw[kTeskImgNetCtlSize];
    const ssize_t n = read(*fdCtl, raw, sizeof raw);
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : CTL_ERR_READ;
    if (n == 0) return 0;
    // Producers write whole records at once; a part of one is consumed and never processed.
    if (n != static_cast<ssize_t>(sizeof raw)) return CTL_ERR_MALFORMED;

    TeskImgNetCtl ctlNew;
    ctl_decode(std::span<const U8, kTeskImgNetCtlSize>(raw), &ctlNew);
    // An unterminated name is never passed to the system; a negative pid would install a mapping
    // that no later record nor detach ever releases.
    if (!ctl_shmid_terminated(ctlNew) || ctlNew.pid < 0) return CTL_ERR_MALFORMED;

    // 2: the named object, and its sender. Anyone who may write the FIFO can write a record: before
    // anything is done to the object, the process the record names must hold this very object at
    // the record's descriptor, and own it. A record that fails is dropped like one naming no object.
    ShmObjectId id{};
    if (const int r = shm_object_id(ctlNew.shmId, &id); r != 0) return r > 0 ? 0 : CTL_ERR_OPEN;
    if (!shm_sender_holds(ctlNew.pid, ctlNew.shmFd, id)) return 0;
    const FdGuard fdShm{shm_open(ctlNew.shmId, O_RDWR, 0)};
    if (fdShm.fd < 0) return errno == ENOENT ? 0 : CTL_ERR_OPEN;
    struct stat opened {};
    if (fstat(fdShm.fd, &opened) != 0) return CTL_ERR_OPEN;
    if (opened.st_dev != id.dev || opened.st_ino != id.ino) return 0;  // the name changed in between

    // 3, 4: type and size, validated before the object's size is touched.
    img_layout_t lay;
    switch (img_layout(ctlNew.img.type, ctlNew.img.dx, ctlNew.img.dy, ctlNew.img.pitch, &lay)) {
        case IMG_LAYOUT_OK: break;
        case IMG_LAYOUT_BAD_TYPE: return CTL_ERR_TYPE;
        default: return CTL_ERR_MALFORMED;
    }

    // 5, 6: size the object exactly and map it shared.
    if (ftruncate(fdShm.fd, lay.bytes) != 0) return CTL_ERR_TRUNCATE;
    void* m = mmap(nullptr, static_cast<size_t>(lay.bytes), PROT_READ | PROT_WRITE, MAP_SHARED, fdShm.fd, 0);
    if (m == MAP_FAILED) return CTL_ERR_MAP;

    // 7: the server's own plane addresses, whatever the producer wrote.
    if (lay.clss < 1 || lay.clss > 5) {
        munmap(m, static_cast<size_t>(lay.bytes));
        return CTL_ERR_CLASS;
    }
    U8* st = static_cast<U8*>(m);
    ctlNew.img.st = st;
    ctlNew.img.ccmp1 = lay.offset[1] >= 0 ? st + lay.offset[1] : nullptr;
    ctlNew.img.ccmp2 = lay.offset[2] >= 0 ? st + lay.offset[2] : nullptr;

    // 8, 9: install, then release the previous mapping with the length it was mapped with.
    TeskImgNetCtl ctlOld;
    ctl_cp(ctl, &ctlOld);
    ctl_cp(&ctlNew, ctl);
    guard_watch(st, static_cast<size_t>(lay.bytes));
    shm_note_attached(id);
    evlog_attach(*ctl);
    if (ctlOld.pid >= 0) {
        I32 bpp = 0;
        I32 ch = 0;
        if (check_image_type(static_cast<I32>(ctlOld.img.type), &bpp, &ch) < 0) return CTL_ERR_UNMAP_OLD;
        const int64_t oldBytes = img_byte_size64(bpp, ch, ctlOld.img.dy, ctlOld.img.pitch);
        if (munmap(ctlOld.img.st, static_cast<size_t>(oldBytes)) != 0) return CTL_ERR_UNMAP_OLD;
    }
    return 0;
}
