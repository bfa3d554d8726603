// Reading windows of an image: the sampling into a reply buffer and the runs a gathering send takes
// straight from the planes, both against the addressing rule computed sample by sample.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/sample.h"

namespace {

// An image whose last plane ends exactly where readable memory ends: a read of one byte past the
// planes faults at once.
class FencedImage {
public:
    FencedImage(U32 type, I32 dx, I32 dy, I32 pitch) {
        img_layout_t l{};
        EXPECT_EQ(img_layout(type, dx, dy, pitch, &l), IMG_LAYOUT_OK);
        layout_ = l;
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t bytes = static_cast<size_t>(l.bytes);
        mapLen_ = (bytes + page - 1) / page * page + page;
        map_ = static_cast<U8*>(mmap(nullptr, mapLen_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(map_, MAP_FAILED);
        EXPECT_EQ(mprotect(map_ + mapLen_ - page, page, PROT_NONE), 0);
        U8* base = map_ + mapLen_ - page - bytes;
        for (size_t i = 0; i < bytes; ++i) base[i] = static_cast<U8>(i * 7 + i / 251);
        img_ = image{base, type, dx, dy, pitch, l.offset[1] >= 0 ? base + l.offset[1] : nullptr,
                     l.offset[2] >= 0 ? base + l.offset[2] : nullptr};
    }
    ~FencedImage() { munmap(map_, mapLen_); }
    const image& img() const { return img_; }
    I32 planes() const { return layout_.planes; }
    I32 bps() const { return layout_.bpp / 8; }

    // The window's payload, sample by sample from byte offset (y * pitch + x) * bps of each plane.
    std::vector<U8> expected(const ImgWindow& w) const {
        std::vector<U8> out;
        const U8* plane[3] = {img_.st, img_.ccmp1, img_.ccmp2};
        for (I32 p = 0; p < planes(); ++p)
            for (I32 j = 0; j < w.ycnt; ++j)
                for (I32 i = 0; i < w.xcnt; ++i) {
                    const size_t y = static_cast<size_t>(w.y0 + j * w.incry);
                    const size_t x = static_cast<size_t>(w.x0 + i * w.incrx);
                    const U8* s = plane[p] + (y * static_cast<size_t>(img_.pitch) + x) * static_cast<size_t>(bps());
                    out.insert(out.end(), s, s + bps());
                }
        return out;
    }

private:
    img_layout_t layout_{};
    image img_{};
    U8* map_ = nullptr;
    size_t mapLen_ = 0;
};

struct WindowCase {
    const char* what;
    U32 type;
    I32 dx, dy, pitch;
    ImgWindow w;
};

template <class Case>
std::string case_name(const testing::TestParamInfo<Case>& i) {
    std::string n = i.param.what;
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
}

class SampledWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(SampledWindow, HoldsEverySampleByTheAddressingRuleAndReadsNothingPastThePlanes) {
    const WindowCase& c = GetParam();
    const FencedImage f(c.type, c.dx, c.dy, c.pitch);
    const std::vector<U8> want = f.expected(c.w);
    std::vector<U8> got(want.size() + 1, 0xA5);
    img_sample_planes(f.img(), f.planes(), f.bps(), c.w, got.data());
    EXPECT_EQ(got.back(), 0xA5) << "wrote past the payload";
    got.pop_back();
    EXPECT_EQ(got, want);
}

// Windows at the image's last row and column, so that a read past the last sample faults; widths
// around the 8-sample groups of the half-size path.
INSTANTIATE_TEST_SUITE_P(
    Table, SampledWindow,
    testing::Values(
        WindowCase{"grey step 1 whole image", 0, 40, 30, 40, {0, 0, 1, 1, 40, 30}},
        WindowCase{"grey step 1 corner", 0, 40, 30, 43, {25, 20, 1, 1, 15, 10}},
        WindowCase{"grey step 2 one sample", 0, 40, 30, 40, {39, 29, 2, 1, 1, 1}},
        WindowCase{"grey step 2 eight samples", 0, 40, 30, 40, {25, 29, 2, 1, 8, 1}},
        WindowCase{"grey step 2 nine samples", 0, 40, 30, 40, {23, 28, 2, 2, 9, 1}},
        WindowCase{"grey step 2 seventeen samples", 0, 40, 30, 40, {6, 0, 2, 3, 17, 10}},
        WindowCase{"grey step 2 odd pitch", 0, 41, 30, 47, {0, 0, 2, 2, 20, 15}},
        WindowCase{"grey step 3", 0, 40, 30, 40, {1, 2, 3, 4, 13, 7}},
        WindowCase{"two planes step 2", 8, 33, 9, 33, {0, 0, 2, 1, 16, 9}},
        WindowCase{"three planes step 1", 2, 64, 48, 65, {3, 5, 1, 1, 61, 43}},
        WindowCase{"three planes step 2", 2, 64, 48, 64, {0, 0, 2, 2, 32, 24}},
        WindowCase{"class 4 planes step 2", 13, 32, 16, 32, {0, 0, 2, 2, 16, 8}},
        WindowCase{"class 5 planes step 1", 4, 32, 16, 32, {0, 0, 1, 1, 32, 16}},
        WindowCase{"16 bit step 1", 9, 40, 30, 40, {10, 10, 1, 1, 30, 20}},
        WindowCase{"16 bit step 2", 14, 40, 30, 41, {1, 0, 2, 3, 19, 10}},
        WindowCase{"32 bit step 1", 7, 20, 10, 20, {0, 0, 1, 1, 20, 10}},
        WindowCase{"32 bit step 5", 10, 20, 10, 21, {0, 4, 5, 2, 4, 3}}),
    case_name<WindowCase>);

// The runs of a step-1 window, concatenated, and how many there are.
struct RunCase {
    const char* what;
    U32 type;
    I32 dx, dy, pitch;
    ImgWindow w;
    int runs;
};

class WindowRuns : public testing::TestWithParam<RunCase> {};

TEST_P(WindowRuns, CoverThePayloadInOrderWithRowsThatFollowEachOtherMerged) {
    const RunCase& c = GetParam();
    const FencedImage f(c.type, c.dx, c.dy, c.pitch);
    ImgRowRuns runs(f.img(), f.planes(), f.bps(), c.w);
    std::vector<iovec> iov(static_cast<size_t>(c.runs) + 5);
    ASSERT_EQ(runs.next(iov.data(), static_cast<int>(iov.size())), c.runs);
    EXPECT_TRUE(runs.done());
    std::vector<U8> got;
    for (int k = 0; k < c.runs; ++k) {
        const U8* p = static_cast<const U8*>(iov[k].iov_base);
        got.insert(got.end(), p, p + iov[k].iov_len);
    }
    EXPECT_EQ(got, f.expected(c.w));
}

INSTANTIATE_TEST_SUITE_P(
    Table, WindowRuns,
    testing::Values(
        RunCase{"full width grey is one run", 0, 64, 48, 64, {0, 0, 1, 1, 64, 48}, 1},
        RunCase{"full width rows below the top are one run", 0, 64, 48, 64, {0, 7, 1, 1, 64, 41}, 1},
        RunCase{"full width three planes are one run each", 2, 64, 48, 64, {0, 0, 1, 1, 64, 48}, 3},
        RunCase{"full width two planes", 8, 64, 48, 64, {0, 0, 1, 1, 64, 48}, 2},
        // ... except where a plane begins right behind the previous plane's last row, as the plane
        // rule puts it with a spare column: twice two rows in one run.
        RunCase{"a spare column splits every row", 2, 64, 48, 65, {0, 0, 1, 1, 64, 48}, 3 * 48 - 2},
        RunCase{"part of the width is a run per row", 0, 64, 48, 64, {1, 0, 1, 1, 63, 48}, 48},
        RunCase{"every second row is a run per row", 0, 64, 48, 64, {0, 0, 1, 2, 64, 24}, 24},
        RunCase{"full width 16 bit", 9, 64, 48, 64, {0, 0, 1, 1, 64, 48}, 1},
        RunCase{"part of the width 32 bit", 7, 16, 8, 16, {0, 2, 1, 1, 15, 6}, 6},
        RunCase{"one sample", 2, 64, 48, 64, {63, 47, 1, 1, 1, 1}, 3}),
    case_name<RunCase>);

TEST(WindowRunsInBatches, FillEachBatchToItsLimitAndGoOnWhereTheLastOneStopped) {
    const FencedImage f(0, 64, 48, 64);
    const ImgWindow w{1, 0, 1, 1, 63, 48};  // 48 rows that do not follow each other
    ImgRowRuns runs(f.img(), f.planes(), f.bps(), w);
    std::vector<int> batches;
    std::vector<U8> got;
    iovec iov[10];
    while (const int k = runs.next(iov, 10)) {
        batches.push_back(k);
        for (int i = 0; i < k; ++i)
            got.insert(got.end(), static_cast<const U8*>(iov[i].iov_base),
                       static_cast<const U8*>(iov[i].iov_base) + iov[i].iov_len);
    }
    EXPECT_EQ(batches, (std::vector<int>{10, 10, 10, 10, 8}));
    EXPECT_EQ(got, f.expected(w));
}

}  // namespace
