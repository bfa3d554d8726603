// The TCP listener: port 2002 on every local IPv4 address, one connection at a time.
#pragma once

#include "config.h"

// A peer that vanishes without a FIN or a reset is noticed within about half a minute: keepalive
// probes after 10 s of silence, every 5 s, 4 unanswered end the connection (ETIMEDOUT); a send whose
// data stays unacknowledged for 30 s fails the same way.
inline constexpr int kImgSrvKeepIdleS = 10;
inline constexpr int kImgSrvKeepIntvlS = 5;
inline constexpr int kImgSrvKeepCnt = 4;
inline constexpr unsigned kImgSrvUserTimeoutMs = 30000;

// Sets keepalive and the user timeout above on an accepted connection. 0; -1 when one option could
// not be set.
int imgsrv_keepalive(int sockC);

// Serves clients one after another until something fails; returns only a negative code.
int imgsrv_loop(ImgNetSrvCfg* cfg);
// Serves one accepted connection; the result of imgsrv_teskimgnetclient unchanged.
int imgsrv_interact(int sockC, ImgNetSrvCfg* cfg);
