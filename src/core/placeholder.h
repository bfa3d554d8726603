// The placeholder picture served while no producer is attached: a diagonal hatch and a bar with a
// marker that steps along it from reply to reply. It has no size of its own (it is drawn at whatever
// size is asked for), so the rules of its size live here too: the size the front ends show it at, and
// the largest the server builds.
#pragma once

#include <cstdint>

#include "core/image.h"
#include "core/types.h"

namespace teskimgnet {

// While no producer is attached, the whole image is taken to be this large (by the client library,
// teskimgnet-grab, teskimgnet-web, the hub and the Python package alike).
inline constexpr I32 kImgPlaceholderWidth = 640;
inline constexpr I32 kImgPlaceholderHeight = 480;

// Placeholder windows above this many samples are refused by the server (too large to build).
inline constexpr int64_t kImgMaxPlaceholderPixels = 64LL * 1024 * 1024;

// Marks every step-th pixel of each row with col, the start shifting by one per row, period rep.
void img_fill_patterned(image* img, U8 col, U32 step, U32 rep);

// A bar (fillIff1 == 1) or a marker segment (otherwise) at position nr of cnt + 1; colBg < 0 leaves
// the background untouched.
void draw_progress(image* img, I32 nr, U32 cnt, U8 fillIff1, U8 col, I32 colBg);

// Draws the placeholder picture for frame atNr into img.
void img_print_unconnected(image* img, I32 atNr);

// Draws only the box with the bar of frame atNr: over any frame of the same picture (same size and
// pitch), the result is the whole picture of frame atNr, since the hatch does not change.
void img_print_unconnected_bar(image* img, I32 atNr);

}  // namespace teskimgnet
