// Makes chosen system calls fail in this process, and in every program it then executes, through a
// seccomp filter: the code under test meets a real failing call with a real errno, for failures no
// ordinary condition produces (a descriptor link that cannot be read, a FIFO that cannot be opened).
// Irreversible: install it in a child process only.
#pragma once

#include <cstdint>
#include <vector>

namespace testsupport {

struct SyscallFault {
    long nr;            // the system call, SYS_...
    int err;            // the errno it fails with
    int argIndex = -1;  // 0..5: fail only when this argument equals argValue
    uint64_t argValue = 0;
};

// Installs the filter; false (with errno) when the kernel refuses it.
bool fail_syscalls(const std::vector<SyscallFault>& faults);

// Whether this process could install a filter at all (tried once, in a child). qemu-user refuses
// them for its guests: a guest's filter would judge the emulator's own calls, which are the host's.
bool syscall_faults_supported();
// True once an install in this process was refused.
bool syscall_faults_refused();
inline constexpr const char* kNoSyscallFaults =
    "no seccomp filter can be installed here (qemu-user refuses them for its guests): the failing "
    "system call cannot be made";

// Makes the given system calls raise SIGSYS instead of running: a handler installed by the caller
// sees the call and its arguments in the signal's context and sets the call's result there.
bool trap_syscalls(const std::vector<long>& nrs);

}  // namespace testsupport
