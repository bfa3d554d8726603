// The minimal server the end-to-end benchmark measures the real one against: the same protocol, none
// of the per-request work around it (no liveness check, no FIFO poll, no checks of the request). The
// clip and the reply length are the core's (core/window.h), so its replies are the real server's. It
// serves one fixed image, or the placeholder picture when there is none.
#pragma once

#include "core/image.h"

enum class RefForm {
    Copy,  // samples (or draws) every reply into a buffer and sends it with one send
    Wire,  // hands the window's rows to the socket straight from the image; a placeholder picture
           // is drawn once and its bytes sent again and again
};

// Accepts connections on the listening socket one after another and serves them until a connection
// ends with something other than an orderly close. `img` is imgNull for the placeholder. Returns
// only when accept fails.
int ref_serve(int listenFd, const image& img, RefForm form);
