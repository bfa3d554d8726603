// The connection loop: one client's requests from its first to its end.
#pragma once

#include "config.h"

// A connection that has sent nothing for this long is ended like a client that vanished (result 0)
// when another connection is waiting in the listen queue, so that a silent client cannot keep every
// other client out. Alone it keeps the server as long as it likes (a viewer paused by its user), and a
// client that pauses less than this between requests is never cut. One minute lets a person pausing
// an interactive viewer come back to it while someone else waits.
inline constexpr int kImgSrvIdleMs = 60000;
// For tests only: the environment variable that shortens the bound (milliseconds, 1 to
// kImgSrvIdleMs; any other value is ignored), so that a test need not wait a minute.
inline constexpr const char* kImgSrvTestIdleEnv = "TESKIMGNET_TEST_IDLE_MS";

// The idle bound of the connections served from now on: kImgSrvIdleMs, or the shorter bound of
// kImgSrvTestIdleEnv when it holds one. Returns the bound in effect.
int imgsrv_idle_from_env();
// The test seam behind it: sets the bound (1 to kImgSrvIdleMs; others give kImgSrvIdleMs).
void imgsrv_set_idle_ms(int ms);

// The listening socket, whose queue tells the connection loop that another client waits; -1 (as in
// tests of the loop alone) leaves every client its connection however long it is silent.
void imgsrv_watch_listener(int sock);

// Serves one connection's requests until it ends: 0 in order, a negative code otherwise.
// Never closes sockC.
int imgsrv_teskimgnetclient(int sockC, ImgNetSrvCfg* cfg);
