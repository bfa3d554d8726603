// The hub's fetch plan: every tile is a request the server serves whether the image is attached or
// the placeholder answers, and the tiles cover the image exactly once.
#include <gtest/gtest.h>

#include <cstdint>

#include "answer.h"
#include "core/window.h"

namespace {

struct TileCase {
    const char* name;
    HubShape shape;
    size_t tiles;  // how many the plan takes
};

class HubFetchTiles : public ::testing::TestWithParam<TileCase> {};

TEST_P(HubFetchTiles, AreSafeAndCoverTheImageOnce) {
    const TileCase tc = GetParam();
    const std::vector<ImgNetRequest> tiles = hub_fetch_tiles(tc.shape);
    EXPECT_EQ(tiles.size(), tc.tiles);
    ASSERT_FALSE(tiles.empty());
    EXPECT_EQ(tiles[0].x0, 0);
    EXPECT_EQ(tiles[0].y0, 0);
    int64_t samples = 0;
    int64_t right = 0, bottom = 0;
    for (const ImgNetRequest& t : tiles) {
        HubAnswer a;
        ASSERT_EQ(hub_answer(tc.shape, t, &a), HubCut::Reply) << a.why;
        EXPECT_EQ(t.incrx, 1);
        EXPECT_EQ(t.incry, 1);
        samples += int64_t{a.win.xcnt} * a.win.ycnt;
        right = std::max<int64_t>(right, int64_t{t.x0} + t.dx);
        bottom = std::max<int64_t>(bottom, int64_t{t.y0} + t.dy);
        // Asked of the placeholder (the producer gone), the same tile is served, not fatal.
        HubAnswer p;
        ASSERT_EQ(hub_answer(HubShape{}, t, &p), HubCut::Reply) << p.why;
    }
    EXPECT_EQ(samples, int64_t{tc.shape.width} * tc.shape.height);
    // One past both edges: the clip of every reply at the edge shows the image's size.
    EXPECT_EQ(right, int64_t{tc.shape.width} + 1);
    EXPECT_EQ(bottom, int64_t{tc.shape.height} + 1);
    // The first tile begins at (0, 0), which no smaller image can clip to nothing.
    for (const HubShape smaller : {HubShape{true, 1, 1, 1, 8}, HubShape{true, 3, 2, 3, 16}}) {
        HubAnswer s;
        EXPECT_EQ(hub_answer(smaller, tiles[0], &s), HubCut::Reply) << s.why;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, HubFetchTiles,
    ::testing::Values(TileCase{"Vga", {true, 640, 480, 1, 8}, 1}, TileCase{"OnePixel", {true, 1, 1, 3, 32}, 1},
                      TileCase{"Exactly64MiWithTheEdges", {true, 8191, 8191, 1, 8}, 1},
                      TileCase{"JustAbove64Mi", {true, 8192, 8192, 3, 8}, 2},
                      TileCase{"LargeGrey", {true, 9000, 8000, 1, 8}, 2},
                      TileCase{"OneLongRow", {true, 100000000, 1, 1, 8}, 3},
                      TileCase{"TallColumn", {true, 1, 200000000, 1, 8}, 6}),
    [](const ::testing::TestParamInfo<TileCase>& i) { return std::string(i.param.name); });

}  // namespace
