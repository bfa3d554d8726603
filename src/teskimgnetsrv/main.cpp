// teskimgnetsrv: serves windows of a producer's shared image on TCP port 2002.
#include <csignal>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "eventlog.h"
#include "fifo_lock.h"
#include "privilege.h"
#include "process.h"
#include "sender.h"
#include "imgsrv.h"
#include "core/wire.h"

int main(int argc, char** argv) {
    // Nothing may end the server by SIGPIPE: not a vanished client (its sends also pass MSG_NOSIGNAL),
    // and not a closed pipe on stdout when the buffered messages are flushed at exit.
    signal(SIGPIPE, SIG_IGN);

    ImgNetSrvCfg cfg;
    std::memset(&cfg, 0, sizeof cfg);
    cfg.port = kImgNetPort;
    cfg.fdCtl = -1;
    cfg.ctl.pid = -1;
    cfg.ctl.shmFd = -1;

    if (process_opts(argc, argv, &cfg.rest_ms) < 0) return -1234;
    evlog_init();
    imgsrv_idle_from_env();
    sender_init(getpid(), geteuid());

    if (install_stop_signals() < 0) {
        printf("Signal Handling failed!\n");
        return -1;
    }

    const int rc = create_fifo_teskimgnetctl(&cfg.fdCtl);
    if (rc < 0) {
        printf("Lock File/shmkey generation failed (%d)!\n", rc);
        return -2;
    }

    // From here on the serving process holds no privilege; the broker answers what needs it.
    if (const int s = srv_separate(cfg.fdCtl); s < 0) {
        printf("Lock File/shmkey generation failed (%d)!\n", s);
        remove_fifo_teskimgnetctl(&cfg.fdCtl);
        return -2;
    }

    ctl_reset(&cfg.ctl);
    evlog_start(cfg.port, kTeskImgNetCtlPath, cfg.rest_ms);

    const int c = imgsrv_loop(&cfg);
    printf("Server Loop returned with Error %d!\n", c);
    evlog_line("exit code=%d", c);
    fflush(stdout);  // before a stop signal could end the process with the message still buffered
    remove_fifo_teskimgnetctl(&cfg.fdCtl);
    return -3;
}
