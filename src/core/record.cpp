/*
 * Converts the control record between its struct and the exchanged form, field by field at the
 * ctlwire offsets, so that padding and pointer width do not reach the FIFO. Addresses go out
 * shortened and come back null, so a round trip does not restore them. The other functions test,
 * reset, copy or print the struct in memory.
 */
#include "core/record.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/le32.h"

namespace teskimgnet {

namespace {

// On a 64-bit host the upper half is dropped: 0x7f0012345678 becomes 0x12345678.
U32 addr_slot(const U8* p) { return static_cast<U32>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

void ctl_encode(const TeskImgNetCtl& ctl, std::span<U8, kTeskImgNetCtlSize> out) {
    using namespace ctlwire;
    U8* p = out.data();
    le32_put_i(p + kPid, ctl.pid);
    std::memcpy(p + kShmId, ctl.shmId, kShmIdSize);
    le32_put_i(p + kShmFd, ctl.shmFd);
    le32_put(p + kImgSt, addr_slot(ctl.img.st));
    le32_put(p + kImgType, ctl.img.type);
    le32_put_i(p + kImgDx, ctl.img.dx);
    le32_put_i(p + kImgDy, ctl.img.dy);
    le32_put_i(p + kImgPitch, ctl.img.pitch);
    le32_put(p + kImgCcmp1, addr_slot(ctl.img.ccmp1));
    le32_put(p + kImgCcmp2, addr_slot(ctl.img.ccmp2));
}

void ctl_decode(std::span<const U8, kTeskImgNetCtlSize> in, TeskImgNetCtl* ctl) {
    using namespace ctlwire;
    const U8* p = in.data();
    ctl->pid = le32_get_i(p + kPid);
    // The field is taken as it comes, with or without a terminator; ctl_shmid_terminated tells
    // whether shmId may be used as a C string.
    std::memcpy(ctl->shmId, p + kShmId, kShmIdSize);
    ctl->shmFd = le32_get_i(p + kShmFd);
    ctl->img.st = nullptr;
    ctl->img.type = le32_get(p + kImgType);
    ctl->img.dx = le32_get_i(p + kImgDx);
    ctl->img.dy = le32_get_i(p + kImgDy);
    ctl->img.pitch = le32_get_i(p + kImgPitch);
    ctl->img.ccmp1 = nullptr;
    ctl->img.ccmp2 = nullptr;
}

bool ctl_shmid_terminated(const TeskImgNetCtl& ctl) {
    return std::memchr(ctl.shmId, '\0', kShmIdSize) != nullptr;
}

void ctl_reset(TeskImgNetCtl* ctl) {
    ctl->pid = -1;
    ctl->shmId[0] = '\0';
    ctl->shmFd = -1;
    ctl->img = imgNull;
}

void ctl_cp(const TeskImgNetCtl* from, TeskImgNetCtl* to) {
    to->pid = from->pid;
    std::memcpy(to->shmId, from->shmId, kShmIdSize);
    to->shmFd = from->shmFd;
    to->img = from->img;
}

void ctl_print(const TeskImgNetCtl* ctl) {
    // The name is printed only up to its terminator, and never beyond the field.
    printf("    PID:    %d\n", ctl->pid);
    printf("    shmId:  %.*s\n", static_cast<int>(strnlen(ctl->shmId, kShmIdSize)), ctl->shmId);
    printf("    image (dx,dy,pitch):(%4d,%4d,%4d)\n", ctl->img.dx, ctl->img.dy, ctl->img.pitch);
}

}  // namespace teskimgnet
