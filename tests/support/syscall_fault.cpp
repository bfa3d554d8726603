/*
 * Builds small BPF programs that judge each system call and installs them as seccomp filters.
 * Every program starts with prologue(), which lets calls of a foreign architecture pass, goes on
 * with blocks that compare the call's number and perhaps one argument, and ends in the ALLOW that
 * install() appends. Filters cannot be taken off again, so the support check tries one in a forked
 * child.
 */
#include "syscall_fault.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace testsupport {

namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr uint32_t kArch = AUDIT_ARCH_ARM;
#elif defined(__i386__)
constexpr uint32_t kArch = AUDIT_ARCH_I386;
#else
#error "unknown architecture for the seccomp filter"
#endif

sock_filter stmt(uint16_t code, uint32_t k) { return BPF_STMT(code, k); }
// jt and jf count the instructions to skip when the value is equal or unequal; 0 goes on with the
// next one.
sock_filter jeq(uint32_t k, uint8_t jt, uint8_t jf) { return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, jt, jf); }

// Little-endian halves of argument i.
uint32_t arg_low(int i) { return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * i); }

}  // namespace

namespace {

bool gRefused = false;

bool install(std::vector<sock_filter>& prog) {
    // Reached when no block matched; the kernel rejects a program that does not end in a return.
    prog.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
    // Without no_new_privs the kernel refuses a filter from a process lacking CAP_SYS_ADMIN, so it
    // is set first.
    const bool ok = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
    if (!ok) gRefused = true;
    return ok;
}

// The start of every filter: calls of another architecture are let through.
std::vector<sock_filter> prologue() {
    // Call numbers differ between architectures, so the number is compared only after this test; a
    // match skips the ALLOW.
    return {stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)), jeq(kArch, 1, 0),
            stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
}

}  // namespace

bool fail_syscalls(const std::vector<SyscallFault>& faults) {
    std::vector<sock_filter> prog = prologue();
    // One block per fault, each starting from the call's number, so the blocks do not depend on each
    // other: a block that does not match jumps to the next one.
    for (const SyscallFault& f : faults) {
        const bool byArg = f.argIndex >= 0;
        // With an argument these are two loads, two tests and the return, otherwise the return
        // alone. A change to the block must change this count and the skips of 3 and 1 below.
        const uint8_t rest = byArg ? 5 : 1;  // instructions after the number's test
        prog.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        prog.push_back(jeq(static_cast<uint32_t>(f.nr), 0, rest));
        if (byArg) {
            // BPF loads 32 bits at a time, so the 64-bit argument is compared in two halves, and
            // both must match.
            prog.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, arg_low(f.argIndex)));
            prog.push_back(jeq(static_cast<uint32_t>(f.argValue), 0, 3));
            prog.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, arg_low(f.argIndex) + 4));
            prog.push_back(jeq(static_cast<uint32_t>(f.argValue >> 32), 0, 1));
        }
        // The errno travels in the low 16 bits of the filter's return value, hence the mask.
        prog.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(f.err) & SECCOMP_RET_DATA)));
    }
    return install(prog);
}

bool syscall_faults_supported() {
    static const bool supported = [] {
        const pid_t child = fork();
        // An empty fault list gives a filter that allows everything. _exit() keeps the child from
        // running the parent's exit handlers.
        if (child == 0) _exit(fail_syscalls({}) ? 0 : 1);
        int st = 0;
        return child > 0 && waitpid(child, &st, 0) == child && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }();
    return supported;
}

bool syscall_faults_refused() { return gRefused; }

bool trap_syscalls(const std::vector<long>& nrs) {
    std::vector<sock_filter> prog = prologue();
    // One load serves all the tests, since a comparison leaves the accumulator unchanged.
    prog.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (const long nr : nrs) {
        prog.push_back(jeq(static_cast<uint32_t>(nr), 0, 1));
        prog.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
    }
    return install(prog);
}

}  // namespace testsupport
