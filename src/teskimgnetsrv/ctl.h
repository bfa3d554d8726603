// Taking control records out of the FIFO and attaching the shared image they name.
#pragma once

#include "core/record.h"

// ctl_update_by_fifo result codes.
enum : int {
    CTL_ERR_READ = -1,       // the FIFO read failed (not EAGAIN)
    CTL_ERR_OPEN = -2,       // shm_open failed (not ENOENT)
    CTL_ERR_TYPE = -3,       // the record's type is not listed
    CTL_ERR_TRUNCATE = -4,   // setting the object's size failed
    CTL_ERR_MAP = -5,        // mapping the object failed
    CTL_ERR_CLASS = -6,      // the channel class is not 1..5
    CTL_ERR_UNMAP_OLD = -7,  // unmapping the previous image failed; the new one stays attached
    CTL_ERR_MALFORMED = -8,  // a short read, an unterminated name, a negative pid or bad dimensions
};

// Takes at most one record from *fdCtl (non-blocking) and, if its object exists, attaches it as the
// live record *ctl, releasing the image attached before. Never waits.
int ctl_update_by_fifo(int* fdCtl, TeskImgNetCtl* ctl);
