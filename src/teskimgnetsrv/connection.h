// The connection loop: one client's requests from its first to its end.
#pragma once

#include "config.h"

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

// Serves one connection's requests until it ends: 0 in order, a negative code otherwise.
// Never closes sockC.
int imgsrv_teskimgnetclient(int sockC, ImgNetSrvCfg* cfg);
