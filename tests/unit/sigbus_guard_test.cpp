// The guard around reads of the attached mapping: faults inside the watched mapping are covered with
// zeros, every other SIGBUS still ends the process; and the loop's release of a broken mapping.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <numeric>

#include "loop_support.h"
#include "teskimgnetsrv/sigbus_guard.h"
#include "test_emulator.h"

#if defined(__SANITIZE_ADDRESS__)
#define TSK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TSK_SANITIZED 1
#endif
#endif
#ifndef TSK_SANITIZED
#define TSK_SANITIZED 0
#endif
#if TSK_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

using looptest::mappings_of;
using looptest::ShmObject;

constexpr size_t kPage = 4096;

// A shared mapping of an object filled with 1, 2, 3, ... (never 0), unmapped at the end.
class Mapped {
public:
    Mapped(const std::string& tag, size_t bytes) : obj_(tag, static_cast<off_t>(bytes)), len_(bytes) {
        obj_.unlink_name();  // reached through the descriptor only
        std::vector<U8> fill(bytes);
        for (size_t i = 0; i < bytes; ++i) fill[i] = static_cast<U8>(i % 251 + 1);
        obj_.write_at(0, fill);
        void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, obj_.fd(), 0);
        EXPECT_NE(m, MAP_FAILED);
        p_ = static_cast<U8*>(m);
    }
    ~Mapped() {
        guard_unwatch();
        munmap(p_, len_);
    }
    // Reads every byte (the way the sampling does, through memcpy).
    std::vector<U8> read_all() const {
        std::vector<U8> out(len_);
        std::memcpy(out.data(), p_, len_);
        return out;
    }
    U8* data() const { return p_; }
    size_t size() const { return len_; }
    ShmObject& obj() { return obj_; }

private:
    ShmObject obj_;
    size_t len_;
    U8* p_ = nullptr;
};

// The process ended because of the SIGBUS: killed by it, or, in a sanitized build, stopped by the
// sanitizer's report of it.
bool ended_by_sigbus(int status) {
    if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGBUS;
    return TSK_SANITIZED && WIFEXITED(status) && WEXITSTATUS(status) != 0;
}

struct ShrinkCase {
    const char* name;
    off_t newSize;  // the producer's new size of a 4-page object
};

class GuardCovers : public testing::TestWithParam<ShrinkCase> {};

TEST_P(GuardCovers, AReadOfPagesTheProducerTookAwayCompletesWithZerosAndMarksTheMappingBroken) {
    Mapped m("guard-shrink", 4 * kPage);
    const std::vector<U8> before = m.read_all();
    guard_watch(m.data(), m.size());
    ASSERT_FALSE(guard_broken());
    ASSERT_EQ(ftruncate(m.obj().fd(), GetParam().newSize), 0);

    guard_arm();
    const std::vector<U8> got = m.read_all();
    guard_disarm();

    EXPECT_TRUE(guard_broken());
    // What is left of the object reads as before; the part of the last page beyond the new size is
    // zero (the kernel's), and so is every page beyond it (the guard's).
    std::vector<U8> want(m.size(), 0);
    std::copy_n(before.begin(), GetParam().newSize, want.begin());
    EXPECT_EQ(got, want);
    // The object itself is left as the producer made it.
    EXPECT_EQ(m.obj().fd_size(), GetParam().newSize);
}

INSTANTIATE_TEST_SUITE_P(Table, GuardCovers,
                         testing::Values(ShrinkCase{"TruncatedToZero", 0}, ShrinkCase{"ShrunkToOnePage", kPage},
                                         ShrinkCase{"ShrunkInsideThe2ndPage", kPage + 100}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Guard, AnIntactMappingIsNotMarkedBroken) {
    Mapped m("guard-intact", 2 * kPage);
    guard_watch(m.data(), m.size());
    guard_arm();
    const std::vector<U8> got = m.read_all();
    guard_disarm();
    EXPECT_FALSE(guard_broken());
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[kPage], static_cast<U8>(kPage % 251 + 1));
}

// Every SIGBUS that is not a fault of the watched mapping during an armed read keeps its effect.
enum class Foreign { OtherMappingWhileArmed, WatchedMappingWhileDisarmed, SentByKillWhileArmed };

class GuardLeavesAlone : public testing::TestWithParam<Foreign> {};

TEST_P(GuardLeavesAlone, ASigbusThatIsNotAFaultOfTheWatchedMappingStillEndsTheProcess) {
    // The threadsafe style starts the test program anew, which an emulated target program cannot do
    // by itself (no binfmt_misc: "Exec format error"); there the forked child runs the statement.
    GTEST_FLAG_SET(death_test_style, TESKIMGNET_TEST_EMULATED ? "fast" : "threadsafe");
    Mapped watched("guard-watched", 2 * kPage);
    Mapped other("guard-other", 2 * kPage);
    guard_watch(watched.data(), watched.size());
    ASSERT_EQ(ftruncate(watched.obj().fd(), 0), 0);
    ASSERT_EQ(ftruncate(other.obj().fd(), 0), 0);
    volatile U8 sink = 0;
    const auto fault = [&] {
#if TSK_SANITIZED
        // The sanitizer's report of this expected fault goes to the death test's stderr, not to the
        // report files that fail a sanitized run.
        __sanitizer_set_report_path("stderr");
#endif
        switch (GetParam()) {
        case Foreign::OtherMappingWhileArmed:
            guard_arm();
            sink = other.data()[kPage + 1];
            break;
        case Foreign::WatchedMappingWhileDisarmed:
            sink = watched.data()[kPage + 1];
            break;
        case Foreign::SentByKillWhileArmed:
            guard_arm();
            kill(getpid(), SIGBUS);
            break;
        }
        guard_disarm();
    };
    EXPECT_EXIT(fault(), ended_by_sigbus, "");
    (void)sink;
}

INSTANTIATE_TEST_SUITE_P(Table, GuardLeavesAlone,
                         testing::Values(Foreign::OtherMappingWhileArmed, Foreign::WatchedMappingWhileDisarmed,
                                         Foreign::SentByKillWhileArmed),
                         [](const auto& i) {
                             return std::string(i.param == Foreign::OtherMappingWhileArmed      ? "OtherMappingWhileArmed"
                                                : i.param == Foreign::WatchedMappingWhileDisarmed ? "WatchedMappingWhileDisarmed"
                                                                                                  : "SentByKillWhileArmed");
                         });

// ---- the connection loop -------------------------------------------------------------------------

// At step 1 the window leaves straight from the mapping and the kernel meets the lost page (EFAULT);
// at step 2 the sampling does (SIGBUS). The client sees the same either way.
class LoopWithShrinkingProducer : public looptest::LoopFixture, public testing::WithParamInterface<I32> {};

TEST_P(LoopWithShrinkingProducer, ServesZerosForTheLostPagesThenThePlaceholderAndKeepsTheName) {
    const I32 step = GetParam();
    // 100 x 80, one plane: 8000 bytes in two pages.
    ShmObject obj("guard-loop", 0);
    post(looptest::record_for(obj, 0, 100, 80, 100));
    queue(ImgNetRequest{0, 0, 1, 1, 1, 1});
    ASSERT_EQ(serve(), 0);
    ASSERT_EQ(cfg_.ctl.pid, getpid()) << "attached";
    std::vector<U8> image(8000);
    std::iota(image.begin(), image.end(), U8{1});
    obj.write_at(0, image);

    ASSERT_EQ(ftruncate(obj.fd(), 1000), 0);
    reconnect();
    queue(ImgNetRequest{0, 0, 100, 80, step, 1});
    queue(ImgNetRequest{0, 0, 10, 10, 1, 1});
    ASSERT_EQ(serve(), 0);
    ASSERT_EQ(replies_.size(), 2u);

    EXPECT_EQ(replies_[0].hdr.bytes, 28 + 8000 / step) << "the reply that met the fault keeps the image's layout";
    std::vector<U8> cut(8000, 0);
    std::copy_n(image.begin(), 1000, cut.begin());
    std::vector<U8> want;
    for (size_t i = 0; i < cut.size(); i += static_cast<size_t>(step)) want.push_back(cut[i]);
    EXPECT_EQ(replies_[0].payload, want);

    EXPECT_EQ(replies_[1].hdr.bytes, 128) << "the placeholder from the next reply on";
    EXPECT_EQ(replies_[1].payload[4], 200);
    EXPECT_EQ(cfg_.ctl.pid, -1);
    EXPECT_EQ(mappings_of(obj), 0) << "the broken mapping is released";
    EXPECT_TRUE(obj.exists()) << "its name stays: the producer still holds the object";
    EXPECT_FALSE(guard_broken());

    // The producer may announce it again, at the size it has now.
    post(looptest::record_for(obj, 0, 10, 10, 10));
    reconnect();
    queue(ImgNetRequest{0, 0, 10, 10, 1, 1});
    ASSERT_EQ(serve(), 0);
    ASSERT_EQ(replies_.size(), 1u);
    EXPECT_EQ(replies_[0].payload, std::vector<U8>(image.begin(), image.begin() + 100));
}

INSTANTIATE_TEST_SUITE_P(Steps, LoopWithShrinkingProducer, testing::Values(1, 2),
                         [](const testing::TestParamInfo<I32>& i) {
                             return i.param == 1 ? std::string("StraightFromTheMapping") : std::string("Sampled");
                         });

}  // namespace
