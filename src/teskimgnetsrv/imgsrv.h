// The server's configuration and state, the TCP listener and the client connection loop.
#pragma once

#include "core/record.h"
#include "core/types.h"

struct ImgNetSrvCfg {
    int port;           // TCP port of the listener
    int fdCtl;          // the open control FIFO; -1 while none is open
    TeskImgNetCtl ctl;  // the live record: the attached producer, or detached (pid -1)
    I32 rest_ms;        // pause after each reply; 0 or below: none
};

// Listener result codes. A failed connection rc comes back as rc * 10 - 5.
enum : int {
    IMGSRV_ERR_SOCKET = -1,
    IMGSRV_ERR_REUSEADDR = -2,
    IMGSRV_ERR_BIND = -3,
    IMGSRV_ERR_LISTEN = -4,
};

// Connection loop result codes of its own; the others are composed as r * 100 - step.
enum : int {
    IMGSRV_ERR_UNLINK = -4,     // detach: removing the shared-memory name failed
    IMGSRV_ERR_RECV = -6,       // receive failed (not ECONNRESET)
    IMGSRV_ERR_SHORT = -7,      // 1 to 23 bytes received
    IMGSRV_ERR_EMPTY = -9,      // the served window holds no whole step
    IMGSRV_ERR_ALLOC = -10,     // reply buffer allocation failed
    IMGSRV_ERR_SEND = -11,      // send failed
    IMGSRV_ERR_REQUEST = -12,   // a request the steps cannot serve safely
    IMGSRV_ERR_TOO_LARGE = -13, // a window whose reply is too large to build
};

// A peer that vanishes without a FIN or a reset is noticed within about half a minute: keepalive
// probes after 10 s of silence, every 5 s, 4 unanswered end the connection (ETIMEDOUT); a send whose
// data stays unacknowledged for 30 s fails the same way.
inline constexpr int kImgSrvKeepIdleS = 10;
inline constexpr int kImgSrvKeepIntvlS = 5;
inline constexpr int kImgSrvKeepCnt = 4;
inline constexpr unsigned kImgSrvUserTimeoutMs = 30000;

// A connection that sends no request for this long is ended like a client that vanished (result 0),
// so that a silent client cannot keep every other client out. A viewer paused by its user between
// requests is let go as well: a client that wants to keep its place sends a request within the bound
// (the hub requests without pause). One minute lets a person pausing an interactive viewer come back
// to it, and the next client waits at most that long.
inline constexpr int kImgSrvIdleMs = 60000;
// For tests only: the environment variable that shortens the bound (milliseconds, 1 to
// kImgSrvIdleMs; any other value is ignored), so that a test need not wait a minute.
inline constexpr const char* kImgSrvTestIdleEnv = "TESKIMGNET_TEST_IDLE_MS";

// The idle bound of the connections served from now on: kImgSrvIdleMs, or the shorter bound of
// kImgSrvTestIdleEnv when it holds one. Returns the bound in effect.
int imgsrv_idle_from_env();
// The test seam behind it: sets the bound (1 to kImgSrvIdleMs; others give kImgSrvIdleMs).
void imgsrv_set_idle_ms(int ms);

// Sets keepalive and the user timeout above on an accepted connection. 0; -1 when one option could
// not be set.
int imgsrv_keepalive(int sockC);

// Serves clients one after another until something fails; returns only a negative code.
int imgsrv_loop(ImgNetSrvCfg* cfg);
// Serves one accepted connection; the result of imgsrv_teskimgnetclient unchanged.
int imgsrv_interact(int sockC, ImgNetSrvCfg* cfg);
// Serves one connection's requests until it ends: 0 in order, a negative code otherwise.
// Never closes sockC.
int imgsrv_teskimgnetclient(int sockC, ImgNetSrvCfg* cfg);
