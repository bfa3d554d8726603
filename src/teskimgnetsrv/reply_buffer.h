// The reply buffer of one connection: reallocated only when the reply length changes, cleared when
// new so that no byte the drawing leaves alone is undefined, released on every way out.
//
// Its payload is what the last reply of its length carried, as the placeholder drawing expects of a
// reused buffer. A window sent straight from the mapping leaves the payload alone; the buffer takes
// that window over only when the image is released, so the placeholder right after a producer has
// gone shows that producer's last window, as if it had been sampled into the buffer.
#pragma once

#include "core/image.h"
#include "core/sample.h"
#include "core/types.h"
#include "core/wire.h"

class ReplyBuffer {
public:
    ReplyBuffer() = default;
    ~ReplyBuffer();
    ReplyBuffer(const ReplyBuffer&) = delete;
    ReplyBuffer& operator=(const ReplyBuffer&) = delete;

    // false if the allocation failed; the previous buffer is gone either way.
    bool reserve(I32 bytes);
    U8* data() const { return data_; }
    U8* payload() const { return data_ + kImgNetReplyHeaderSize; }

    // Samples the window of the attached image into the payload, under the SIGBUS guard: a producer
    // that takes pages away under the reads gets zeros read instead of a SIGBUS.
    void sample(const image& img, I32 planes, I32 bps, const ImgWindow& w);

    // The placeholder picture of w x h for frame nr. The hatch is the same in every frame, so over
    // the previous frame of the same picture only the box is drawn again.
    void draw_placeholder(I32 w, I32 h, I32 nr);

    // This reply's window went out straight from the attached image.
    void sent_from_attached(I32 planes, I32 bps, const ImgWindow& w);

    // The attached image img is about to be released: if the last reply went out straight from it,
    // its window is sampled into the payload now.
    void take_over(const image& img);

private:
    U8* data_ = nullptr;
    I32 lbytes_ = -1;
    I32 hatchW_ = 0, hatchH_ = 0;  // the placeholder picture the payload holds; 0: none
    bool pending_ = false;         // the last reply went out from the attachment sentSerial_
    unsigned sentSerial_ = 0;
    I32 sentPlanes_ = 0, sentBps_ = 0;
    ImgWindow sentWin_{};
};
