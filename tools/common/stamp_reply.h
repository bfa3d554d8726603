// The test pattern's stamp (stamp.h) read from a reply: teskimgnet-grab --stamp prints it, and
// teskimgnet-record keeps it with each page.
#pragma once

#include <string>
#include <vector>

#include "client.h"
#include "stamp.h"

// The pattern's stamp in a reply, read from plane 0 at the centre of each cell, by the image's size
// (which places the stamp) and the window served. False with *err when the window does not hold every
// cell's centre, or with *err empty when the cells hold no stamp.
bool stamp_from_reply(const teskimgnet::ClientLayout& img, const teskimgnet::ClientWindow& w,
                      const std::vector<teskimgnet::U8>& payload, Stamp* out, std::string* err);
