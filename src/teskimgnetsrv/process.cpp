#include "process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>

#include "core/record.h"
#include "broker.h"
#include "fifo_lock.h"

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGQUIT};

// atoll without its undefined overflow: the leading decimal digits, saturated at the largest signed
// 64-bit value.
long long leading_decimal(const char* s) {
    unsigned long long v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        const unsigned d = static_cast<unsigned>(*s - '0');
        if (v > (static_cast<unsigned long long>(LLONG_MAX) - d) / 10) return LLONG_MAX;
        v = v * 10 + d;
    }
    return static_cast<long long>(v);
}

void print_usage(const char* argv0, I32 rest_ms) {
    const char* blank = "                                                                               ";
    const char* ruler = "_______________________________________________________________________________";
    printf("\n");
    printf("%s\n", ruler);
    printf("%s\n", blank);
    printf("  %s v.%d.%d.%d.- TeskLinux Image Transfer over Network.\n", "TeskImgNetSrv", 1, 0, 3);
    printf("  -----------------------------------------------------------------------------\n");
    printf("%s\n", blank);
    printf("  Usage: %s [ms]\n", argv0);
    printf("%s\n", blank);
    printf("  ms,  delay time between two images, default value: %d ms.                      \n", rest_ms);
    printf("%s\n", blank);
    printf("%s\n", ruler);
    printf("%s\n", blank);
}

}  // namespace

I32 process_opts(int argc, char** argv, I32* rest_ms) {
    *rest_ms = kDefaultRestMs;
    if (argc <= 1) return 0;
    const char* arg = argv[1];
    if (arg[0] >= '0' && arg[0] <= '9') {
        // Keep the low 32 bits, read as signed.
        *rest_ms = static_cast<I32>(static_cast<uint32_t>(static_cast<unsigned long long>(leading_decimal(arg))));
        return 0;
    }
    print_usage(argv[0] ? argv[0] : "teskimgnetsrv", *rest_ms);
    return -1;
}

void sig_handler(int signo) {
    static volatile sig_atomic_t processing_signal_iff1 = 0;
    if (processing_signal_iff1 == 1) {
        // Only reachable if the mask below was bypassed: end without a second clean-up.
        signal(signo, SIG_DFL);
        raise(signo);
        return;
    }
    processing_signal_iff1 = 1;
    if ((signo == SIGINT || signo == SIGQUIT || signo == SIGTERM) && fifo_lock_owned())
        broker_remove_fifo(kTeskImgNetCtlPath);
    processing_signal_iff1 = 0;
    // All three back to their default action: the signal raised here and any other stop signal held
    // back while the handler ran then end the process, once, without repeating the clean-up.
    for (int s : kStopSignals) signal(s, SIG_DFL);
    raise(signo);
}

int install_stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = sig_handler;
    // The handler stays installed, and all three stop signals wait while it runs, so a second one can
    // neither interrupt the clean-up nor re-enter it.
    sigemptyset(&sa.sa_mask);
    for (int s : kStopSignals) sigaddset(&sa.sa_mask, s);
    sa.sa_flags = SA_RESTART;
    for (int s : kStopSignals) {
        if (sigaction(s, &sa, nullptr) != 0) return -1;
    }
    return 0;
}
