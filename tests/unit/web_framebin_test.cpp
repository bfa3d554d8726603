// frame.bin's parts: which frames a view holds, the frame= parameter, and the reply's bytes.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge.h"
#include "core/wire.h"
#include "framebin.h"

namespace {

// The window is one row as wide as the payload is long, or 0 x 0 for an empty payload, so header
// and payload agree.
std::shared_ptr<const Frame> frame_of(uint64_t seq, std::vector<U8> payload = {}) {
    ClientWindow w;
    w.x0 = 3;
    w.y0 = 4;
    w.dx = w.xcnt = static_cast<I32>(payload.size());
    w.dy = w.ycnt = payload.empty() ? 0 : 1;
    // The byte count includes the 28 bytes of the header itself: three payload bytes give 31.
    const ImgNetReplyHeader hdr{static_cast<I32>(28 + payload.size()), 3, 4, w.dx, w.dy, 1, 1};
    return std::make_shared<const Frame>(seq, ClientLayout{}, w, hdr, std::move(payload), 0.0);
}

TEST(FrameHistory, HoldsExactlyTheLastFramesKept) {
    FrameHistory h;
    // Three more than the history keeps, so frames 10, 20 and 30 must have been dropped and all
    // later ones still be found.
    const uint64_t added = kFrameBinKept + 3;
    for (uint64_t seq = 1; seq <= added; ++seq) h.add(frame_of(seq * 10));
    for (uint64_t seq = 1; seq <= added; ++seq) {
        const bool kept = seq > added - kFrameBinKept;
        const auto f = h.find(seq * 10);
        EXPECT_EQ(f != nullptr, kept) << "frame " << seq * 10;
        if (f) {
            EXPECT_EQ(f->seq(), seq * 10);
        }
    }
    EXPECT_EQ(h.find(15), nullptr) << "a number between two held frames";
}

TEST(FrameBin, ReplyIsTheHeaderAsSentThenThePayload) {
    const auto f = frame_of(7, {0x11, 0x22, 0x33});
    const std::string got = framebin_reply(*f);
    std::array<U8, kImgNetReplyHeaderSize> head{};
    wire_encode_header(f->header(), head);
    ASSERT_EQ(got.size(), 31u);
    EXPECT_EQ(got.substr(0, 28), std::string(reinterpret_cast<const char*>(head.data()), head.size()));
    EXPECT_EQ(got.substr(28), "\x11\x22\x33");
    // The length is passed because a string made from the literal alone would end at its first
    // zero byte. 0x1f is 31, header and payload together.
    EXPECT_EQ(got.substr(0, 4), std::string("\x1f\0\0\0", 4)) << "the byte count, little-endian";
}

// Where `ok` is false, `seq` and `left` are not compared.
struct SeqCase {
    // A multimap, since a query may repeat a name; the row with two frame parameters depends on
    // it.
    std::multimap<std::string, std::string> params;
    bool ok;
    std::optional<uint64_t> seq;
    size_t left;  // parameters left for the view
};

class FrameBinSeq : public testing::TestWithParam<SeqCase> {};

TEST_P(FrameBinSeq, TakesFrameOutOfTheQuery) {
    // A copy, because framebin_take_seq removes the parameter from the map it is given.
    SeqCase c = GetParam();
    std::optional<uint64_t> seq;
    std::string err;
    EXPECT_EQ(framebin_take_seq(&c.params, &seq, &err), c.ok) << err;
    if (!c.ok) {
        // A refusal must name the parameter at fault, and nothing is checked about the map or the
        // number after it.
        EXPECT_NE(err.find("frame"), std::string::npos) << err;
        return;
    }
    // Compares optionals, so a query without frame must give no number at all, which differs from
    // giving 0.
    EXPECT_EQ(seq, c.seq);
    EXPECT_EQ(c.params.size(), c.left);
    EXPECT_EQ(c.params.count("frame"), 0u);
}

// 18446744073709551615 is 2^64 - 1, the largest number taken; one more must be refused and not
// wrap to 0. Zero, an empty value, a sign, trailing text and a repeated frame are refused too.
INSTANTIATE_TEST_SUITE_P(
    Values, FrameBinSeq,
    testing::Values(SeqCase{{}, true, std::nullopt, 0},
                    SeqCase{{{"window", "1,2,3,4"}, {"step", "2"}}, true, std::nullopt, 2},
                    SeqCase{{{"frame", "42"}, {"step", "2"}}, true, 42, 1},
                    SeqCase{{{"frame", "18446744073709551615"}}, true, UINT64_MAX, 0},
                    SeqCase{{{"frame", "18446744073709551616"}}, false, std::nullopt, 0},
                    SeqCase{{{"frame", "0"}}, false, std::nullopt, 0},
                    SeqCase{{{"frame", ""}}, false, std::nullopt, 0},
                    SeqCase{{{"frame", "+5"}}, false, std::nullopt, 0},
                    SeqCase{{{"frame", "5x"}}, false, std::nullopt, 0},
                    SeqCase{{{"frame", "1"}, {"frame", "2"}}, false, std::nullopt, 0}));

}  // namespace
