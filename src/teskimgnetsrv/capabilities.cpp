/*
 * Narrows the calling process's capabilities by raw system calls, holding each set as one 64-bit
 * mask and splitting it into two 32-bit words for the kernel.
 */
#include "capabilities.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool capset_all(uint64_t permitted, uint64_t effective) {
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    // The inheritable words stay zero, so every call also empties that set.
    __user_cap_data_struct d[2]{};
    d[0].permitted = static_cast<uint32_t>(permitted);
    // Capabilities from 32 up go in the second word: bit 33 of the mask becomes bit 1 of d[1].
    d[1].permitted = static_cast<uint32_t>(permitted >> 32);
    d[0].effective = static_cast<uint32_t>(effective);
    d[1].effective = static_cast<uint32_t>(effective >> 32);
    return syscall(SYS_capset, &h, d) == 0;
}

}  // namespace

bool caps_get(uint64_t* permitted, uint64_t* effective) {
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct d[2]{};
    if (syscall(SYS_capget, &h, d) != 0) return false;
    *permitted = d[0].permitted | static_cast<uint64_t>(d[1].permitted) << 32;
    *effective = d[0].effective | static_cast<uint64_t>(d[1].effective) << 32;
    return true;
}

void caps_drop_bounding(uint64_t keep) {
    // Without CAP_SETPCAP the bounding set stays, which no_new_privs makes unusable anyway.
    for (int cap = 0; cap < 64; ++cap) {
        if ((keep & cap_bit(cap)) != 0) continue;
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno == EINVAL) break;  // past the last one
    }
}

int caps_keep_only(uint64_t keep) {
    // The bounding set first, while CAP_SETPCAP may still be effective.
    caps_drop_bounding(keep);
    (void)prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    uint64_t prm = 0, eff = 0;
    if (!caps_get(&prm, &eff)) return -1;
    // The kernel refuses permitted bits the process lacks, hence the intersection: holding 0b0110
    // with keep 0b0011 leaves 0b0010.
    if (!capset_all(prm & keep, prm & keep)) return -1;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    // Only an excess fails; a capability in keep that was never held still gives 0.
    return caps_get(&prm, &eff) && (prm & ~keep) == 0 ? 0 : -1;
}
