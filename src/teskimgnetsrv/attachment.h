// The live attachment, in one owner. The live record (ImgNetSrvCfg.ctl) says what is attached; this
// unit keeps what the server made of it: the object's identity (for the detach's name removal), the
// mapping and its length, the SIGBUS guard's watch, and a serial number that tells the reply buffer
// whether the image it sent from is still the one attached. attach_install is the only way in,
// attach_release and attach_detach the only ways out.
#pragma once

#include <cstddef>

#include "core/procfs.h"
#include "core/record.h"

// The object an attach mapped: which file, and whether the detach may remove its name (its producer's
// user could remove it itself).
struct AttachedObject {
    ProcFileId id;
    bool mayUnlink;
};

// Installs `fresh`, whose image the caller mapped at fresh.img.st, `bytes` long, from `object`, as
// the live record *live, then releases the mapping attached before. 0, or CTL_ERR_UNMAP_OLD when
// that release failed (the new image stays attached).
int attach_install(TeskImgNetCtl* live, const TeskImgNetCtl& fresh, const AttachedObject& object, size_t bytes);

// Installs `fresh` as attach_install does, for an image the caller mapped and keeps mapped itself (the
// loop's fuzzer, whose image ends at a guard page): the liveness check follows `object`, and neither a
// detach, a release nor the next install unmaps it.
void attach_adopt(TeskImgNetCtl* live, const TeskImgNetCtl& fresh, const AttachedObject& object);

// The detach steps, once the producer has let go: the type of the attached image
// (LoopStep::DetachType), the unmap (LoopStep::DetachUnmap), the removal of the name while it still
// refers to the attached object and its producer's user could remove it (ENOENT counts as done;
// IMGSRV_ERR_UNLINK), the reset of *live.
// 0, or the connection loop's result for the failing step; until the reset *live stays as it was.
int attach_detach(TeskImgNetCtl* live);

// The detach without the name: for a mapping the guard found broken (the producer shrank or
// truncated its object, or its pages could not be supplied). The producer may still hold the object
// and announce it again, so its name stays. 0, or the loop's result as for attach_detach.
int attach_release(TeskImgNetCtl* live);

// The liveness check of the attached image: whether its producer still holds the attached object (the
// same file, by the identity /proc shows) at the announced descriptor. 1 closed (anything else at
// that descriptor, no such descriptor or process, an identity that cannot be read), 0 still held,
// -2 the broker could not be asked.
int attach_still_held(const TeskImgNetCtl& live);

// Changes with every install and release.
unsigned attach_serial();
