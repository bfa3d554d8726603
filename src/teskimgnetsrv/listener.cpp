/*
 * Binds one TCP socket and serves accepted clients strictly in turn: the next accept happens only
 * after the current connection's handler has returned and its socket is closed. The handler's
 * result steers the loop: a negative one closes the listening socket and ends the loop, any other
 * lets the next client in. Each error return after the socket exists closes it first.
 */
#include "listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "connection.h"
#include "eventlog.h"
#include "results.h"

namespace {

// The start-up failure of the listener in words, on standard error when the event log is on
// (standard output keeps only the fixed message that main prints).
int listen_failed(int code, const char* what, int port) {
    // Saved first, because the calls below may change errno.
    const int e = errno;
    if (!evlog_enabled()) return code;
    if (code == IMGSRV_ERR_BIND || code == IMGSRV_ERR_LISTEN)
        std::fprintf(stderr, "teskimgnetsrv: cannot listen on 0.0.0.0:%d: %s\n", port, std::strerror(e));
    else
        std::fprintf(stderr, "teskimgnetsrv: cannot %s: %s\n", what, std::strerror(e));
    return code;
}

}  // namespace

int imgsrv_loop(ImgNetSrvCfg* cfg) {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) return listen_failed(IMGSRV_ERR_SOCKET, "create the listening socket", cfg->port);
    const int y = 1;
    // Has to precede bind: it lets a restarted server bind the port while old connections linger
    // in TIME_WAIT.
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &y, sizeof y) != 0) {
        listen_failed(IMGSRV_ERR_REUSEADDR, "set SO_REUSEADDR on the listening socket", cfg->port);
        close(sock);
        return IMGSRV_ERR_REUSEADDR;
    }
    sockaddr_in servAddr{};
    servAddr.sin_family = AF_INET;
    servAddr.sin_port = htons(static_cast<uint16_t>(cfg->port));
    servAddr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(sock, reinterpret_cast<sockaddr*>(&servAddr), sizeof servAddr) != 0) {
        // Reported before close, which could overwrite errno. The null text is fine here, since
        // the bind and listen codes take the branch that never prints it.
        listen_failed(IMGSRV_ERR_BIND, nullptr, cfg->port);
        close(sock);
        return IMGSRV_ERR_BIND;
    }
    imgsrv_watch_listener(sock);
    for (;;) {
        // Repeating listen on a listening socket merely sets the backlog again. While one client
        // is served, the kernel queues the next ones, up to that small backlog.
        if (listen(sock, 1) != 0) {
            listen_failed(IMGSRV_ERR_LISTEN, nullptr, cfg->port);
            close(sock);
            return IMGSRV_ERR_LISTEN;
        }
        sockaddr_in cliAddr{};
        socklen_t len = sizeof cliAddr;
        const int sockC = accept(sock, reinterpret_cast<sockaddr*>(&cliAddr), &len);
        if (sockC < 0) continue;  // not a failure of the listener: listen and accept again
        // Address and port are passed on in network byte order, as accept filled them in.
        evlog_accept(cliAddr.sin_addr.s_addr, cliAddr.sin_port);
        // Best effort: without it the connection still serves, it only waits longer for a lost peer.
        (void)imgsrv_keepalive(sockC);
        const int rc = imgsrv_interact(sockC, cfg);
        evlog_end(rc);
        close(sockC);
        if (rc < 0) {
            close(sock);
            return listener_result(rc);
        }
    }
}

int imgsrv_keepalive(int sockC) {
    const int on = 1;
    const int idle = kImgSrvKeepIdleS, intvl = kImgSrvKeepIntvlS, cnt = kImgSrvKeepCnt;
    const unsigned userTimeout = kImgSrvUserTimeoutMs;
    // The chain stops at the first option that fails; those already set stay in force. A silent
    // peer is given up after 10 + 4 * 5 = 30 s, matching the 30000 ms user timeout for
    // unacknowledged data.
    const bool ok = setsockopt(sockC, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
                    setsockopt(sockC, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
                    setsockopt(sockC, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl) == 0 &&
                    setsockopt(sockC, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt) == 0 &&
                    setsockopt(sockC, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout) == 0;
    return ok ? 0 : -1;
}

int imgsrv_interact(int sockC, ImgNetSrvCfg* cfg) { return imgsrv_teskimgnetclient(sockC, cfg); }
