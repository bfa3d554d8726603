#include "attachment.h"

#include <sys/mman.h>

#include <cerrno>

#include "broker.h"
#include "eventlog.h"
#include "results.h"
#include "sender.h"
#include "sigbus_guard.h"
#include "core/image.h"

namespace {

struct Attachment {
    bool known = false;       // a mapping of ours is attached
    bool identified = false;  // the attached object is known (ours, or adopted)
    AttachedObject object{};
    void* base = nullptr;
    size_t len = 0;
};

Attachment gNow;
unsigned gSerial = 0;

void forget() {
    gNow = Attachment{};
    guard_unwatch();
    ++gSerial;
}

// True when the name still refers to the object that was attached.
bool names_attached_object(const char* shmId) {
    ProcFileId now{};
    return gNow.known && sender_object_id(shmId, &now) == 0 && procfs_same_file(now, gNow.object.id);
}

// The detach's first steps: the type, then the unmap with the length the attach mapped. 0 or the
// loop's result.
int unmap_image(const TeskImgNetCtl& live) {
    if (live.pid < 0) return 0;
    I32 bpp = 0;
    I32 ch = 0;
    if (const I32 r = check_image_type(static_cast<I32>(live.img.type), &bpp, &ch); r < 0)
        return loop_result(r, LoopStep::DetachType);
    if (gNow.known && munmap(gNow.base, gNow.len) != 0) return loop_result(-1, LoopStep::DetachUnmap);
    return 0;
}

}  // namespace

int attach_install(TeskImgNetCtl* live, const TeskImgNetCtl& fresh, const AttachedObject& object, size_t bytes) {
    const Attachment before = gNow;
    const bool wasAttached = live->pid >= 0;
    ctl_cp(&fresh, live);
    gNow = Attachment{true, true, object, live->img.st, bytes};
    guard_watch(live->img.st, bytes);
    ++gSerial;
    evlog_attach(*live);
    // The previous image goes with the length it was mapped with; its object's name stays.
    if (wasAttached && before.known && munmap(before.base, before.len) != 0) return CTL_ERR_UNMAP_OLD;
    return 0;
}

void attach_adopt(TeskImgNetCtl* live, const TeskImgNetCtl& fresh, const AttachedObject& object) {
    ctl_cp(&fresh, live);
    gNow = Attachment{false, true, object, nullptr, 0};
    ++gSerial;
}

int attach_detach(TeskImgNetCtl* live) {
    // Looked at before the unmap: a new object under the same name keeps its name, and so does one
    // that its producer could not have removed itself.
    const bool ours = gNow.object.mayUnlink && names_attached_object(live->shmId);
    if (const int r = unmap_image(*live); r != 0) return r;
    // The broker removes it, and only while it still names the attached object.
    if (ours && broker_unlink_object(live->shmId, gNow.object.id.dev, gNow.object.id.ino) < 0) return IMGSRV_ERR_UNLINK;
    forget();
    ctl_reset(live);
    return 0;
}

int attach_release(TeskImgNetCtl* live) {
    if (const int r = unmap_image(*live); r != 0) return r;
    forget();
    ctl_reset(live);
    return 0;
}

int attach_still_held(const TeskImgNetCtl& live) {
    if (!gNow.identified) return 1;
    const int how = broker_fd_holds(live.pid, live.shmFd, gNow.object.id.dev, gNow.object.id.ino);
    if (how == BROKER_FAILED) return -2;
    return how == BROKER_NOT_HELD ? 1 : 0;
}

unsigned attach_serial() { return gSerial; }
