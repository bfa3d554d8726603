/*
 * Holds recent frames by shared pointer and turns a chosen one into reply bytes. A request's frame
 * number is split from its parameters first, because parse_view_query refuses names it does not
 * know. FrameHistory takes no lock, so its callers must keep add() and find() from overlapping.
 */
#include "framebin.h"

#include <array>
#include <charconv>

#include "bridge.h"
#include "core/wire.h"

void FrameHistory::add(std::shared_ptr<const Frame> frame) {
    frames_.push_back(std::move(frame));
    // One push needs at most one pop: the ninth frame drops the first, which lives on while a
    // reader still holds it.
    if (frames_.size() > kFrameBinKept) frames_.pop_front();
}

std::shared_ptr<const Frame> FrameHistory::find(uint64_t seq) const {
    for (const auto& f : frames_)
        if (f->seq() == seq) return f;
    return nullptr;
}

std::string framebin_reply(const Frame& frame) {
    std::array<U8, kImgNetReplyHeaderSize> head{};
    wire_encode_header(frame.header(), head);
    std::string out(reinterpret_cast<const char*>(head.data()), head.size());
    out.append(reinterpret_cast<const char*>(frame.payload().data()), frame.payload().size());
    return out;
}

bool framebin_take_seq(std::multimap<std::string, std::string>* params, std::optional<uint64_t>* seq,
                       std::string* err) {
    seq->reset();
    const auto [first, last] = params->equal_range("frame");
    if (first == last) return true;
    const std::string value = first->second;
    if (std::next(first) != last) {
        *err = "parameter 'frame' is given more than once";
        return false;
    }
    uint64_t v = 0;
    const char* end = value.data() + value.size();
    const auto [next, ec] = std::from_chars(value.data(), end, v);
    // "12x" stops with next before end, and 18446744073709551616 overflows and sets ec.
    if (value.empty() || value[0] < '0' || value[0] > '9' || ec != std::errc{} || next != end || v == 0) {
        *err = "bad frame '" + value + "': give the X-Frame number of a frame, a whole number of at least 1";
        return false;
    }
    params->erase(first);
    *seq = v;
    return true;
}
