/*
 * Keeps one heap block for header and payload and tracks what the payload shows, so that a
 * repeated placeholder redraws little. A reply sent straight from the mapping is only noted, and
 * take_over samples it later if the same attachment is still current.
 */
#include "reply_buffer.h"

#include <cstdlib>

#include "attachment.h"
#include "core/placeholder.h"
#include "sigbus_guard.h"

ReplyBuffer::~ReplyBuffer() { std::free(data_); }

bool ReplyBuffer::reserve(I32 bytes) {
    if (bytes == lbytes_) return true;
    std::free(data_);
    // Forgetting the length makes the next call allocate again after a failed calloc, instead of
    // reporting success without a buffer.
    lbytes_ = -1;
    hatchW_ = 0;
    pending_ = false;
    data_ = static_cast<U8*>(std::calloc(static_cast<size_t>(bytes), 1));
    if (data_ == nullptr) return false;
    lbytes_ = bytes;
    return true;
}

void ReplyBuffer::sample(const image& img, I32 planes, I32 bps, const ImgWindow& w) {
    guard_arm();
    img_sample_planes(img, planes, bps, w, payload());
    guard_disarm();
    // The samples overwrote any hatch, so the next placeholder must be drawn in full.
    hatchW_ = 0;
    pending_ = false;
}

void ReplyBuffer::draw_placeholder(I32 w, I32 h, I32 nr) {
    image pic{payload(), 0, w, h, w, nullptr, nullptr};
    if (hatchW_ == w && hatchH_ == h)
        img_print_unconnected_bar(&pic, nr);
    else
        img_print_unconnected(&pic, nr);
    hatchW_ = w;
    hatchH_ = h;
    pending_ = false;
}

void ReplyBuffer::sent_from_attached(I32 planes, I32 bps, const ImgWindow& w) {
    sentSerial_ = attach_serial();
    sentPlanes_ = planes;
    sentBps_ = bps;
    sentWin_ = w;
    pending_ = true;
    hatchW_ = 0;
}

void ReplyBuffer::take_over(const image& img) {
    // An image replaced through the FIFO has another serial: a reply from its successor set or
    // cleared what is pending.
    if (pending_ && sentSerial_ == attach_serial()) sample(img, sentPlanes_, sentBps_, sentWin_);
    // Dropped even when the serials differ, so a stale window is not sampled later.
    pending_ = false;
}
