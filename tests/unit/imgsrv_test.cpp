// The connection loop without a producer: the placeholder's frame counter and the reuse of the reply
// buffer. Its result codes: loop_results_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>

#include "loop_support.h"
#include "teskimgnetsrv/imgsrv.h"

namespace {

using looptest::LoopFixture;

// Columns holding the marker (255) in a row.
std::vector<int> marker_columns(const std::vector<U8>& row) {
    std::vector<int> cols;
    for (size_t i = 0; i < row.size(); ++i)
        if (row[i] == 255) cols.push_back(static_cast<int>(i));
    return cols;
}

class ConnectionLoop : public LoopFixture {};

TEST_F(ConnectionLoop, AnswersThePlaceholderRequestWithA796ByteReply) {
    queue(ImgNetRequest{0, 0, 64, 48, 2, 2});
    EXPECT_EQ(serve(), 0);
    ASSERT_EQ(replies_.size(), 1u);
    const auto& h = replies_[0].hdr;
    EXPECT_EQ((std::array<I32, 7>{h.bytes, h.x0, h.y0, h.dx, h.dy, h.incrx, h.incry}),
              (std::array<I32, 7>{796, 0, 0, 64, 48, 2, 2}));
    const auto& p = replies_[0].payload;
    ASSERT_EQ(p.size(), 32u * 24u);
    // 32 x 24: box rows 22..23 across the full width, hatch above, the rest of a fresh buffer zero.
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 32; ++x) {
            const U8 want = y >= 22 ? 64 : ((x + y) % 5 == 4 ? 200 : 0);
            ASSERT_EQ(p[y * 32 + x], want) << x << "," << y;
        }
}

TEST_F(ConnectionLoop, AdvancesTheMarkerPerReplyAndRestartsPerConnection) {
    for (int i = 0; i < 3; ++i) queue(ImgNetRequest{0, 0, 448, 1, 1, 1});
    ASSERT_EQ(serve(), 0);
    ASSERT_EQ(replies_.size(), 3u);
    EXPECT_EQ(marker_columns(replies_[0].payload), std::vector<int>{});
    EXPECT_EQ(marker_columns(replies_[1].payload), (std::vector<int>{0, 1}));
    EXPECT_EQ(marker_columns(replies_[2].payload), (std::vector<int>{2, 3}));

    reconnect();
    queue(ImgNetRequest{0, 0, 448, 1, 1, 1});
    queue(ImgNetRequest{0, 0, 448, 1, 1, 1});
    ASSERT_EQ(serve(), 0);
    ASSERT_EQ(replies_.size(), 2u);
    EXPECT_EQ(marker_columns(replies_[0].payload), std::vector<int>{});
    EXPECT_EQ(marker_columns(replies_[1].payload), (std::vector<int>{0, 1}));
}

TEST_F(ConnectionLoop, ReusesTheReplyBufferWithItsContentForAnEqualLength) {
    // 10 x 10 and then 20 x 5: equal lengths, so the second picture is drawn over the first one and
    // keeps its bytes wherever neither hatch nor box is drawn.
    queue(ImgNetRequest{0, 0, 10, 10, 1, 1});
    queue(ImgNetRequest{0, 0, 20, 5, 1, 1});
    ASSERT_EQ(serve(), 0);
    ASSERT_EQ(replies_.size(), 2u);
    const std::vector<U8> first = replies_[0].payload;
    const std::vector<U8> reused = replies_[1].payload;

    reconnect();
    queue(ImgNetRequest{0, 0, 20, 5, 1, 1});
    ASSERT_EQ(serve(), 0);
    ASSERT_EQ(replies_.size(), 1u);
    const std::vector<U8>& fresh = replies_[0].payload;
    ASSERT_EQ(reused.size(), fresh.size());

    // 20 x 5: rows 0..3 hatch only, row 4 the box. Pixel (0, 0) is neither: it shows the previous
    // reply's byte 0 in the reused buffer and zero in a new one.
    int kept = 0;
    for (size_t i = 0; i < fresh.size(); ++i) {
        if (fresh[i] == 0) {
            EXPECT_EQ(reused[i], first[i]) << i;
            kept += first[i] != 0;
        } else {
            EXPECT_EQ(reused[i], fresh[i]) << i;
        }
    }
    EXPECT_GT(kept, 0) << "the first picture left no trace: buffer not reused";
}

TEST_F(ConnectionLoop, ReallocatesAClearedBufferWhenTheLengthChanges) {
    queue(ImgNetRequest{0, 0, 10, 10, 1, 1});
    queue(ImgNetRequest{0, 0, 21, 5, 1, 1});  // 105 bytes: a new buffer
    ASSERT_EQ(serve(), 0);
    ASSERT_EQ(replies_.size(), 2u);
    const auto& p = replies_[1].payload;
    ASSERT_EQ(p.size(), 105u);
    for (int x = 0; x < 21; ++x) EXPECT_EQ(p[x], (x % 5 == 4) ? 200 : 0) << x;
}

TEST_F(ConnectionLoop, EchoesAnUnclippedWindowWhileNoProducerIsAttached) {
    queue(ImgNetRequest{-5, 1000000, 5, 4, 2, 3});
    ASSERT_EQ(serve(), 0);
    ASSERT_EQ(replies_.size(), 1u);
    const auto& h = replies_[0].hdr;
    EXPECT_EQ((std::array<I32, 7>{h.bytes, h.x0, h.y0, h.dx, h.dy, h.incrx, h.incry}),
              (std::array<I32, 7>{28 + 2, -5, 1000000, 5, 4, 2, 3}));
}

TEST_F(ConnectionLoop, ReportsAFailedReceiveAndAFailedSend) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[1]);  // the loop waits until its descriptor has something to say: here the end of the pipe
    EXPECT_EQ(imgsrv_teskimgnetclient(p[0], &cfg_), -6) << "recv on a pipe fails with ENOTSOCK";
    close(p[0]);

    // The client sends a request and vanishes: the send fails, and the process is not killed by SIGPIPE.
    queue(ImgNetRequest{0, 0, 16, 16, 1, 1});
    close(client_);
    client_ = -1;
    EXPECT_EQ(imgsrv_teskimgnetclient(server_, &cfg_), -11);
}

}  // namespace
