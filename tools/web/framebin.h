// GET frame.bin: the exact reply of a recent frame of a view, so that a page can read the samples
// behind the JPEG it shows (a pixel readout at the image's bit depth, a snapshot of exactly that frame).
//
//   frame.bin?window=X,Y,W,H&step=S&frame=SEQ
//
// window and step name the view as the stream's URL does; frame is the X-Frame number of one of the
// view's last kFrameBinKept frames (410 Gone once it is no longer held); without it, the view's newest
// frame. The body is the reply as the image server sent it: the 28-byte little-endian header, then the
// samples, plane after plane.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

class Frame;

inline constexpr size_t kFrameBinKept = 8;

// A view's last kFrameBinKept frames, oldest first.
class FrameHistory {
public:
    void add(std::shared_ptr<const Frame> frame);
    // Null when no frame of that number is held.
    std::shared_ptr<const Frame> find(uint64_t seq) const;

private:
    std::deque<std::shared_ptr<const Frame>> frames_;
};

// The frame's reply: header and payload, byte for byte.
std::string framebin_reply(const Frame& frame);

// Takes frame=SEQ (a decimal number of at least 1) out of *params, leaving the view's parameters.
// *seq stays empty when frame is not given. False with a message in *err for a bad or repeated value.
bool framebin_take_seq(std::multimap<std::string, std::string>* params, std::optional<uint64_t>* seq,
                       std::string* err);
