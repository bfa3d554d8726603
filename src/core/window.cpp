/*
 * Moves an origin beyond the image back before cutting the extent against it: at width 640, x0 700
 * with dx 10 becomes x0 639 with dx 1.
 */
#include "core/window.h"

#include <algorithm>

namespace teskimgnet {

void img_clip_window(const image& img, ImgNetRequest* w) {
    if (w->x0 > img.dx) w->x0 = img.dx - 1;
    if (w->y0 > img.dy) w->y0 = img.dy - 1;
    if (int64_t{w->x0} + w->dx > img.dx) w->dx = static_cast<I32>(std::max<int64_t>(int64_t{img.dx} - w->x0, 0));
    if (int64_t{w->y0} + w->dy > img.dy) w->dy = static_cast<I32>(std::max<int64_t>(int64_t{img.dy} - w->y0, 0));
}

}  // namespace teskimgnet
