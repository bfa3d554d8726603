// The zero-copy send: a reply goes to the client's socket from the reply buffer, or, for a window at
// horizontal step 1 of the attached image, straight from the mapping with the header in front, in one
// gathering send.
#pragma once

#include <cstddef>

#include "core/sample.h"
#include "core/image.h"
#include "core/types.h"

// Sends n bytes from p. false when the send failed (the client went away); never raises SIGPIPE.
bool reply_send(int sock, const U8* p, size_t n);

// Sends the 28 header bytes and the window's rows of the first `planes` planes as they lie in the
// image, rows that follow each other in memory as one piece, IOV_MAX pieces per call. 0 once all is
// sent; -1 when the send failed (the client went away); 1 when the kernel could not read the mapping
// (EFAULT: the producer took pages away), with *sent bytes of the reply already on their way: the
// caller then samples the window under the guard and sends the rest from its buffer.
int reply_send_window(int sock, const U8* header, const image& img, I32 planes, I32 bps, const ImgWindow& w, size_t* sent);
