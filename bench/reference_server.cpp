/*
 * Answers image window requests on accepted stream sockets, one connection after another, with
 * either of two ways of moving the same payload. Each request is decoded, clipped and sized, then
 * answered with a header and the samples. One form builds the whole reply in a single buffer; the
 * other gathers the header and payload from separate places, sending unstrided rows straight from
 * image memory. Sizing rewrites the request in place, so it has to come before the header and the
 * sampling, which both use the clipped window.
 */
#include "reference_server.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "core/placeholder.h"
#include "core/window.h"
#include "core/wire.h"

namespace {

// A closed peer, a receive error, a short request and a width of zero all give false, so the
// serving loops treat each of them as the normal end of the connection.
bool recv_request(int fd, ImgNetRequest* req) {
    U8 raw[kImgNetRequestSize];
    if (recv(fd, raw, sizeof raw, MSG_WAITALL) != static_cast<ssize_t>(sizeof raw)) return false;
    wire_decode_request(raw, req);
    return req->dx != 0;
}

// Sends every byte of the iovecs, IOV_MAX at a time, picking up after partial sends.
bool send_iov(int fd, iovec* iov, size_t n) {
    while (n > 0) {
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = n < IOV_MAX ? n : IOV_MAX;
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; MSG_MORE tells
        // the kernel that another batch of the same reply follows.
        ssize_t s = sendmsg(fd, &m, MSG_NOSIGNAL | (n > IOV_MAX ? MSG_MORE : 0));
        if (s < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Advances through the caller's array and edits it, so the entries cannot be reused for a
        // second reply. With entries of 100, 640 and 640 bytes and 900 sent, two are dropped and
        // the third resumes at byte 160 with 480 left.
        while (n > 0 && static_cast<size_t>(s) >= iov->iov_len) {
            s -= static_cast<ssize_t>(iov->iov_len);
            ++iov;
            --n;
        }
        if (n > 0) {
            iov->iov_base = static_cast<U8*>(iov->iov_base) + s;
            iov->iov_len -= static_cast<size_t>(s);
        }
    }
    return true;
}

// The defaults fit the placeholder: one plane of one byte per sample. The counts are in samples,
// while bytes covers header and payload together.
struct Shape {
    I32 planes = 1;
    I32 bps = 1;
    I32 xcnt = 0;
    I32 ycnt = 0;
    size_t bytes = 0;
};

// Clips the request against the image (the placeholder is not clipped) and sizes the reply.
Shape shape_of(const image& img, ImgNetRequest* r) {
    Shape s;
    I32 bpp = 8;
    // A null first plane means there is no image, so the requested size stands as it is.
    if (img.st != nullptr) {
        I32 ch = 1;
        check_image_type(static_cast<I32>(img.type), &bpp, &ch);
        s.planes = img_planes(ch);
        s.bps = bpp / 8;
        img_clip_window(img, r);
    }
    s.xcnt = r->dx / r->incrx;
    s.ycnt = r->dy / r->incry;
    s.bytes = static_cast<size_t>(img_reply_bytes(s.xcnt, s.ycnt, s.planes, bpp));
    return s;
}

void put_header(const ImgNetRequest& r, const Shape& s, U8* out) {
    const ImgNetReplyHeader h = img_reply_header(r, s.planes, static_cast<I32>(s.bytes));
    wire_encode_header(h, std::span<U8, kImgNetReplyHeaderSize>(out, kImgNetReplyHeaderSize));
}

const U8* row_of(const image& img, int p, I32 y, I32 x, I32 bps) {
    const U8* plane[3] = {img.st, img.ccmp1, img.ccmp2};
    // Pitch and x count samples, not bytes: at pitch 1280 with two bytes per sample, row 2, column
    // 10 lies (2560 + 10) * 2 = 5140 bytes in.
    return plane[p] + (static_cast<size_t>(y) * img.pitch + x) * bps;
}

// The straightforward sampling: a memcpy per row at step 1, a sample at a time otherwise.
void sample(const image& img, const ImgNetRequest& r, const Shape& s, U8* out) {
    // Planes follow one another in the output without padding, whatever the image's pitch.
    for (int p = 0; p < s.planes; ++p)
        for (I32 j = 0; j < s.ycnt; ++j) {
            const U8* src = row_of(img, p, r.y0 + j * r.incry, r.x0, s.bps);
            if (r.incrx == 1) {
                std::memcpy(out, src, static_cast<size_t>(s.xcnt) * s.bps);
                out += static_cast<size_t>(s.xcnt) * s.bps;
            } else if (s.bps == 1) {
                for (I32 i = 0; i < s.xcnt; ++i) *out++ = src[static_cast<size_t>(i) * r.incrx];
            } else {
                for (I32 i = 0; i < s.xcnt; ++i, out += s.bps)
                    std::memcpy(out, src + static_cast<size_t>(i) * r.incrx * s.bps, static_cast<size_t>(s.bps));
            }
        }
}

bool serve_copy(int fd, const image& img) {
    std::vector<U8> buf;
    I32 nr = 0;
    ImgNetRequest r{};
    while (recv_request(fd, &r)) {
        const Shape s = shape_of(img, &r);
        buf.resize(s.bytes);
        put_header(r, s, buf.data());
        if (img.st != nullptr) {
            sample(img, r, s, buf.data() + kImgNetReplyHeaderSize);
        } else {
            // Drawn directly into the reply behind the header, with a new number for each reply.
            image pic{buf.data() + kImgNetReplyHeaderSize, 0, s.xcnt, s.ycnt, s.xcnt, nullptr, nullptr};
            img_print_unconnected(&pic, nr++);
        }
        iovec iov{buf.data(), buf.size()};
        if (!send_iov(fd, &iov, 1)) return false;
    }
    return true;
}

bool serve_wire(int fd, const image& img) {
    std::vector<U8> picture;  // the placeholder, drawn once per length
    std::vector<U8> samples;  // a strided window
    std::vector<iovec> iov;
    U8 hdr[kImgNetReplyHeaderSize];
    ImgNetRequest r{};
    while (recv_request(fd, &r)) {
        const Shape s = shape_of(img, &r);
        put_header(r, s, hdr);
        iov.assign(1, iovec{hdr, sizeof hdr});
        // Only a horizontal stride forces a copy; skipped rows merely become separate entries.
        if (img.st != nullptr && r.incrx != 1) {
            // Samples that do not lie side by side cannot go out from where they are.
            samples.resize(s.bytes - sizeof hdr);
            sample(img, r, s, samples.data());
            iov.push_back(iovec{samples.data(), samples.size()});
        } else if (img.st != nullptr) {
            const size_t rowBytes = static_cast<size_t>(s.xcnt) * s.bps;
            for (int p = 0; p < s.planes; ++p)
                for (I32 j = 0; j < s.ycnt; ++j) {
                    U8* src = const_cast<U8*>(row_of(img, p, r.y0 + j * r.incry, r.x0, s.bps));
                    iovec& last = iov.back();
                    // Rows that touch in memory share one entry; the size test keeps the header
                    // out of this. Full 640-sample rows at pitch 640 collapse into one entry per
                    // plane or fewer, but at pitch 641 each row needs its own.
                    if (iov.size() > 1 && static_cast<U8*>(last.iov_base) + last.iov_len == src)
                        last.iov_len += rowBytes;
                    else
                        iov.push_back(iovec{src, rowBytes});
                }
        } else {
            if (picture.size() != s.bytes - sizeof hdr) {
                picture.assign(s.bytes - sizeof hdr, 0);
                image pic{picture.data(), 0, s.xcnt, s.ycnt, s.xcnt, nullptr, nullptr};
                img_print_unconnected(&pic, 0);
            }
            iov.push_back(iovec{picture.data(), picture.size()});
        }
        if (!send_iov(fd, iov.data(), iov.size())) return false;
    }
    return true;
}

}  // namespace

// Returns only on failure: -1 when accept fails, -2 when a reply could not be sent. The listening
// socket stays open for the caller.
int ref_serve(int listenFd, const image& img, RefForm form) {
    for (;;) {
        const int fd = accept(listenFd, nullptr, nullptr);
        if (fd < 0) return -1;
        const bool ok = form == RefForm::Copy ? serve_copy(fd, img) : serve_wire(fd, img);
        close(fd);
        if (!ok) return -2;
    }
}
