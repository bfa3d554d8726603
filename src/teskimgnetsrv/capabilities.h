// The capability sets of the server's two processes, set with the kernel's own calls (no library).
#pragma once

#include <linux/capability.h>

#include <cstdint>

constexpr uint64_t cap_bit(int cap) { return uint64_t{1} << cap; }

// What the broker's answers need of root: opening another user's 0600 object, and reading another
// user's /proc/PID/fdinfo and mountinfo. (Removing a name in the sticky /dev/shm and /run/lock is
// allowed to uid 0 as the directories' owner.)
inline constexpr uint64_t kBrokerCaps = cap_bit(CAP_DAC_OVERRIDE) | cap_bit(CAP_SYS_PTRACE);

// Drops every capability not in `keep` from the bounding set, where the process may (CAP_SETPCAP);
// the permitted and effective sets stay as they are.
void caps_drop_bounding(uint64_t keep);

// Keeps only the capabilities in `keep`: drops the others from the bounding set (where the process
// may), clears the ambient and inheritable sets, narrows the permitted and effective sets, and sets
// no_new_privs. 0, or -1 when the permitted set still holds anything beyond `keep` afterwards.
int caps_keep_only(uint64_t keep);

// The permitted and effective sets of this process; false when they cannot be read.
bool caps_get(uint64_t* permitted, uint64_t* effective);
