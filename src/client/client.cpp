/*
 * Fetches windows of a remote image over one TCP connection, one request and one reply at a time.
 * A caller first probes to learn the layout, has client_plan_window check a request against it,
 * sends it with request(), and passes the reply to client_check_reply, since request() itself
 * neither plans nor checks. The layout functions are pure; the connection holds just a descriptor
 * and an I/O time-out, with no lock of its own. A failed send or receive closes the socket,
 * because the byte stream can no longer be matched to replies, while a reply that was read whole
 * but rejected leaves it open.
 */
#include "client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace teskimgnet {

namespace {

ClientStatus status_ok() { return {}; }

// Formats into a fixed buffer, so a message above 511 characters, say with a very long host name,
// is cut short but still terminated. The attribute has the compiler check the arguments against
// the format.
__attribute__((format(printf, 2, 3))) ClientStatus status_err(ClientErr err, const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return {err, buf};
}

// Takes 64 bits so that a quotient of payload lengths can be tested before it is narrowed. 0 and 3
// are refused, which also catches an empty probe payload.
bool bps_valid(int64_t bps) { return bps == 1 || bps == 2 || bps == 4; }

}  // namespace

// Asks for one pixel at an offset meant to lie beyond an image's last column and row. The corner
// that comes back then tells the image size, which client_probe_decode reads.
ImgNetRequest client_probe_request() {
    return ImgNetRequest{kClientProbeOffset, kClientProbeOffset, 1, 1, 1, 1};
}

// Without a producer the window covers the placeholder, as the layout's own size is then 0 x 0 and
// client_plan_window would refuse it.
ImgNetRequest client_whole_request(const ClientLayout& layout, I32 incrx, I32 incry) {
    return ImgNetRequest{0, 0, client_shown_width(layout), client_shown_height(layout), incrx, incry};
}

I32 client_shown_width(const ClientLayout& l) { return l.attached ? l.width : kClientPlaceholderWidth; }

I32 client_shown_height(const ClientLayout& l) { return l.attached ? l.height : kClientPlaceholderHeight; }

// Compares what a probe measures; size_known is left out, so it does not count as a change.
bool client_same_layout(const ClientLayout& a, const ClientLayout& b) {
    return a.attached == b.attached && a.width == b.width && a.height == b.height && a.planes == b.planes &&
           a.bytes_per_sample == b.bytes_per_sample;
}

std::string client_layout_text(const ClientLayout& l) {
    if (!l.attached) return "no producer";
    return std::to_string(l.width) + " x " + std::to_string(l.height) + ", " + client_planes_text(l.planes) +
           " of " + std::to_string(8 * l.bytes_per_sample) + "-bit samples";
}

std::string client_planes_text(int planes) {
    return std::to_string(planes) + (planes == 1 ? " plane" : " planes");
}

std::string client_window_text(I32 x0, I32 y0, I32 dx, I32 dy) {
    return std::to_string(x0) + "," + std::to_string(y0) + "," + std::to_string(dx) + "," + std::to_string(dy);
}

// Derives the layout from where the probe's window ended up. For a 640 x 480 image of three 16-bit
// planes the corner comes back as 639,479, dy as 3 and the payload as 6 bytes: width 639 + 1,
// height 479 + 1, 3 planes, 6 / 3 = 2 bytes per sample. `out` is written on success only.
ClientStatus client_probe_decode(const ImgNetReplyHeader& hdr, size_t payload_len, ClientLayout* out) {
    if (hdr.dx != 1 || hdr.incrx != 1 || hdr.incry != 1)
        return status_err(ClientErr::Probe, "probe reply is not a 1 x 1 window at step 1 (dx %d, step %d,%d)",
                          hdr.dx, hdr.incrx, hdr.incry);
    if (hdr.x0 == kClientProbeOffset && hdr.y0 == kClientProbeOffset) {
        // Offsets unchanged: nothing was clipped, so no producer is attached.
        if (hdr.dy != 1 || payload_len != 1)
            return status_err(ClientErr::Probe,
                              "unclipped probe reply has dy %d and %zu payload bytes, not one placeholder "
                              "byte", hdr.dy, payload_len);
        *out = ClientLayout{false, 0, 0, 1, 1, true};
        return status_ok();
    }
    // The corner must have moved on both axes. One that still equals the probe offset on a single
    // axis is refused here, since the case of both unchanged has already returned.
    if (hdr.x0 < 0 || hdr.x0 >= kClientProbeOffset || hdr.y0 < 0 || hdr.y0 >= kClientProbeOffset)
        return status_err(ClientErr::Probe, "probe reply's corner %d,%d is not the last pixel of an image",
                          hdr.x0, hdr.y0);
    // One row was asked for and the reply's dy counts the rows of all planes together, so here it
    // is the number of planes. The check also keeps the divisions below from dividing by zero.
    if (hdr.dy < 1 || hdr.dy > 3)
        return status_err(ClientErr::Probe, "probe reply has dy %d: not 1 to 3 planes", hdr.dy);
    const int planes = hdr.dy;
    if (payload_len % static_cast<size_t>(planes) != 0 ||
        !bps_valid(static_cast<int64_t>(payload_len / static_cast<size_t>(planes))))
        return status_err(ClientErr::Probe, "probe reply has %zu payload bytes for %d planes: not 1, 2 or 4 "
                          "bytes per sample", payload_len, planes);
    *out = ClientLayout{true, hdr.x0 + 1, hdr.y0 + 1, planes,
                        static_cast<int>(payload_len / static_cast<size_t>(planes)), true};
    return status_ok();
}

// Predicts what the server will serve for `req`: the clipped window, the samples per row and
// column, and the plane layout. It touches no connection, so a bad request is refused before
// anything is sent; client_check_reply runs it again to get the window a reply must match.
ClientStatus client_plan_window(const ClientLayout& layout, const ImgNetRequest& req, ClientWindow* out) {
    if (req.incrx < 1 || req.incry < 1)
        return status_err(ClientErr::Request, "steps must be at least 1 (got %d,%d)", req.incrx, req.incry);
    if (req.x0 < 0 || req.y0 < 0)
        return status_err(ClientErr::Request, "window offsets must not be negative (got %d,%d)", req.x0, req.y0);
    if (req.dx < 1 || req.dy < 1)
        return status_err(ClientErr::Request, "window size must be at least 1 x 1 (got %d x %d)", req.dx, req.dy);
    // Needed although a probed layout always passes, because a caller can build a ClientLayout by
    // hand.
    if (layout.planes < 1 || layout.planes > 3 || !bps_valid(layout.bytes_per_sample))
        return status_err(ClientErr::Request, "layout of %d planes of %d bytes per sample is not servable",
                          layout.planes, layout.bytes_per_sample);
    // Taken from `req` before clipping, so that messages quote the window as the caller gave it.
    const std::string text = client_window_text(req.x0, req.y0, req.dx, req.dy);
    // Summed in 64 bits: x0 = 2147483647 with dx = 1 would overflow 32 bits. Past this point x0 +
    // dx and y0 + dy fit an I32.
    if (int64_t{req.x0} + req.dx > INT32_MAX || int64_t{req.y0} + req.dy > INT32_MAX)
        return status_err(ClientErr::Request, "window %s reaches beyond 32-bit coordinates", text.c_str());
    // Clipping works on a copy. If the size is not known, the window stays as requested and the
    // counts below are the most the reply may hold.
    ImgNetRequest w = req;
    if (layout.attached && layout.size_known) {
        // The one policy of every front end: the server would serve a strip of the last column or row.
        if (!img_window_begins_inside(layout.width, layout.height, req.x0, req.y0))
            return status_err(ClientErr::Request, "window %s lies outside the %d x %d image", text.c_str(),
                              layout.width, layout.height);
        // The descriptor exists for its size alone; its pointers are null, as no pixels are read.
        img_clip_window(image{nullptr, 0, layout.width, layout.height, layout.width, nullptr, nullptr}, &w);
    }
    // Whole steps only, counted after clipping: 640 x 480 at steps 3,7 gives 213 x 68 samples, and
    // the remaining column and 4 rows are dropped. A window clipped to 3 columns at step 4 gives 0
    // and is refused below.
    const int64_t xcnt = w.dx / w.incrx;
    const int64_t ycnt = w.dy / w.incry;
    if (xcnt < 1 || ycnt < 1)
        return status_err(ClientErr::Request, "window of %d x %d pixels holds no whole step of %d,%d", w.dx, w.dy,
                          req.incrx, req.incry);
    // Each count is below 2^31, so their product fits. A reply holds at least a byte per sample, so
    // more samples than the bound are above it, and fewer cannot overflow the reply length.
    const int64_t samples = xcnt * ycnt;
    // The reply header carries the rows of all planes in its 32-bit dy, hence the first test. The
    // tests run in this order so that img_reply_bytes sees just sample counts within the bound.
    if (int64_t{w.dy} * layout.planes > INT32_MAX || samples > kClientMaxReplyBytes ||
        img_reply_bytes(xcnt, ycnt, layout.planes, 8 * layout.bytes_per_sample) > kClientMaxReplyBytes)
        return status_err(ClientErr::Request, "window of %lld x %lld samples gives a reply above %d bytes",
                          static_cast<long long>(xcnt), static_cast<long long>(ycnt), kClientMaxReplyBytes);
    if (!layout.attached && samples > kImgMaxPlaceholderPixels)
        return status_err(ClientErr::Request, "placeholder window of %lld x %lld samples is above the server's "
                          "limit of %lld", static_cast<long long>(xcnt), static_cast<long long>(ycnt),
                          static_cast<long long>(kImgMaxPlaceholderPixels));
    *out = ClientWindow{w.x0,    w.y0,    w.dx, w.dy, w.incrx, w.incry, static_cast<I32>(xcnt),
                        static_cast<I32>(ycnt), layout.planes, layout.bytes_per_sample};
    return status_ok();
}

// Decides whether a reply belongs to the layout it was planned by, since the image may have been
// replaced between the probe and the request. Disagreement gives Mismatch, which tells the caller
// to probe again; a request that cannot be planned keeps the error of client_plan_window. `out`
// gets the window actually served.
ClientStatus client_check_reply(const ClientLayout& layout, const ImgNetRequest& req,
                                const ClientReply& reply, ClientWindow* out) {
    const ImgNetReplyHeader& h = reply.hdr;
    // The header's byte count includes the header itself. A count below the header size turns
    // negative here and so matches no payload.
    const int64_t payload = int64_t{h.bytes} - static_cast<int64_t>(kImgNetReplyHeaderSize);
    if (static_cast<int64_t>(reply.payload.size()) != payload)
        return status_err(ClientErr::Mismatch, "reply holds %zu payload bytes, its byte count says %lld",
                          reply.payload.size(), static_cast<long long>(payload));
    // Once the steps equal the request's, and the plan below has refused steps under 1, the
    // divisions by h.incrx and h.incry cannot divide by zero.
    if (h.incrx != req.incrx || h.incry != req.incry)
        return status_err(ClientErr::Mismatch, "reply has steps %d,%d for a request of %d,%d", h.incrx, h.incry,
                          req.incrx, req.incry);
    ClientWindow plan;
    ClientStatus st = client_plan_window(layout, req, &plan);
    if (!st.ok()) return st;
    // Catches some changes of plane count by itself; others show up in the window comparison. With
    // 3 planes planned and 480 rows asked for, a one-plane reply has dy 480, which divides by 3
    // but gives 160 rows instead of 480.
    if (h.dy < 1 || h.dy % plan.planes != 0)
        return status_err(ClientErr::Mismatch, "reply's height %d is no multiple of %d planes: the image changed",
                          h.dy, plan.planes);
    const I32 servedDy = h.dy / plan.planes;
    // With a known size the clipped window must match exactly. Otherwise the server may have
    // clipped to a size the client has not seen, so a smaller window is accepted as long as it
    // does not exceed the request.
    if (layout.size_known) {
        if (h.x0 != plan.x0 || h.y0 != plan.y0 || h.dx != plan.dx || servedDy != plan.dy)
            return status_err(ClientErr::Mismatch,
                              "reply serves the window %d,%d,%d,%d instead of %d,%d,%d,%d: the image changed",
                              h.x0, h.y0, h.dx, servedDy, plan.x0, plan.y0, plan.dx, plan.dy);
    } else if (h.x0 < 0 || h.y0 < 0 || h.dx < 1 || h.dx > req.dx || servedDy > req.dy) {
        return status_err(ClientErr::Mismatch, "reply serves the window %d,%d,%d,%d for a request of %d,%d,%d,%d",
                          h.x0, h.y0, h.dx, servedDy, req.x0, req.y0, req.dx, req.dy);
    }
    ClientWindow w{h.x0, h.y0, h.dx, servedDy, h.incrx, h.incry, h.dx / h.incrx, servedDy / h.incry,
                   plan.planes, plan.bytes_per_sample};
    // Catches a change of sample size, which leaves the window as it was: 640 x 480 samples in one
    // plane need 307200 payload bytes at 1 byte each but 614400 at 2.
    const int64_t want = img_reply_bytes(w.xcnt, w.ycnt, w.planes, 8 * w.bytes_per_sample);
    if (w.xcnt < 1 || w.ycnt < 1 || want != h.bytes)
        return status_err(ClientErr::Mismatch,
                          "reply of %d bytes does not hold %d planes of %d x %d samples of %d bytes: the image "
                          "changed", h.bytes, w.planes, w.xcnt, w.ycnt, w.bytes_per_sample);
    *out = w;
    return status_ok();
}

// Closes without the farewell request that end() sends.
ClientConnection::~ClientConnection() { close(); }

ClientConnection::ClientConnection(ClientConnection&& other) noexcept
    : fd_(other.fd_), io_timeout_ms_(other.io_timeout_ms_) {
    // The descriptor has one owner; without this the destructor of `other` would close the socket
    // now held here.
    other.fd_ = -1;
}

ClientConnection& ClientConnection::operator=(ClientConnection&& other) noexcept {
    if (this != &other) {
        // Drops the connection held so far, whose descriptor would otherwise leak. The
        // self-assignment test keeps this from closing the very socket being kept.
        close();
        fd_ = other.fd_;
        io_timeout_ms_ = other.io_timeout_ms_;
        other.fd_ = -1;
    }
    return *this;
}

// May be called repeatedly: fd_ is -1 whenever nothing is open, and the other methods test for
// that.
void ClientConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Sends an all-zero request before closing. It cannot be confused with a planned one, as
// client_plan_window refuses a dx below 1. The result is ignored because the socket is closed
// either way.
void ClientConnection::end() {
    if (fd_ < 0) return;
    std::array<U8, kImgNetRequestSize> raw{};  // all zero: dx 0
    (void)::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
    close();
}

// Tries each resolved address in turn until one accepts, and otherwise returns the error of the
// last one tried. An earlier connection is closed first, even if the new one then fails.
ClientStatus ClientConnection::connect(const std::string& host, int port, int timeout_ms) {
    close();
    addrinfo hints{};
    // Accepts IPv4 and IPv6 addresses alike; the port is passed as digits, so no service name is
    // looked up.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    addrinfo* res = nullptr;
    const int gai = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (gai != 0)
        return status_err(ClientErr::Resolve, "cannot resolve host %s: %s", host.c_str(), gai_strerror(gai));

    // One deadline for all addresses together, counted from the end of name resolution. After it
    // has passed, the remaining addresses still get one poll each with no wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    ClientStatus st = status_err(ClientErr::Connect, "cannot connect to %s:%d", host.c_str(), port);
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        // Non-blocking just for the connect, so that poll can bound the wait by the time-out
        // instead of the system's own limit.
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            st = status_err(ClientErr::Connect, "cannot create a socket: %s", strerror(errno));
            continue;
        }
        int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        int err = rc == 0 ? 0 : errno;
        if (err == EINPROGRESS) {
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now()).count();
                // Polled at least once, so a time-out of 0 still sees a connection already made.
                pollfd p{fd, POLLOUT, 0};
                rc = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
                // A signal is no failure: the loop works out the remaining time again, so
                // interruptions do not extend the deadline.
                if (rc < 0 && errno == EINTR) continue;
                if (rc < 0) {
                    err = errno;
                } else if (rc == 0) {
                    err = ETIMEDOUT;
                } else {
                    // Writability only says that the attempt has ended. SO_ERROR holds its
                    // outcome, 0 for success or the error that becomes this address's failure.
                    socklen_t len = sizeof err;
                    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
                }
                break;
            }
        }
        if (err == 0) {
            const int flags = fcntl(fd, F_GETFL);
            const int one = 1;
            // Back to blocking mode: with no time-out set, wait_ready returns at once and send and
            // recv must do the waiting. A socket left non-blocking would fail with EAGAIN there.
            if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
                st = status_err(ClientErr::Connect, "cannot configure the socket: %s", strerror(errno));
                ::close(fd);
                continue;
            }
            // Requests are tiny and each one waits for its reply: send them at once.
            (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fd_ = fd;
            freeaddrinfo(res);
            return status_ok();
        }
        ::close(fd);
        if (err == ETIMEDOUT)
            st = status_err(ClientErr::Timeout, "timed out connecting to %s:%d after %d ms", host.c_str(), port,
                            timeout_ms);
        else
            st = status_err(ClientErr::Connect, "cannot connect to %s:%d: %s", host.c_str(), port, strerror(err));
    }
    freeaddrinfo(res);
    return st;
}

// A negative time-out means no limit, expressed as the largest time point, which wait_ready
// recognises.
ClientConnection::Clock::time_point ClientConnection::io_deadline() const {
    if (io_timeout_ms_ < 0) return Clock::time_point::max();
    return Clock::now() + std::chrono::milliseconds(io_timeout_ms_);
}

// Waits until fd_ is ready for `events`. `what` completes the time-out message, and the caller
// passes a fixed deadline so that several waits can share one limit.
ClientStatus ClientConnection::wait_ready(short events, const char* what, Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) return status_ok();
    for (;;) {
        // Rounded up, so the wait does not end just before the deadline; polled at least once, so a
        // socket that is ready passes even at the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd_, events, 0};
        const int rc = ::poll(&p, 1, left > 0 ? static_cast<int>(std::min<int64_t>(left, INT32_MAX)) : 0);
        if (rc > 0) return status_ok();  // ready, or an error/hang-up the next call reports
        if (rc == 0)
            return status_err(ClientErr::Timeout, "timed out after %d ms waiting to %s", io_timeout_ms_, what);
        if (errno != EINTR) return status_err(ClientErr::Io, "poll failed: %s", strerror(errno));
    }
}

// Sends one encoded request. NoReply is kept apart from Io so that a caller can tell a server that
// hung up from a local failure.
ClientStatus ClientConnection::send_request(const ImgNetRequest& req) {
    if (fd_ < 0) return status_err(ClientErr::NotConnected, "not connected");
    std::array<U8, kImgNetRequestSize> raw{};
    wire_encode_request(req, raw);
    // The server takes a request in one receive, so it goes out in one send; a failure may leave part
    // of it sent, so the connection is closed whatever went wrong.
    ClientStatus st = wait_ready(POLLOUT, "send a request", io_deadline());
    if (!st.ok()) {
        close();
        return st;
    }
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; the default SIGPIPE would
        // end the process.
        n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // Saved before close(), which may overwrite errno.
    const int err = errno;
    if (n == static_cast<ssize_t>(raw.size())) return status_ok();
    close();
    if (n < 0 && (err == EPIPE || err == ECONNRESET))
        return status_err(ClientErr::NoReply, "server closed the connection without a reply");
    if (n < 0) return status_err(ClientErr::Io, "send failed: %s", strerror(err));
    return status_err(ClientErr::Io, "sent only %zd of the %zu request bytes", n, raw.size());
}

// Reads exactly `len` bytes, however the stream splits them; a length of 0 succeeds without
// waiting. `got` is valid on failure too, and receive_reply uses it for its messages and to trim
// the payload. Truncated comes back without a message, as the caller knows which part was being
// read.
ClientStatus ClientConnection::recv_all(U8* buf, size_t len, size_t* got, Clock::time_point deadline) {
    *got = 0;
    while (*got < len) {
        ClientStatus st = wait_ready(POLLIN, "receive a reply", deadline);
        if (!st.ok()) return st;
        const ssize_t n = ::recv(fd_, buf + *got, len - *got, 0);
        if (n < 0 && errno == EINTR) continue;
        // A reset counts as the end of the connection: the server may go away with our request unread.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return {ClientErr::Truncated, {}};
        if (n < 0) return status_err(ClientErr::Io, "receive failed: %s", strerror(errno));
        *got += static_cast<size_t>(n);
    }
    return status_ok();
}

// Reads the header, then as many payload bytes as its count announces. Both parts share one
// deadline, so a server that sends in small pieces cannot stretch the time-out.
ClientStatus ClientConnection::receive_reply(ClientReply* reply) {
    if (fd_ < 0) return status_err(ClientErr::NotConnected, "not connected");
    // Any failure leaves the stream out of step with the replies: the connection is closed.
    const Clock::time_point deadline = io_deadline();
    std::array<U8, kImgNetReplyHeaderSize> raw{};
    size_t got = 0;
    ClientStatus st = recv_all(raw.data(), raw.size(), &got, deadline);
    if (!st.ok()) {
        close();
        if (st.err != ClientErr::Truncated) return st;
        // Nothing at all arrived, which is reported differently from a header cut off midway.
        if (got == 0) return status_err(ClientErr::NoReply, "server closed the connection without a reply");
        return status_err(ClientErr::Truncated, "connection closed after %zu of the %zu header bytes", got,
                          raw.size());
    }
    wire_decode_header(raw, &reply->hdr);
    const I32 bytes = reply->hdr.bytes;
    // Checked before the count is used: a smaller one would wrap around in the unsigned
    // subtraction below, and a larger one would decide how much memory is allocated. A count equal
    // to the header size is valid and means an empty payload.
    if (bytes < static_cast<I32>(kImgNetReplyHeaderSize) || bytes > kClientMaxReplyBytes) {
        close();
        return status_err(ClientErr::ByteCount, "reply byte count %d is outside %zu to %d", bytes,
                          kImgNetReplyHeaderSize, kClientMaxReplyBytes);
    }
    const size_t len = static_cast<size_t>(bytes) - kImgNetReplyHeaderSize;
    try {
        // A buffer passed in by the caller is reused: if its capacity suffices, nothing is
        // allocated, and only bytes beyond its old size are cleared.
        reply->payload.resize(len);
    } catch (const std::bad_alloc&) {
        // The payload is still unread, and its bytes would be taken for the next reply's header.
        close();
        return status_err(ClientErr::NoMemory, "cannot allocate %zu bytes for a reply", len);
    }
    st = recv_all(reply->payload.data(), len, &got, deadline);
    if (!st.ok()) {
        close();
        // Leaves just the bytes that did arrive, not the stale or zero ones behind them.
        reply->payload.resize(got);
        if (st.err != ClientErr::Truncated) return st;
        return status_err(ClientErr::Truncated, "connection closed after %zu of the %d reply bytes",
                          got + kImgNetReplyHeaderSize, bytes);
    }
    return status_ok();
}

// The send and the reply each get their own deadline, so with a time-out of 5000 ms the call can
// wait about twice that.
ClientStatus ClientConnection::request(const ImgNetRequest& req, ClientReply* reply) {
    ClientStatus st = send_request(req);
    if (!st.ok()) return st;
    return receive_reply(reply);
}

ClientStatus ClientConnection::probe_once(ClientLayout* out) {
    ClientReply reply;
    ClientStatus st = request(client_probe_request(), &reply);
    if (!st.ok()) return st;
    return client_probe_decode(reply.hdr, reply.payload.size(), out);
}

// Repeats the probe until enough replies in a row agree, with separate thresholds for an attached
// image and for the placeholder. An error in one probe ends the whole call at once; running out of
// probes gives Unsettled and leaves the connection open. `seen`, if given, receives every decoded
// layout, also when the call fails.
ClientStatus ClientConnection::probe(ClientLayout* out, int max_probes, std::vector<ClientLayout>* seen) {
    if (seen != nullptr) seen->clear();
    std::string changes;  // the layouts seen, each change once
    ClientLayout last;
    int agreeing = 0;
    for (int i = 0; i < max_probes; ++i) {
        ClientLayout l;
        ClientStatus st = probe_once(&l);
        if (!st.ok()) return st;
        if (seen != nullptr) seen->push_back(l);
        // `last` means nothing before the first reply, hence the test of `agreeing`. For layouts
        // A, B, B the counter runs 1, 1, 2 and the text becomes "A; B"; a return to an earlier
        // layout is listed again.
        if (agreeing > 0 && client_same_layout(l, last)) {
            ++agreeing;
        } else {
            agreeing = 1;
            changes += (changes.empty() ? "" : "; ") + client_layout_text(l);
        }
        last = l;
        // The threshold follows the newest layout, and all replies counted in `agreeing` equal it,
        // `attached` included.
        if (agreeing >= (l.attached ? kClientSettleAttached : kClientSettlePlaceholder)) {
            *out = l;
            return status_ok();
        }
    }
    return status_err(ClientErr::Unsettled, "the image kept changing over %d probes: %s", max_probes,
                      changes.c_str());
}

}  // namespace teskimgnet
