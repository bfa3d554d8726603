// Heap allocations of the connection loop, counted by interposing the allocator: one per change of
// reply length, whatever the path, and none for a reply of the length before. A program of its own,
// since it replaces malloc and friends for the whole process (and is left out under the sanitizers,
// which replace them themselves).
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdlib>
#include <vector>

#include "loop_support.h"

namespace {
thread_local bool tCounting = false;  // only the loop's own thread is counted
thread_local long tAllocs = 0;
thread_local long tFrees = 0;
}  // namespace

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
    if (tCounting) ++tAllocs;
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    if (tCounting) ++tAllocs;
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    if (tCounting) ++tAllocs;
    return __libc_realloc(p, n);
}
void free(void* p) {
    if (tCounting && p != nullptr) ++tFrees;
    __libc_free(p);
}
}

namespace {

using looptest::ShmObject;

// The loop, with every allocation and release in its thread counted.
class CountedLoop : public looptest::LoopFixture {
protected:
    int run_loop() override {
        tAllocs = 0;
        tFrees = 0;
        tCounting = true;
        const int rc = LoopFixture::run_loop();
        tCounting = false;
        allocs_ = tAllocs;
        frees_ = tFrees;
        return rc;
    }

    // A 64 x 48 three-plane image of this process, attached by a first connection so that the
    // counted ones find it attached.
    void attach(ShmObject* obj) {
        post(looptest::record_for(*obj, 2, 64, 48, 64));
        queue(ImgNetRequest{0, 0, 1, 1, 1, 1});
        ASSERT_EQ(serve(), 0);
        ASSERT_GE(cfg_.ctl.pid, 0);
        reconnect();
    }

    long allocs_ = -1;
    long frees_ = -1;
};

struct CountCase {
    const char* what;
    bool producer;
    std::vector<ImgNetRequest> requests;
    long allocs;  // what the connection allocates in all
};

std::vector<ImgNetRequest> times(int n, const ImgNetRequest& r) { return std::vector<ImgNetRequest>(static_cast<size_t>(n), r); }

std::vector<ImgNetRequest> operator+(std::vector<ImgNetRequest> a, const std::vector<ImgNetRequest>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Allocations : public CountedLoop, public testing::WithParamInterface<CountCase> {};

TEST_P(Allocations, AreOnePerChangeOfReplyLength) {
    const CountCase& c = GetParam();
    ShmObject obj("alloc", 3 * 64 * 48);
    if (c.producer) attach(&obj);
    for (const ImgNetRequest& r : c.requests) queue(r);
    ASSERT_EQ(serve(), 0);
    ASSERT_EQ(replies_.size(), c.requests.size());
    EXPECT_EQ(allocs_, c.allocs);
    EXPECT_EQ(frees_, c.allocs) << "every buffer released by the end of the connection";
}

const ImgNetRequest kStep1{0, 0, 64, 48, 1, 1};
const ImgNetRequest kStep1Part{8, 8, 32, 16, 1, 1};
const ImgNetRequest kStep2{0, 0, 64, 48, 2, 2};
const ImgNetRequest kPicture{0, 0, 64, 48, 2, 2};
const ImgNetRequest kOtherPicture{0, 0, 100, 10, 1, 1};

INSTANTIATE_TEST_SUITE_P(
    Table, Allocations,
    testing::Values(
        CountCase{"step 1 from the mapping", true, times(200, kStep1), 1},
        CountCase{"step 1 part of the image", true, times(200, kStep1Part), 1},
        CountCase{"strided", true, times(200, kStep2), 1},
        CountCase{"placeholder", false, times(200, kPicture), 1},
        CountCase{"step 1 and strided by turns", true, times(50, kStep1) + times(50, kStep2) + times(50, kStep1), 3},
        CountCase{"two placeholder sizes by turns", false,
                  times(50, kPicture) + times(50, kOtherPicture) + times(50, kPicture), 3}),
    [](const testing::TestParamInfo<CountCase>& i) {
        std::string n = i.param.what;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

}  // namespace
