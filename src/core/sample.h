// Reading a window of the attached image: sampled into a reply buffer, or described as the runs of
// contiguous bytes in the mapping that a gathering send hands to the socket as they lie.
#pragma once

#include <sys/uio.h>

#include <cstddef>

#include "core/image.h"
#include "core/types.h"

namespace teskimgnet {

// A window already clipped to the image: the first sample, the steps and the sample counts.
struct ImgWindow {
    I32 x0, y0;
    I32 incrx, incry;
    I32 xcnt, ycnt;
};

// Copies the window's samples of the first `planes` planes into out, plane after plane, row after
// row; bps bytes per sample, read from byte offset (y * pitch + x) * bps of each plane. Every sample
// read must lie inside its plane, which the clip guarantees.
void img_sample_planes(const image& img, I32 planes, I32 bps, const ImgWindow& w, U8* out);

// The rows of a window at horizontal step 1, as runs of contiguous bytes in the image's planes:
// rows that follow each other in memory form one run, so a full-width window of an image whose
// pitch equals its width is one run per plane. Walks the window once, in payload order.
class ImgRowRuns {
public:
    ImgRowRuns(const image& img, I32 planes, I32 bps, const ImgWindow& w);
    // Fills at most n iovecs with the next runs; 0 once the window is done.
    int next(iovec* iov, int n);
    bool done() const { return plane_ >= planes_; }

private:
    const U8* plane_base(I32 p) const;

    const image& img_;
    I32 planes_;
    size_t bps_;
    ImgWindow w_;
    size_t rowBytes_;
    bool contiguous_;  // each row begins where the one before ends
    I32 plane_ = 0;
    I32 row_ = 0;
};

}  // namespace teskimgnet
