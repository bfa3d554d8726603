// The server with producers: records taken from the FIFO while a client is connected, the object sized
// and its planes sampled where the plane rule puts them, windows clipped against the image, the image
// detached once the producer lets go of it, the records that end the server and those that used to.
//
// A producer's change of state becomes visible deterministically at the next connection: the server
// looks at the producer only at the start of each request's iteration, so each step below opens a
// fresh connection (fetch_once) after the change instead of racing the running one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using e2e::Client;
using e2e::Ms;
using e2e::ProcessResult;
using e2e::ProducerChild;
using e2e::ProducerSpec;
using e2e::Reply;

// The object as the server sees it after sizing it to `bytes`.
std::vector<U8> object_of(const ProducerChild& p, size_t bytes) { return e2e::served_object(p, bytes, bytes); }

class ProducerLinkE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(e2e::preconditions_ok());
        ASSERT_TRUE(srv_.start({"0"}));
    }

    void expect_failed_with(int code) {
        const ProcessResult st = srv_.wait_exit();
        ASSERT_TRUE(st.ended) << "server still running; stdout \"" << st.out << "\"";
        EXPECT_TRUE(st.exited) << st.describe();
        EXPECT_EQ(st.exit_code, 253) << st.describe();
        EXPECT_EQ(st.out, "Server Loop returned with Error " + std::to_string(code) + "!\n");
        EXPECT_FALSE(e2e::fifo_exists());
    }

    // A one-plane placeholder reply of 10 x 10: header and hatch, nothing of the image.
    static void expect_placeholder_10x10(const Reply& r) {
        EXPECT_EQ(e2e::describe(r.hdr), "{128, 0, 0, 10, 10, 1, 1}");
        EXPECT_EQ(r.payload, e2e::placeholder_oracle(10, 10, 0));
    }

    e2e::ServerProcess srv_;
};

TEST_F(ProducerLinkE2E, ATypeTwoImageIsSizedAndItsThreePlanesAreServedClippedToTheImage) {
    ProducerChild prod;
    ProducerSpec setup = e2e::image_setup(2, 100, 80, 100, {0, 7999, 15998});
    setup.objectSize = 30000;  // larger than the 24000 bytes of three planes
    ASSERT_TRUE(prod.start(setup));

    // No client connected: the record waits in the FIFO and the object is not touched. A negative
    // check: the pause only gives a wrongly eager server the chance to show itself.
    std::this_thread::sleep_for(Ms(100));
    EXPECT_EQ(e2e::fifo_pending_bytes(), 292);
    EXPECT_EQ(e2e::shm_object_size(prod.name()), 30000);

    Reply r;
    ASSERT_TRUE(e2e::fetch_once({90, 70, 20, 20, 1, 1}, &r));
    EXPECT_EQ(e2e::describe(r.hdr), "{328, 90, 70, 10, 30, 1, 1}");
    EXPECT_EQ(e2e::shm_object_size(prod.name()), 30000) << "never shrunk: the producer maps all of it";
    EXPECT_EQ(e2e::fifo_pending_bytes(), 0);
    ASSERT_EQ(r.payload.size(), 300u);
    EXPECT_EQ(r.payload[0], e2e::default_pattern(0, 70 * 100 + 90));
    EXPECT_EQ(r.payload[100], e2e::default_pattern(1, 70 * 100 + 90));
    EXPECT_EQ(r.payload[200], e2e::default_pattern(2, 70 * 100 + 90));
    // Pixel (99, 79) of the first plane is the second plane's first byte: it begins one sample short.
    EXPECT_EQ(r.payload[99], e2e::default_pattern(1, 0));
    EXPECT_EQ(r.payload, e2e::expected_window(object_of(prod, 24000), {0, 7999, 15998}, 100, 1,
                                              {90, 70, 10, 10, 1, 1}));
}

TEST_F(ProducerLinkE2E, AnAttachmentOutlivesTheConnectionThatMadeIt) {
    ProducerChild prod;
    ASSERT_TRUE(prod.start(e2e::image_setup(0, 40, 30, 40)));
    Reply first, second;
    ASSERT_TRUE(e2e::fetch_once({0, 0, 40, 30, 1, 1}, &first));
    ASSERT_TRUE(e2e::fetch_once({0, 0, 40, 30, 1, 1}, &second));
    EXPECT_EQ(first.payload, second.payload);
    EXPECT_EQ(second.payload, e2e::expected_window(object_of(prod, 1200), {0}, 40, 1, {0, 0, 40, 30, 1, 1}));
}

// ---- clipping ------------------------------------------------------------------------------------

struct ClipCase {
    const char* name;
    ImgNetRequest req;
    ImgNetRequest served;  // expected window; unused when code is set
    int code;              // 0: served; else the listener's code the server ends with
};

class ClipE2E : public ProducerLinkE2E, public ::testing::WithParamInterface<ClipCase> {};

// One plane, 100 x 80 with a pitch of 128: clipping goes by the width, not the pitch.
TEST_P(ClipE2E, WindowsAreClippedAgainstTheImageOrRefused) {
    const ClipCase& c = GetParam();
    ProducerChild prod;
    ASSERT_TRUE(prod.start(e2e::image_setup(0, 100, 80, 128)));
    Client cl;
    ASSERT_TRUE(cl.connect());
    ASSERT_TRUE(cl.send_request(c.req));
    if (c.code != 0) {
        EXPECT_TRUE(cl.expect_closed_without_reply());
        expect_failed_with(c.code);
        return;
    }
    Reply r;
    ASSERT_TRUE(cl.read_reply(&r));
    const ImgNetRequest& s = c.served;
    const I32 bytes = 28 + (s.dx / s.incrx) * (s.dy / s.incry);
    EXPECT_EQ(e2e::describe(r.hdr), e2e::describe({bytes, s.x0, s.y0, s.dx, s.dy, s.incrx, s.incry}));
    EXPECT_EQ(r.payload, e2e::expected_window(object_of(prod, 80 * 128), {0}, 128, 1, s));
}

INSTANTIATE_TEST_SUITE_P(
    Windows, ClipE2E,
    ::testing::Values(ClipCase{"Inside", {10, 20, 30, 40, 1, 1}, {10, 20, 30, 40, 1, 1}, 0},
                      ClipCase{"LeftBeyondWidth", {150, 0, 10, 10, 1, 1}, {99, 0, 1, 10, 1, 1}, 0},
                      ClipCase{"LeftAtWidth", {100, 0, 10, 10, 1, 1}, {}, -95},
                      ClipCase{"WiderThanTheRest", {60, 0, 100, 10, 1, 1}, {60, 0, 40, 10, 1, 1}, 0},
                      ClipCase{"TopBeyondHeight", {0, 85, 10, 10, 1, 1}, {0, 79, 10, 1, 1, 1}, 0},
                      ClipCase{"TopAtHeight", {0, 80, 10, 10, 1, 1}, {}, -95},
                      ClipCase{"BothClippedStrided", {95, 75, 50, 50, 2, 2}, {95, 75, 5, 5, 2, 2}, 0},
                      ClipCase{"NegativeLeft", {-1, 0, 10, 10, 1, 1}, {}, -125},
                      ClipCase{"NegativeTop", {0, -3, 10, 10, 1, 1}, {}, -125}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- plane placement and sampling -----------------------------------------------------------------

struct PlaneCase {
    const char* name;
    U32 type;
    std::vector<int64_t> offsets;  // where the producer writes its planes, by the plane rule
};

class PlanesE2E : public ProducerLinkE2E, public ::testing::WithParamInterface<PlaneCase> {};

TEST_P(PlanesE2E, EachPlaneIsSampledFromWhereTheProducerWroteIt) {
    const PlaneCase& c = GetParam();
    ProducerChild prod;
    ASSERT_TRUE(prod.start(e2e::image_setup(c.type, 100, 80, 100, c.offsets)));
    const I32 planes = static_cast<I32>(c.offsets.size());
    const size_t bytes = static_cast<size_t>(planes) * 8000;
    Reply r;
    ASSERT_TRUE(e2e::fetch_once({0, 0, 100, 80, 1, 1}, &r));
    EXPECT_EQ(e2e::describe(r.hdr), e2e::describe({28 + planes * 8000, 0, 0, 100, 80 * planes, 1, 1}));
    EXPECT_EQ(e2e::shm_object_size(prod.name()), static_cast<int64_t>(bytes));
    EXPECT_EQ(r.payload, e2e::expected_window(object_of(prod, bytes), c.offsets, 100, 1, {0, 0, 100, 80, 1, 1}));
}

INSTANTIATE_TEST_SUITE_P(
    Classes, PlanesE2E,
    ::testing::Values(PlaneCase{"Class1Type0", 0, {0}},
                      PlaneCase{"Class2Type8", 8, {0, 7999}},
                      PlaneCase{"Class3Type2", 2, {0, 7999, 15998}},
                      PlaneCase{"Class4Type13", 13, {0, 7949, 15898}},   // (100-1)/2 + 100*79
                      PlaneCase{"Class5Type4", 4, {0, 3999, 7998}}),     // (100-1)/2 + 100*79/2
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProducerLinkE2E, StridedWindowsOfATwoPlaneImageTakeEveryStepThSample) {
    ProducerChild prod;
    ASSERT_TRUE(prod.start(e2e::image_setup(8, 100, 80, 100, {0, 7999})));
    Client c;
    ASSERT_TRUE(c.connect());
    Reply r;
    // 11 / 3 gives 3 samples per row (columns 4, 7, 10), 9 / 2 gives 4 rows (5, 7, 9, 11).
    ASSERT_TRUE(c.request({4, 5, 11, 9, 3, 2}, &r));
    EXPECT_EQ(e2e::describe(r.hdr), "{52, 4, 5, 11, 18, 3, 2}");
    ASSERT_EQ(r.payload.size(), 24u);
    EXPECT_EQ(r.payload[1], e2e::default_pattern(0, 5 * 100 + 7));
    EXPECT_EQ(r.payload[12 + 11], e2e::default_pattern(1, 11 * 100 + 10));
    EXPECT_EQ(r.payload, e2e::expected_window(object_of(prod, 16000), {0, 7999}, 100, 1, {4, 5, 11, 9, 3, 2}));
    // dx 5 at step 2: columns x0 and x0 + 2 only.
    ASSERT_TRUE(c.request({0, 0, 5, 1, 2, 1}, &r));
    EXPECT_EQ(e2e::describe(r.hdr), "{32, 0, 0, 5, 2, 2, 1}");
    EXPECT_EQ(r.payload, (std::vector<U8>{e2e::default_pattern(0, 0), e2e::default_pattern(0, 2),
                                          e2e::default_pattern(1, 0), e2e::default_pattern(1, 2)}));
}

TEST_F(ProducerLinkE2E, ASixteenBitSampleCarriesBothBytesOfItsPixel) {
    ProducerChild prod;
    ASSERT_TRUE(prod.start(e2e::image_setup(9, 100, 80, 100)));
    Reply r;
    ASSERT_TRUE(e2e::fetch_once({10, 5, 20, 10, 2, 3}, &r));
    EXPECT_EQ(e2e::describe(r.hdr), "{88, 10, 5, 20, 10, 2, 3}");  // 10 x 3 samples, 2 bytes each
    EXPECT_EQ(e2e::shm_object_size(prod.name()), 16000);
    ASSERT_EQ(r.payload.size(), 60u);
    EXPECT_EQ(r.payload[0], e2e::default_pattern(0, (5 * 100 + 10) * 2));
    EXPECT_EQ(r.payload[1], e2e::default_pattern(0, (5 * 100 + 10) * 2 + 1));
    EXPECT_EQ(r.payload, e2e::expected_window(object_of(prod, 16000), {0}, 100, 2, {10, 5, 20, 10, 2, 3}));
}

// ---- detach ------------------------------------------------------------------------------------

enum class LetGo { CloseDescriptor, Exit };

class DetachE2E : public ProducerLinkE2E, public ::testing::WithParamInterface<LetGo> {};

TEST_P(DetachE2E, AProducerThatLetsGoIsDetachedAndItsNameRemoved) {
    ProducerChild prod;
    ASSERT_TRUE(prod.start(e2e::image_setup(2, 100, 80, 100)));
    Reply r;
    {
        // The server checks the producer again before it reads the next request, and then sees this
        // connection end. Wait for that end, so that the check saw the producer still holding on
        // (a slow server, as under an emulator, would otherwise make it after the producer let go).
        e2e::Client c;
        ASSERT_TRUE(c.connect());
        ASSERT_TRUE(c.request({0, 0, 10, 10, 1, 1}, &r));
        ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
        ASSERT_TRUE(c.expect_closed_without_reply());
    }
    EXPECT_EQ(r.hdr.dy, 30) << "attached: three planes";
    ASSERT_TRUE(GetParam() == LetGo::CloseDescriptor ? prod.close_descriptor() : prod.exit());
    EXPECT_TRUE(e2e::shm_object_exists(prod.name()));
    ASSERT_TRUE(e2e::fetch_once({0, 0, 10, 10, 1, 1}, &r));
    expect_placeholder_10x10(r);
    EXPECT_FALSE(e2e::shm_object_exists(prod.name()));
    EXPECT_EQ(srv_.out_so_far(), "");
}

INSTANTIATE_TEST_SUITE_P(Ways, DetachE2E, ::testing::Values(LetGo::CloseDescriptor, LetGo::Exit),
                         [](const auto& info) {
                             return std::string(info.param == LetGo::Exit ? "ProducerExits"
                                                                          : "ProducerClosesItsDescriptor");
                         });

TEST_F(ProducerLinkE2E, AProducerThatRemovedTheNameButHoldsTheDescriptorIsStillServed) {
    ProducerChild prod;
    ASSERT_TRUE(prod.start(e2e::image_setup(2, 100, 80, 100)));
    Reply r;
    ASSERT_TRUE(e2e::fetch_once({0, 0, 10, 10, 1, 1}, &r));
    ASSERT_TRUE(prod.remove_name());
    ASSERT_TRUE(e2e::fetch_once({0, 0, 10, 10, 1, 1}, &r));
    EXPECT_EQ(r.hdr.dy, 30) << "still attached";
    EXPECT_EQ(r.payload[0], e2e::default_pattern(0, 0));
    // Closing it now detaches; the name being gone already is no error.
    ASSERT_TRUE(prod.close_descriptor());
    ASSERT_TRUE(e2e::fetch_once({0, 0, 10, 10, 1, 1}, &r));
    expect_placeholder_10x10(r);
    ASSERT_TRUE(e2e::fetch_once({0, 0, 10, 10, 1, 1}, &r));
    EXPECT_TRUE(srv_.running());
}

// ---- several records -----------------------------------------------------------------------------

TEST_F(ProducerLinkE2E, ARecordNamingAMissingObjectIsDroppedAndTheOneBehindItAttachedAtTheNextRequest) {
    const std::string missing = e2e::unique_shm_name("missing");
    ASSERT_TRUE(e2e::write_record(e2e::make_record(getpid(), missing, 3, 2, 100, 80, 100)));
    ProducerChild prod;
    ASSERT_TRUE(prod.start(e2e::image_setup(2, 100, 80, 100)));
    EXPECT_EQ(e2e::fifo_pending_bytes(), 2 * 292);

    Client c;
    ASSERT_TRUE(c.connect());
    Reply r;
    ASSERT_TRUE(c.request({0, 0, 10, 10, 1, 1}, &r));
    expect_placeholder_10x10(r);  // the first poll took only the missing object's record
    ASSERT_TRUE(c.request({0, 0, 10, 10, 1, 1}, &r));
    EXPECT_EQ(e2e::describe(r.hdr), "{328, 0, 0, 10, 30, 1, 1}");
    EXPECT_EQ(r.payload, e2e::expected_window(object_of(prod, 24000), {0, 7999, 15998}, 100, 1,
                                              {0, 0, 10, 10, 1, 1}));
    EXPECT_FALSE(e2e::shm_object_exists(missing));
}

TEST_F(ProducerLinkE2E, ANewRecordReplacesTheImageAndThePreviousProducerNoLongerMatters) {
    ProducerChild a, b;
    ProducerSpec sa = e2e::image_setup(0, 100, 80, 100);
    ASSERT_TRUE(a.start(sa));
    Reply r;
    ASSERT_TRUE(e2e::fetch_once({0, 0, 200, 200, 1, 1}, &r));
    EXPECT_EQ(e2e::describe(r.hdr), "{8028, 0, 0, 100, 80, 1, 1}");

    ProducerSpec sb = e2e::image_setup(2, 50, 40, 64);
    sb.pattern = [](int plane, int64_t i) { return static_cast<U8>(255 - i * 3 - plane * 50); };
    ASSERT_TRUE(b.start(sb));
    ASSERT_TRUE(e2e::fetch_once({0, 0, 200, 200, 1, 1}, &r));
    EXPECT_EQ(e2e::describe(r.hdr), "{6028, 0, 0, 50, 120, 1, 1}");
    EXPECT_EQ(r.payload, e2e::expected_window(object_of(b, 3 * 40 * 64), {0, 40 * 64 - 1, 2 * (40 * 64 - 1)},
                                              64, 1, {0, 0, 50, 40, 1, 1}));
    EXPECT_TRUE(e2e::shm_object_exists(a.name())) << "the replaced object keeps its name";

    // The liveness check follows the new producer only.
    ASSERT_TRUE(a.exit());
    ASSERT_TRUE(e2e::fetch_once({0, 0, 200, 200, 1, 1}, &r));
    EXPECT_EQ(r.hdr.dy, 120);
    EXPECT_TRUE(e2e::shm_object_exists(a.name()));
}

// ---- records that end the server ----------------------------------------------------------------

TEST_F(ProducerLinkE2E, ARecordOfUnlistedType12EndsTheServerAndLeavesTheObjectsSize) {
    ProducerChild prod;
    ProducerSpec setup = e2e::image_setup(12, 100, 80, 100);
    setup.objectSize = 5000;
    ASSERT_TRUE(prod.start(setup));
    Client c;
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(c.send_request({0, 0, 10, 10, 1, 1}));
    EXPECT_TRUE(c.expect_closed_without_reply());
    expect_failed_with(-3055);
    EXPECT_EQ(e2e::shm_object_size(prod.name()), 5000);
}

// ---- records that used to end the server --------------------------------------------------------

struct MalformedCase {
    const char* name;
    std::function<void(TeskImgNetCtl&)> edit;
    size_t length;       // bytes of the encoded record written
    const char* reason;  // the event log's reason
    std::string shown;   // the name as the log shows it; empty: the producer's own
};

class MalformedRecordE2E : public ::testing::Test, public ::testing::WithParamInterface<MalformedCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(e2e::preconditions_ok());
        setenv("TESKIMGNET_LOG", "1", 1);
        ASSERT_TRUE(srv_.start({"0"}));
        unsetenv("TESKIMGNET_LOG");
    }
    e2e::ServerProcess srv_;
};

// Consumed, dropped with a line in the event log, and the server serves on: the placeholder for
// this record, the producer's image once its honest record follows.
TEST_P(MalformedRecordE2E, IsDroppedWithALogLineAndTheServerServesOn) {
    ProducerChild prod;
    ProducerSpec setup = e2e::image_setup(0, 100, 80, 100);
    setup.objectSize = 5000;
    setup.announce = false;
    ASSERT_TRUE(prod.start(setup));
    TeskImgNetCtl rec = e2e::make_record(prod.pid(), prod.name(), prod.fd(), 0, 100, 80, 100);
    GetParam().edit(rec);
    std::array<U8, kTeskImgNetCtlSize> b{};
    ctl_encode(rec, b);
    ASSERT_TRUE(e2e::write_fifo(std::span<const U8>(b.data(), GetParam().length)));

    Reply r;
    ASSERT_TRUE(e2e::fetch_once({0, 0, 10, 10, 1, 1}, &r));
    EXPECT_EQ(e2e::describe(r.hdr), "{128, 0, 0, 10, 10, 1, 1}") << "the placeholder";
    EXPECT_EQ(e2e::fifo_pending_bytes(), 0) << "consumed";
    EXPECT_EQ(e2e::shm_object_size(prod.name()), 5000);
    ASSERT_TRUE(prod.announce());
    ASSERT_TRUE(e2e::fetch_once({0, 0, 10, 10, 1, 1}, &r));
    EXPECT_EQ(e2e::describe(r.hdr), "{128, 0, 0, 10, 10, 1, 1}");
    EXPECT_EQ(r.payload[1], e2e::default_pattern(0, 1)) << "the image of the honest record behind it";

    const ProcessResult st = srv_.stop(SIGTERM);
    EXPECT_EQ(st.out, "");
    const MalformedCase& k = GetParam();
    const std::string want = k.length < kTeskImgNetCtlSize
                                 ? "refuse name= pid=- reason=short bytes=" + std::to_string(k.length)
                                 : "refuse name=" + (k.shown.empty() ? prod.name() : k.shown) +
                                       " pid=" + std::to_string(rec.pid) + " reason=" + k.reason;
    EXPECT_NE(st.err.find(want + "\n"), std::string::npos) << want << "\n" << st.err;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Records, MalformedRecordE2E,
    ::testing::Values(MalformedCase{"ShortRecordOf100Bytes", [](TeskImgNetCtl&) {}, 100, "short", ""},
                      // Shown escaped and cut at 255 bytes: no writer can forge a line of the log.
                      MalformedCase{"UnterminatedName",
                                    [](TeskImgNetCtl& r) { std::memset(r.shmId, '\n', sizeof r.shmId); }, 292,
                                    "unterminated", repeat("\\x0a", 255)},
                      MalformedCase{"ANameThatWouldForgeALogLine",
                                    [](TeskImgNetCtl& r) {
                                        std::memset(r.shmId, 0, sizeof r.shmId);
                                        std::strcpy(r.shmId, "/x\nattach name=/y \xff");
                                    },
                                    292, "no-object", "/x\\x0aattach\\x20name\\x3d/y\\x20\\xff"},
                      MalformedCase{"NegativePid", [](TeskImgNetCtl& r) { r.pid = -7; }, 292, "pid", ""},
                      MalformedCase{"WidthZero", [](TeskImgNetCtl& r) { r.img.dx = 0; }, 292, "dims", ""},
                      MalformedCase{"WidthBeyondPitch", [](TeskImgNetCtl& r) { r.img.dx = 101; }, 292, "dims", ""},
                      MalformedCase{"HeightZero", [](TeskImgNetCtl& r) { r.img.dy = 0; }, 292, "dims", ""},
                      MalformedCase{"SizeBeyond32Bits",
                                    [](TeskImgNetCtl& r) {
                                        r.img.type = 2;
                                        r.img.dy = 50000;
                                        r.img.pitch = 50000;
                                        r.img.dx = 50000;
                                    },
                                    292, "dims", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
