// The harness: a client of the wire protocol with deadlines on every wait.
#include "harness_internal.h"

namespace e2e {

using namespace internal;

// ---- TCP client --------------------------------------------------------------------------------

std::string describe(const ImgNetReplyHeader& h) {
    return "{" + std::to_string(h.bytes) + ", " + std::to_string(h.x0) + ", " + std::to_string(h.y0) + ", " +
           std::to_string(h.dx) + ", " + std::to_string(h.dy) + ", " + std::to_string(h.incrx) + ", " +
           std::to_string(h.incry) + "}";
}

Client::~Client() { close(); }

::testing::AssertionResult Client::connect(Ms timeout) {
    // Dropping any earlier connection first lets one Client be connected again and again without
    // leaking a descriptor.
    close();
    return connect_loopback(&fd_, timeout);
}

::testing::AssertionResult Client::send_bytes(std::span<const U8> bytes) {
    if (fd_ < 0) return ::testing::AssertionFailure() << "not connected";
    size_t off = 0;
    while (off < bytes.size()) {
        // send may take only part of the buffer, so the loop goes on from off. MSG_NOSIGNAL turns
        // a peer that has gone into an EPIPE failure of this one call instead of a signal that
        // would end the test process.
        const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ::testing::AssertionFailure() << errno_text("send");
        off += static_cast<size_t>(n);
    }
    // Success means the kernel has taken the bytes; it does not show that the server has read
    // them.
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Client::send_request(const ImgNetRequest& req) {
    std::array<U8, kImgNetRequestSize> b{};
    wire_encode_request(req, b);
    return send_bytes(b);
}

// The deadline is a point in time, not a span per call, so a peer that sends byte by byte cannot
// stretch the wait. got is valid whatever the result, and the callers put it in their failure
// messages. With n == 0 the loop is skipped and the result is 0 without touching the socket.
int Client::read_exact(U8* p, size_t n, Clock::time_point deadline, size_t* got) {
    *got = 0;
    while (*got < n) {
        pollfd pf{fd_, POLLIN, 0};
        const int pr = poll(&pf, 1, ms_left(deadline));
        if (pr < 0 && errno == EINTR) continue;
        if (pr == 0) return 3;
        if (pr < 0) return 4;
        const ssize_t r = ::recv(fd_, p + *got, n - *got, 0);
        if (r < 0 && errno == EINTR) continue;
        // A reset counts as a close: TCP sends one when a socket is closed with unread input, so
        // which of the two arrives depends on what the peer had left to read.
        if (r == 0 || (r < 0 && errno == ECONNRESET)) return *got == 0 ? 1 : 2;
        if (r < 0) return 4;
        *got += static_cast<size_t>(r);
    }
    return 0;
}

::testing::AssertionResult Client::read_reply(Reply* out, Ms timeout) {
    // Each half starts its own deadline, so the whole reply may take up to twice the time-out.
    auto r = read_reply_header(out, timeout);
    if (!r) return r;
    return read_reply_payload(out, timeout);
}

::testing::AssertionResult Client::read_reply_header(Reply* out, Ms timeout) {
    if (fd_ < 0) return ::testing::AssertionFailure() << "not connected";
    const auto deadline = Clock::now() + timeout;
    std::array<U8, kImgNetReplyHeaderSize> hb{};
    size_t got = 0;
    const int rc = read_exact(hb.data(), hb.size(), deadline, &got);
    if (rc == 1) return ::testing::AssertionFailure() << "server closed the connection without a reply";
    if (rc != 0)
        return ::testing::AssertionFailure() << "reply header incomplete: " << got << " of 28 bytes ("
                                             << (rc == 3 ? "time-out" : rc == 2 ? "closed" : "error") << ")";
    wire_decode_header(hb, &out->hdr);
    const int64_t bytes = out->hdr.bytes;
    // read_reply_payload subtracts 28 from this length and allocates the rest. A length of 27
    // would wrap round to a huge size_t there, and one above 1 GiB would allocate that much on the
    // word of a broken header.
    if (bytes < static_cast<int64_t>(kImgNetReplyHeaderSize) || bytes > (int64_t{1} << 30))
        return ::testing::AssertionFailure() << "implausible reply length in header " << describe(out->hdr);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Client::read_reply_payload(Reply* out, Ms timeout) {
    if (fd_ < 0) return ::testing::AssertionFailure() << "not connected";
    const auto deadline = Clock::now() + timeout;
    // Needs the header that read_reply_header has just stored in out. A length of 40 leaves 12
    // payload bytes; a length of 28 leaves none, and the read then succeeds at once.
    out->payload.assign(static_cast<size_t>(out->hdr.bytes) - kImgNetReplyHeaderSize, 0);
    size_t got = 0;
    const int rc = read_exact(out->payload.data(), out->payload.size(), deadline, &got);
    if (rc != 0)
        return ::testing::AssertionFailure()
               << "reply payload incomplete: " << got << " of " << out->payload.size() << " bytes ("
               << (rc == 3 ? "time-out" : rc == 4 ? "error" : "closed") << "), header " << describe(out->hdr);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Client::request(const ImgNetRequest& req, Reply* out, Ms timeout) {
    auto r = send_request(req);
    if (!r) return r;
    return read_reply(out, timeout);
}

::testing::AssertionResult Client::expect_closed_without_reply(Ms timeout) {
    if (fd_ < 0) return ::testing::AssertionFailure() << "not connected";
    U8 b[256];
    size_t got = 0;
    const int rc = read_exact(b, sizeof b, Clock::now() + timeout, &got);
    // Only code 1, an end before the first byte, passes. Bytes followed by a close give 2 and
    // fail, with their count in the message.
    if (rc == 1) return ::testing::AssertionSuccess();
    if (rc == 3 && got == 0)
        return ::testing::AssertionFailure() << "connection still open after " << timeout.count() << " ms";
    return ::testing::AssertionFailure() << "server sent " << got << " bytes before closing";
}

::testing::AssertionResult Client::expect_silence(Ms quiet) {
    if (fd_ < 0) return ::testing::AssertionFailure() << "not connected";
    pollfd pf{fd_, POLLIN, 0};
    const int pr = poll(&pf, 1, static_cast<int>(quiet.count()));
    if (pr == 0) return ::testing::AssertionSuccess();
    char c;
    // Something woke the poll: data or the end of the connection. MSG_PEEK leaves the byte in the
    // queue, so a later read_reply still sees the stream from its start.
    const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return ::testing::AssertionFailure() << "server sent data";
    return ::testing::AssertionFailure() << "server closed the connection";
}

void Client::reset() {
    if (fd_ < 0) return;
    linger l{1, 0};
    // Has to be set before the close, which is what sends the reset.
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
}

void Client::close() { close_fd(&fd_); }

::testing::AssertionResult fetch_once(const ImgNetRequest& req, Reply* out, Ms timeout) {
    Client c;
    auto r = c.connect();
    if (!r) return r;
    r = c.request(req, out, timeout);
    if (!r) return r;
    // The server checks the producer before each receive, the one that meets our end included.
    shutdown(c.fd(), SHUT_WR);
    // Only our sending side is shut, so the server sees the end of the requests while we can still
    // watch for its close. Stray bytes after the reply make this fail too.
    return c.expect_closed_without_reply();
}

}  // namespace e2e
