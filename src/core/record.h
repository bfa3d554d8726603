// The control record a producer writes into the control FIFO to announce its shared image, and its
// 292-byte exchanged form. The exchanged form is little-endian with 4-byte address slots on every
// host; encode and decode it with ctl_encode / ctl_decode, never by copying the struct.
#pragma once

#include <cstddef>
#include <span>

#include "core/image.h"
#include "core/types.h"

namespace teskimgnet {
inline constexpr size_t kShmIdSize = 256;
}  // namespace teskimgnet

// A plain C struct outside the namespace, as TeskImgNetImage (see core/types.h).
struct TeskImgNetCtl {
    int pid;                            // producer's process ID; -1 in a detached live record
    char shmId[teskimgnet::kShmIdSize]; // POSIX shared-memory name, "/NAME", zero-terminated within the field
    int shmFd;                          // the producer's descriptor of the object, in the producer's process
    TeskImgNetImage img;
};

namespace teskimgnet {

inline constexpr const char* kTeskImgNetCtlPath = "/var/lock/teskimgnetctl";

// Exchanged form: offsets of each field within the 292-byte FIFO message.
namespace ctlwire {
inline constexpr size_t kPid = 0;
inline constexpr size_t kShmId = 4;
inline constexpr size_t kShmFd = kShmId + kShmIdSize;  // 260
inline constexpr size_t kImgSt = 264;
inline constexpr size_t kImgType = 268;
inline constexpr size_t kImgDx = 272;
inline constexpr size_t kImgDy = 276;
inline constexpr size_t kImgPitch = 280;
inline constexpr size_t kImgCcmp1 = 284;
inline constexpr size_t kImgCcmp2 = 288;
inline constexpr size_t kSize = 292;
static_assert(kShmFd == 260 && kImgSt == kShmFd + 4 && kImgCcmp2 + 4 == kSize);
}  // namespace ctlwire

inline constexpr size_t kTeskImgNetCtlSize = ctlwire::kSize;

// Writes the exchanged form of `ctl` into `out`. Addresses travel as their low 32 bits: the receiver
// never uses them.
void ctl_encode(const TeskImgNetCtl& ctl, std::span<U8, kTeskImgNetCtlSize> out);

// Reads an exchanged record. The three address slots are not addresses in this process and come back
// as null.
void ctl_decode(std::span<const U8, kTeskImgNetCtlSize> in, TeskImgNetCtl* ctl);

// True when shmId holds a zero byte within its 256 bytes.
bool ctl_shmid_terminated(const TeskImgNetCtl& ctl);

// Detached state: pid -1, shmFd -1, the null image, an empty name (only its first byte is cleared).
void ctl_reset(TeskImgNetCtl* ctl);
// Copies every field, all 256 bytes of shmId included.
void ctl_cp(const TeskImgNetCtl* from, TeskImgNetCtl* to);
// Diagnostic: three lines on stdout.
void ctl_print(const TeskImgNetCtl* ctl);

}  // namespace teskimgnet
