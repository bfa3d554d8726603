// The FIFO poll: taking control records out of the FIFO and attaching the shared image they name.
#pragma once

#include "core/record.h"
#include "results.h"

// Takes at most one record from *fdCtl (non-blocking), or when none waits there from fdLeft (the
// FIFO a takeover replaced; -1 for none), and, if its object exists, attaches it as the live record
// *ctl, releasing the image attached before. Never waits. 0 or a CTL_ERR_ code (results.h).
int ctl_update_by_fifo(int* fdCtl, TeskImgNetCtl* ctl, int fdLeft = -1);
