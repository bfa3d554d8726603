#include "eventlog.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool gOn = false;
char gPeer[32] = "-";  // "a.b.c.d:port" of the current connection
long gRequests = 0;

// One line, one write: stderr is unbuffered, and a line must not be torn by a signal ending the
// process. A failing write (stderr closed) is ignored; the log never stops the server.
void put_line(const char* fmt, va_list ap) {
    char line[1536];  // room for a name escaped in full
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    if (n < 0) return;
    if (n > static_cast<int>(sizeof line) - 2) n = static_cast<int>(sizeof line) - 2;
    line[n++] = '\n';
    ssize_t w;
    do {
        w = write(STDERR_FILENO, line, static_cast<size_t>(n));
    } while (w < 0 && errno == EINTR);
}

__attribute__((format(printf, 1, 2))) void put(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    put_line(fmt, ap);
    va_end(ap);
}

// A name as the log shows it: printable bytes as they are, every other byte, the space, the
// backslash and '=' as \xNN, so that no writer of a record can forge a line or a key. At most
// kShownName bytes of the name are shown.
constexpr size_t kShownName = 255;
struct ShownName {
    char text[kShownName * 4 + 1];
};
ShownName shown(const char* name) {
    ShownName out{};
    size_t o = 0;
    for (size_t i = 0; i < kShownName && name[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c > 0x20 && c < 0x7f && c != '\\' && c != '=') {
            out.text[o++] = static_cast<char>(c);
        } else {
            std::snprintf(out.text + o, 5, "\\x%02x", c);
            o += 4;
        }
    }
    out.text[o] = '\0';
    return out;
}

}  // namespace

void evlog_init() {
    const char* v = std::getenv(kEventLogEnv);
    // Only the exact text "0" or an empty value keeps the log off; "00" or "false" switches it on.
    gOn = v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

bool evlog_enabled() { return gOn; }

void evlog_line(const char* fmt, ...) {
    if (!gOn) return;
    va_list ap;
    va_start(ap, fmt);
    put_line(fmt, ap);
    va_end(ap);
}

void evlog_start(int port, const char* fifoPath, int rest_ms) {
    if (gOn) put("start port=%d fifo=%s pause_ms=%d pid=%d", port, fifoPath, rest_ms, static_cast<int>(getpid()));
}

void evlog_accept(unsigned int addr, unsigned short port) {
    // Reset ahead of the switch test, because evlog_request counts even while the log is off.
    gRequests = 0;
    if (!gOn) return;
    char ip[INET_ADDRSTRLEN] = "?";
    in_addr a{};
    a.s_addr = addr;
    inet_ntop(AF_INET, &a, ip, sizeof ip);
    std::snprintf(gPeer, sizeof gPeer, "%s:%u", ip, static_cast<unsigned>(ntohs(port)));
    put("accept peer=%s", gPeer);
}

void evlog_request() { ++gRequests; }

void evlog_end(int result) {
    if (gOn) put("end peer=%s requests=%ld result=%d", gPeer, gRequests, result);
}

void evlog_attach(const TeskImgNetCtl& ctl) {
    if (gOn)
        put("attach name=%s size=%dx%d pitch=%d type=%u pid=%d", shown(ctl.shmId).text, ctl.img.dx, ctl.img.dy, ctl.img.pitch,
            static_cast<unsigned>(ctl.img.type), ctl.pid);
}

void evlog_withdraw(const TeskImgNetCtl& ctl, const char* reason) {
    if (gOn)
        put("withdraw name=%s size=%dx%d type=%u pid=%d reason=%s", shown(ctl.shmId).text, ctl.img.dx, ctl.img.dy,
            static_cast<unsigned>(ctl.img.type), ctl.pid, reason);
}

void evlog_refuse(const char* name, int pid, const char* reason) {
    if (gOn) put("refuse name=%s pid=%d reason=%s", shown(name).text, pid, reason);
}

void evlog_refuse_short(long bytes) {
    if (gOn) put("refuse name= pid=- reason=short bytes=%ld", bytes);
}
