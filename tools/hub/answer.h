// The server's answer to one request, predicted from the image's shape with the server's own rules:
// what closes the connection, what the server would end itself on, and the header and window of a
// reply. The hub answers its clients and checks the device's replies with it.
#pragma once

#include <vector>

#include "core/sample.h"
#include "core/types.h"
#include "core/wire.h"
#include "frames.h"

// What the server serves at a moment: an attached image's size and layout, or (attached false) the
// one-plane 8-bit placeholder at any size.
struct HubShape {
    bool attached = false;
    I32 width = 0, height = 0;
    I32 planes = 1;
    I32 bits = 8;
    bool operator==(const HubShape&) const = default;
};

struct HubAnswer {
    ImgNetReplyHeader hdr{};  // the reply's header
    ImgWindow win{};          // the samples it carries, in image coordinates
    const char* why = "";     // for HubCut::Refused
};

// HubCut::Reply with *out filled, End for a window of width 0, Refused for a request the server
// would end itself on. Never NotHeld.
HubCut hub_answer(const HubShape& s, const ImgNetRequest& req, HubAnswer* out);

// The shape a frame was fetched under.
HubShape hub_frame_shape(const HubFrame& f);

// One fetch cycle of an attached image: (0, 0) to one past its last column and row at step 1, in row
// tiles (and column tiles for rows wider than that) of at most kImgMaxPlaceholderPixels samples, so
// that no tile is fatal to the server whether the image is there or the placeholder answers it.
std::vector<ImgNetRequest> hub_fetch_tiles(const HubShape& s);
