// The server's configuration and state: one record, owned by main for the whole run.
#pragma once

#include "core/record.h"
#include "core/types.h"

struct ImgNetSrvCfg {
    int port;           // TCP port of the listener
    int fdCtl;          // the open control FIFO; -1 while none is open
    TeskImgNetCtl ctl;  // the live record: the attached producer, or detached (pid -1)
    I32 rest_ms;        // pause after each reply; 0 or below: none
};
