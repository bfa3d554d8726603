// The server's result codes, in one table. Each operation returns 0 or a small negative code of its
// own; the connection loop turns a failing operation's code r into r * 100 - k, where k names the loop
// step that failed (LoopStep), and the listener turns a failed connection's result rc into
// rc * 10 - 5. So -7055 is the FIFO poll's -7 inside the loop's FIFO-poll step inside the listener.
// The tables in docs/protocol.md and teskimgnetsrv(8) list the same codes.
#pragma once

// The loop steps whose failures are composed as r * 100 - k.
enum class LoopStep : int {
    Liveness = 1,     // the liveness check could not be made (the broker is gone): -201
    DetachType = 2,   // detach: the type of the attached image could not be resolved: -202
    DetachUnmap = 3,  // detach: unmapping the image failed: -103
    FifoPoll = 5,     // ctl_update_by_fifo failed: -105 ... -705
    RequestType = 8,  // the type of the image a request is served from could not be resolved: -208
};

constexpr int loop_result(int r, LoopStep k) { return r * 100 - static_cast<int>(k); }

// The connection loop's codes of its own, not composed.
enum : int {
    IMGSRV_ERR_UNLINK = -4,      // detach: removing the shared-memory name failed (not ENOENT)
    IMGSRV_ERR_RECV = -6,        // receive failed (not ECONNRESET, ETIMEDOUT or the idle bound)
    IMGSRV_ERR_SHORT = -7,       // 1 to 23 bytes received
    IMGSRV_ERR_EMPTY = -9,       // the served window holds no whole step
    IMGSRV_ERR_ALLOC = -10,      // reply buffer allocation failed
    IMGSRV_ERR_SEND = -11,       // send failed
    IMGSRV_ERR_REQUEST = -12,    // a request the steps cannot serve safely
    IMGSRV_ERR_TOO_LARGE = -13,  // a window whose reply is too large to build
};

// The listener's own codes; a failed connection's result rc comes back as listener_result(rc).
enum : int {
    IMGSRV_ERR_SOCKET = -1,
    IMGSRV_ERR_REUSEADDR = -2,
    IMGSRV_ERR_BIND = -3,
    IMGSRV_ERR_LISTEN = -4,
};

inline constexpr int kListenerConnectionStep = 5;
constexpr int listener_result(int rc) { return rc * 10 - kListenerConnectionStep; }

// ctl_update_by_fifo's codes (the FIFO poll).
enum : int {
    CTL_ERR_READ = -1,       // the FIFO read failed (not EAGAIN)
    CTL_ERR_OPEN = -2,       // opening the object failed for a reason of the server's own
    CTL_ERR_TYPE = -3,       // the record's type is not listed
    CTL_ERR_TRUNCATE = -4,   // growing the object to the record's size failed
    CTL_ERR_MAP = -5,        // mapping the object failed
    CTL_ERR_CLASS = -6,      // the channel class is not 1..5
    CTL_ERR_UNMAP_OLD = -7,  // unmapping the previous image failed; the new one stays attached
};

static_assert(listener_result(loop_result(CTL_ERR_UNMAP_OLD, LoopStep::FifoPoll)) == -7055);
static_assert(listener_result(IMGSRV_ERR_SHORT) == -75);
static_assert(loop_result(-2, LoopStep::Liveness) == -201);
