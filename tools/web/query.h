// The query of a stream or snapshot URL: which view, and for the stream the JPEG quality.
//
//   window=X,Y,W,H   a window of the image (default: the whole image, following its size)
//   step=S or SX,SY  the step between samples (default 1)
//   quality=Q        JPEG quality 1 to 100 (default 80; the stream and the JPEG snapshot)
//   levels=, cmap=   the levels and the colour map (levels.h; the JPEGs and the histogram)
#pragma once

#include <map>
#include <string>

#include "levels.h"
#include "view.h"

inline constexpr int kWebDefaultQuality = 80;

struct ViewQuery {
    ViewKey key;
    int quality = kWebDefaultQuality;
    Levels levels;
    Cmap cmap = Cmap::Grey;
};

// Which parameters beyond window and step a URL takes.
enum ViewParams : unsigned { kViewQuality = 1, kViewLevels = 2 };

// Reads the parameters into *out. False with a message for the viewer in *err for an unknown or
// repeated parameter or a value out of its range; whether the window fits the image is not checked here.
bool parse_view_query(const std::multimap<std::string, std::string>& params, unsigned takes, ViewQuery* out,
                      std::string* err);
