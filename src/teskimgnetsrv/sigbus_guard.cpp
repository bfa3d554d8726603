#include "sigbus_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

// Written only while the handler is not installed, read by the handler.
uintptr_t gBase = 0;
size_t gLen = 0;
volatile sig_atomic_t gBroken = 0;
struct sigaction gPrev {};
bool gArmed = false;

// Read before main: the handler must not be the first to ask (sysconf, and the first-use lock of a
// function-local static, are not async-signal-safe).
const uintptr_t kPage = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));

uintptr_t page_end(uintptr_t a) { return (a + kPage - 1) & ~(kPage - 1); }

// Zero pages in place of [from, end of the watched mapping). Read-only: the server never writes
// into the producer's image. Only mmap, which is a plain system call: safe in the handler.
bool cover_from(uintptr_t from) {
    const uintptr_t end = page_end(gBase + gLen);
    void* m = mmap(reinterpret_cast<void*>(from), end - from, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (m == MAP_FAILED) return false;
    gBroken = 1;
    return true;
}

void on_sigbus(int, siginfo_t* si, void*) {
    const int savedErrno = errno;
    const uintptr_t a = reinterpret_cast<uintptr_t>(si->si_addr);
    // si_code above 0: raised by a fault of this process, not sent by somebody.
    if (si->si_code > 0 && gLen > 0 && a >= gBase && a - gBase < gLen && cover_from(a & ~(kPage - 1))) {
        errno = savedErrno;
        return;  // the faulting read runs again and now reads zeros
    }
    // A real fault: the action from before the guard takes it. A fault repeats when the handler
    // returns; a sent signal is raised again (it stays blocked until then).
    sigaction(SIGBUS, &gPrev, nullptr);
    if (si->si_code <= 0) raise(SIGBUS);
    errno = savedErrno;
}

}  // namespace

void guard_watch(const void* base, size_t len) {
    gBase = reinterpret_cast<uintptr_t>(base);
    gLen = base != nullptr ? len : 0;
    gBroken = 0;
}

void guard_unwatch() { guard_watch(nullptr, 0); }

void guard_arm() {
    if (gArmed) return;
    struct sigaction sa {};
    sa.sa_sigaction = on_sigbus;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO;
    // With valid arguments sigaction cannot fail; should it, the reads simply run unguarded.
    gArmed = sigaction(SIGBUS, &sa, &gPrev) == 0;
}

void guard_disarm() {
    if (!gArmed) return;
    sigaction(SIGBUS, &gPrev, nullptr);
    gArmed = false;
}

bool guard_broken() { return gBroken != 0; }
