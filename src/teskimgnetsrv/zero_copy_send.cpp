#include "zero_copy_send.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "core/wire.h"

namespace {

// MSG_NOSIGNAL: a vanished client makes the send fail instead of ending the process.
ssize_t send_some(int sock, iovec* iov, size_t n, bool more) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = n;
    // MSG_MORE while further pieces of the reply follow: no short segment goes out between calls.
    return sendmsg(sock, &m, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
}

}  // namespace

bool reply_send(int sock, const U8* p, size_t n) {
    while (n > 0) {
        const ssize_t s = send(sock, p, n, MSG_NOSIGNAL);
        if (s < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += s;
        n -= static_cast<size_t>(s);
    }
    return true;
}

int reply_send_window(int sock, const U8* header, const image& img, I32 planes, I32 bps, const ImgWindow& w, size_t* sent) {
    ImgRowRuns runs(img, planes, bps, w);
    iovec iov[IOV_MAX];
    iov[0] = iovec{const_cast<U8*>(header), kImgNetReplyHeaderSize};  // sendmsg only reads through it
    size_t n = 1 + static_cast<size_t>(runs.next(iov + 1, IOV_MAX - 1));
    size_t at = 0;  // first piece not wholly sent
    *sent = 0;
    while (at < n) {
        ssize_t s = send_some(sock, iov + at, n - at, !runs.done());
        if (s < 0) {
            if (errno == EINTR) continue;
            // EFAULT: the kernel could not read the mapping (the producer took pages away).
            return errno == EFAULT ? 1 : -1;
        }
        *sent += static_cast<size_t>(s);
        while (at < n && static_cast<size_t>(s) >= iov[at].iov_len) s -= static_cast<ssize_t>(iov[at++].iov_len);
        if (at < n) {
            iov[at].iov_base = static_cast<U8*>(iov[at].iov_base) + s;
            iov[at].iov_len -= static_cast<size_t>(s);
        }
        if (!runs.done() && at > 0) {
            // Move what is left of this batch to the front and fill the array up again.
            std::memmove(iov, iov + at, (n - at) * sizeof *iov);
            n -= at;
            at = 0;
            n += static_cast<size_t>(runs.next(iov + n, static_cast<int>(IOV_MAX - n)));
        }
    }
    return 0;
}
