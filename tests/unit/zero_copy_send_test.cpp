// Step-1 windows of an attached image, which leave straight from the mapping: the same bytes as the
// reply buffer's sampling gives, whatever the layout, and the placeholder after the producer has gone
// shows the last of them where its drawing leaves pixels alone, as a reused buffer does.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <string>
#include <thread>

#include "loop_support.h"
#include "core/placeholder.h"
#include "teskimgnetsrv/zero_copy_send.h"
#include "core/sample.h"

namespace {

using looptest::ShmObject;

// A producer's object of this process: filled with a pattern, mapped here too, so that the test can
// sample it the way the reply buffer path does.
class ProducerImage {
public:
    ProducerImage(const std::string& tag, U32 type, I32 dx, I32 dy, I32 pitch)
        : type_(type), dx_(dx), dy_(dy), pitch_(pitch), obj_(tag, layout_bytes(type, dx, dy, pitch)) {
        EXPECT_EQ(img_layout(type, dx, dy, pitch, &l_), IMG_LAYOUT_OK);
        len_ = static_cast<size_t>(l_.bytes);
        void* m = mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_SHARED, obj_.fd(), 0);
        EXPECT_NE(m, MAP_FAILED);
        base_ = static_cast<U8*>(m);
        fill(0);
    }
    ~ProducerImage() { munmap(base_, len_); }

    // A pattern that differs from byte to byte and from one seed to the next, never 0.
    void fill(unsigned seed) {
        for (size_t i = 0; i < len_; ++i) base_[i] = static_cast<U8>((i * 7 + i / 253 + seed * 31) % 255 + 1);
    }
    std::array<U8, kTeskImgNetCtlSize> record() const { return looptest::record_for(obj_, type_, dx_, dy_, pitch_); }
    image descriptor() const {
        return image{base_, type_, dx_, dy_, pitch_, l_.offset[1] >= 0 ? base_ + l_.offset[1] : nullptr,
                     l_.offset[2] >= 0 ? base_ + l_.offset[2] : nullptr};
    }
    // The payload of a served (clipped) window, sampled into a buffer as the loop's buffer path does.
    std::vector<U8> sampled(const ImgNetReplyHeader& served) const {
        const I32 bps = l_.bpp / 8;
        const ImgWindow w{served.x0, served.y0, served.incrx, served.incry, served.dx / served.incrx,
                          served.dy / l_.planes / served.incry};
        std::vector<U8> out(static_cast<size_t>(l_.planes) * w.xcnt * w.ycnt * bps);
        img_sample_planes(descriptor(), l_.planes, bps, w, out.data());
        return out;
    }
    I32 planes() const { return l_.planes; }
    ShmObject& obj() { return obj_; }

private:
    static off_t layout_bytes(U32 type, I32 dx, I32 dy, I32 pitch) {
        img_layout_t l{};
        return img_layout(type, dx, dy, pitch, &l) == IMG_LAYOUT_OK ? l.bytes : 0;
    }

    U32 type_;
    I32 dx_, dy_, pitch_;
    img_layout_t l_{};
    ShmObject obj_;
    size_t len_ = 0;
    U8* base_ = nullptr;
};

struct StepOneCase {
    const char* what;
    U32 type;
    I32 dx, dy, pitch;
    ImgNetRequest req;
    ImgNetReplyHeader served;  // the header the reply must carry
};

class StepOneWindow : public looptest::LoopFixture, public testing::WithParamInterface<StepOneCase> {};

TEST_P(StepOneWindow, IsTheHeaderAndTheBytesTheBufferPathSamples) {
    const StepOneCase& c = GetParam();
    ProducerImage img("step1", c.type, c.dx, c.dy, c.pitch);
    post(img.record());
    queue(c.req);
    queue(c.req);  // the second reply reuses the buffer the first one left
    ASSERT_EQ(serve(), 0);
    ASSERT_EQ(replies_.size(), 2u);
    const std::vector<U8> want = img.sampled(c.served);
    for (const auto& r : replies_) {
        const auto& h = r.hdr;
        EXPECT_EQ((std::array<I32, 7>{h.bytes, h.x0, h.y0, h.dx, h.dy, h.incrx, h.incry}),
                  (std::array<I32, 7>{c.served.bytes, c.served.x0, c.served.y0, c.served.dx, c.served.dy,
                                      c.served.incrx, c.served.incry}));
        EXPECT_TRUE(r.payload == want) << "the payload differs from the sampled window";
    }
}

// Windows whose rows merge into one piece per plane, a piece per row, more pieces than one sendmsg
// takes (IOV_MAX 1024), and replies far larger than the socket buffer, so that sends stop part-way.
INSTANTIATE_TEST_SUITE_P(
    Table, StepOneWindow,
    testing::Values(
        StepOneCase{"grey whole image", 0, 640, 480, 640, {0, 0, 640, 480, 1, 1}, {307228, 0, 0, 640, 480, 1, 1}},
        StepOneCase{"grey spare columns", 1, 100, 80, 103, {0, 0, 100, 80, 1, 1}, {8028, 0, 0, 100, 80, 1, 1}},
        StepOneCase{"grey every third row", 0, 64, 48, 64, {0, 1, 64, 47, 1, 3}, {28 + 64 * 15, 0, 1, 64, 47, 1, 3}},
        StepOneCase{"three planes clipped", 2, 100, 80, 100, {90, 70, 20, 20, 1, 1}, {328, 90, 70, 10, 30, 1, 1}},
        StepOneCase{"three planes spare column", 3, 64, 48, 65, {0, 0, 64, 48, 1, 1}, {28 + 3 * 64 * 48, 0, 0, 64, 144, 1, 1}},
        StepOneCase{"two planes", 8, 33, 9, 33, {0, 0, 33, 9, 1, 1}, {28 + 2 * 33 * 9, 0, 0, 33, 18, 1, 1}},
        StepOneCase{"class 4 three planes", 13, 32, 16, 32, {1, 2, 30, 13, 1, 2}, {28 + 3 * 30 * 6, 1, 2, 30, 39, 1, 2}},
        StepOneCase{"class 5 three planes", 4, 32, 16, 32, {0, 0, 32, 16, 1, 1}, {28 + 3 * 32 * 16, 0, 0, 32, 48, 1, 1}},
        StepOneCase{"16 bit part of the width", 9, 40, 30, 41, {5, 3, 30, 20, 1, 2}, {28 + 2 * 30 * 10, 5, 3, 30, 20, 1, 2}},
        StepOneCase{"16 bit whole image", 14, 40, 30, 40, {0, 0, 40, 30, 1, 1}, {28 + 2 * 40 * 30, 0, 0, 40, 30, 1, 1}},
        StepOneCase{"32 bit whole image", 7, 20, 10, 20, {0, 0, 20, 10, 1, 1}, {28 + 4 * 200, 0, 0, 20, 10, 1, 1}},
        StepOneCase{"32 bit clipped", 11, 20, 10, 21, {15, 8, 10, 10, 1, 1}, {28 + 4 * 5 * 2, 15, 8, 5, 2, 1, 1}},
        StepOneCase{"one sample of three planes", 2, 64, 48, 64, {63, 47, 1, 1, 1, 1}, {31, 63, 47, 1, 3, 1, 1}},
        StepOneCase{"3000 rows that do not follow each other", 0, 8, 3000, 9, {0, 0, 8, 3000, 1, 1},
                    {28 + 8 * 3000, 0, 0, 8, 3000, 1, 1}},
        StepOneCase{"3 MB in 3000 pieces", 2, 1000, 1000, 1001, {0, 0, 1000, 1000, 1, 1},
                    {28 + 3000000, 0, 0, 1000, 3000, 1, 1}},
        StepOneCase{"6 MB in one piece per plane", 2, 1920, 1080, 1920, {0, 0, 1920, 1080, 1, 1},
                    {28 + 3 * 1920 * 1080, 0, 0, 1920, 3240, 1, 1}}),
    [](const testing::TestParamInfo<StepOneCase>& i) {
        std::string n = i.param.what;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// ---- sends that stop part-way ----------------------------------------------------------------------

void on_signal(int) {}

// A blocking send stops part-way only when a signal interrupts it: it then reports what it sent, and
// the rest must follow from exactly there, across the batches of IOV_MAX pieces too.
TEST(GatheringSend, GoesOnWhereASendThatASignalInterruptedStopped) {
    ProducerImage img("interrupted", 2, 1000, 1000, 1001);  // 3000 pieces of 1000 bytes
    const ImgNetReplyHeader hdr{28 + 3000000, 0, 0, 1000, 3000, 1, 1};
    const ImgWindow w{0, 0, 1, 1, 1000, 1000};
    U8 header[kImgNetReplyHeaderSize];
    wire_encode_header(hdr, std::span<U8, kImgNetReplyHeaderSize>(header, kImgNetReplyHeaderSize));
    std::vector<U8> want(header, header + sizeof header);
    const std::vector<U8> payload = img.sampled(hdr);
    want.insert(want.end(), payload.begin(), payload.end());

    struct sigaction sa {}, old {};
    sa.sa_handler = on_signal;  // no SA_RESTART: the send returns what it has sent so far
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int rc = 1;
    size_t sent = 0;
    std::atomic<bool> done{false};
    std::thread sender([&] {
        rc = reply_send_window(sv[0], header, img.descriptor(), 3, 1, w, &sent);
        done = true;
    });
    // Read in small pieces, interrupting the sender (blocked on the full socket) between them.
    std::vector<U8> got;
    U8 chunk[16384];
    while (got.size() < want.size()) {
        if (!done) pthread_kill(sender.native_handle(), SIGUSR1);
        const ssize_t n = recv(sv[1], chunk, sizeof chunk, 0);
        ASSERT_GT(n, 0);
        got.insert(got.end(), chunk, chunk + n);
    }
    sender.join();
    sigaction(SIGUSR1, &old, nullptr);
    close(sv[0]);
    close(sv[1]);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(sent, want.size());
    EXPECT_TRUE(got == want) << "the bytes after an interrupted send are not the reply's";
}

// ---- the placeholder right after the producer has gone -------------------------------------------

// One connection whose loop runs in a thread of its own while the test plays the client. The replies
// are 1 MB, far more than the socket buffer holds: while the test has read only the start of one,
// the loop is still sending it, so what the producer does then is seen at the next request.
class LoopThenPlaceholder : public looptest::LoopFixture {
protected:
    static constexpr I32 kW = 1000, kH = 1000;

    void start_loop() {
        // Well below a reply, whatever the system's default.
        const int sndbuf = 64 * 1024;
        ASSERT_EQ(setsockopt(server_, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
        loop_ = std::thread([this] { rc_ = imgsrv_teskimgnetclient(server_, &cfg_); });
    }
    void TearDown() override {
        if (loop_.joinable()) {
            shutdown(client_, SHUT_WR);
            loop_.join();
            EXPECT_EQ(rc_, 0);
        }
        LoopFixture::TearDown();
    }
    // Sends a request and reads its header and the first kPrefix payload bytes.
    looptest::Reply begin(const ImgNetRequest& r) {
        queue(r);
        U8 raw[kImgNetReplyHeaderSize];
        looptest::Reply out{};
        EXPECT_EQ(recv(client_, raw, sizeof raw, MSG_WAITALL), static_cast<ssize_t>(sizeof raw));
        wire_decode_header(std::span<const U8, kImgNetReplyHeaderSize>(raw), &out.hdr);
        out.payload.resize(static_cast<size_t>(out.hdr.bytes) - kImgNetReplyHeaderSize);
        read_into(&out, 0, kPrefix);
        return out;
    }
    void finish(looptest::Reply* r) { read_into(r, kPrefix, r->payload.size() - kPrefix); }
    looptest::Reply request(const ImgNetRequest& r) {
        looptest::Reply out = begin(r);
        finish(&out);
        return out;
    }
    // The placeholder of kW x kH for frame nr drawn over `under`, as over a reused buffer.
    static std::vector<U8> placeholder_over(std::vector<U8> under, I32 nr) {
        image pic{under.data(), 0, kW, kH, kW, nullptr, nullptr};
        img_print_unconnected(&pic, nr);
        return under;
    }

    std::thread loop_;
    int rc_ = 1;

private:
    static constexpr size_t kPrefix = 1000;
    void read_into(looptest::Reply* r, size_t at, size_t n) {
        ASSERT_LE(at + n, r->payload.size());
        EXPECT_EQ(recv(client_, r->payload.data() + at, n, MSG_WAITALL), static_cast<ssize_t>(n));
    }
};

TEST_F(LoopThenPlaceholder, ShowsTheLastWindowSentFromTheMappingAsTheImageWasWhenItWasReleased) {
    ProducerImage img("after-detach", 0, kW, kH, kW);
    post(img.record());
    start_loop();
    const ImgNetRequest whole{0, 0, kW, kH, 1, 1};
    const std::vector<U8> first = img.sampled({28 + kW * kH, 0, 0, kW, kH, 1, 1});
    ASSERT_EQ(request(whole).payload, first);

    // While the second reply is still being sent, the producer writes a last frame and goes.
    looptest::Reply sent = begin(whole);
    img.fill(1);
    const std::vector<U8> last = img.sampled(sent.hdr);
    img.obj().close_fd();
    finish(&sent);
    EXPECT_TRUE(std::equal(sent.payload.begin(), sent.payload.begin() + 1000, first.begin()));

    // The reply buffer took the window over only when the image was released: the replies from the
    // mapping copied nothing into it, so it holds the last frame, not the bytes sent before.
    const looptest::Reply ph = request(whole);
    EXPECT_EQ(ph.hdr.bytes, sent.hdr.bytes);
    EXPECT_TRUE(ph.payload == placeholder_over(last, 0)) << "not the placeholder over the released window";
    EXPECT_EQ(ph.payload[0], last[0]) << "pixel (0, 0) is neither hatch nor box";
}

TEST_F(LoopThenPlaceholder, ShowsTheWindowOfTheImageThatReplacedTheOneSentBefore) {
    ProducerImage first("replaced-a", 0, kW, kH, kW);
    ProducerImage second("replaced-b", 1, kW, kH, kW);
    second.fill(2);
    post(first.record());
    start_loop();
    const ImgNetRequest whole{0, 0, kW, kH, 1, 1};
    looptest::Reply r = begin(whole);
    post(second.record());  // attached, and the first image released, before the next request
    finish(&r);
    ASSERT_EQ(r.payload, first.sampled(r.hdr));

    r = begin(whole);
    second.obj().close_fd();
    finish(&r);
    ASSERT_EQ(r.payload, second.sampled(r.hdr));

    EXPECT_TRUE(request(whole).payload == placeholder_over(r.payload, 0));
}

TEST_F(LoopThenPlaceholder, KeepsAStridedWindowAsItWasSampledIntoTheBuffer) {
    ProducerImage img("strided", 0, 2 * kW, kH, 2 * kW);
    post(img.record());
    start_loop();
    const ImgNetRequest half{0, 0, 2 * kW, kH, 2, 1};  // kW x kH samples: the placeholder's length
    const std::vector<U8> before = img.sampled({28 + kW * kH, 0, 0, 2 * kW, kH, 2, 1});
    looptest::Reply sent = begin(half);
    img.fill(1);
    img.obj().close_fd();
    finish(&sent);
    ASSERT_EQ(sent.payload, before) << "sampled before the producer changed its image";
    EXPECT_TRUE(request(half).payload == placeholder_over(sent.payload, 0));
}

}  // namespace
