// A 320 x 240 grey gradient, served by teskimgnetsrv until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>

#include "producer.h"

int main() {
    teskimgnet::SharedImage img;
    std::string err;
    if (img.create("/example-gradient", 0, 320, 240, 320, &err) != 0) return std::fprintf(stderr, "%s\n", err.c_str()), 1;
    for (int i = 0; i < 320 * 240; ++i) img.plane(0)[i] = static_cast<teskimgnet::U8>(i % 320 + i / 320);
    sigset_t stop;
    sigemptyset(&stop), sigaddset(&stop, SIGINT), sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, nullptr);  // taken by sigwait below
    if (img.announce(&err) != 0) return std::fprintf(stderr, "%s\n", err.c_str()), 1;
    std::printf("announced %s\n", img.name().c_str()), std::fflush(stdout);
    int sig;
    sigwait(&stop, &sig);
}  // the destructor withdraws the image, and the server serves its placeholder again
