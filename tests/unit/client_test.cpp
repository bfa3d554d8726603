/*
 * Checks the client side of the image protocol, from decoding a probe reply to connecting over
 * TCP. The pure functions run on tables: client_probe_decode() turns a reply header into a layout,
 * client_plan_window() predicts from it the window the server will serve, and client_check_reply()
 * compares the real reply with that prediction. The connection's reader and sender run against
 * FakeServer, whose script plays the server on a thread at the other end of a socket pair.
 * Variables that a script fills in are declared before the FakeServer and read after join().
 * Connecting uses loopback sockets on ports the kernel picks.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "client.h"
#include "core/wire.h"

namespace {

// Offset the probe asks for in both directions. A reply that returns it unchanged in x0 and y0 was
// not clipped, which is how a missing producer shows.
constexpr I32 P = kClientProbeOffset;

// ---- probe header reading ----

struct ProbeCase {
    const char* name;
    // The rows give bytes, x0, y0, dx, dy, incrx, incry. The byte count includes the 28 bytes of
    // the header, so a payload of 1 goes with 29.
    ImgNetReplyHeader hdr;
    size_t payload;
    bool ok;
    ClientLayout want;  // compared when ok
};

class ClientProbeDecode : public ::testing::TestWithParam<ProbeCase> {};

// A refusal has to leave the caller's layout untouched as well as name a reason, so a caller never
// sees a half-decoded layout.
TEST_P(ClientProbeDecode, ReadsLayoutOrRefusesTheReply) {
    const ProbeCase& c = GetParam();
    ClientLayout got;
    got.width = -7;  // must be overwritten on success, left alone otherwise
    const ClientStatus st = client_probe_decode(c.hdr, c.payload, &got);
    if (!c.ok) {
        EXPECT_EQ(st.err, ClientErr::Probe);
        EXPECT_FALSE(st.message.empty());
        EXPECT_EQ(got.width, -7);
        return;
    }
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(got.attached, c.want.attached);
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.height, c.want.height);
    EXPECT_EQ(got.planes, c.want.planes);
    EXPECT_EQ(got.bytes_per_sample, c.want.bytes_per_sample);
    // Checked against true and not against the row, since a layout that came from a probe always
    // has a known size here, even without a producer.
    EXPECT_TRUE(got.size_known);
}

// The corner is the last sample, so width is x0 + 1 and height y0 + 1; dy counts the planes, and
// payload / planes gives the bytes per sample. TwoPlanes8Bit: 639 + 1 = 640, 479 + 1 = 480, dy 2,
// 2 / 2 = 1. Two bytes over one plane mean 16-bit samples instead. The refused rows break these
// rules: 3 / 1 gives a sample size of 3, and 3 bytes do not divide over 2 planes.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientProbeDecode,
    ::testing::Values(
        ProbeCase{"OnePlane8Bit", {29, 99, 79, 1, 1, 1, 1}, 1, true, {true, 100, 80, 1, 1, true}},
        ProbeCase{"TwoPlanes8Bit", {30, 639, 479, 1, 2, 1, 1}, 2, true, {true, 640, 480, 2, 1, true}},
        ProbeCase{"ThreePlanes8Bit", {31, 0, 0, 1, 3, 1, 1}, 3, true, {true, 1, 1, 3, 1, true}},
        ProbeCase{"OnePlane16Bit", {30, 319, 239, 1, 1, 1, 1}, 2, true, {true, 320, 240, 1, 2, true}},
        ProbeCase{"OnePlane32Bit", {32, 7, 4, 1, 1, 1, 1}, 4, true, {true, 8, 5, 1, 4, true}},
        ProbeCase{"NoProducer", {29, P, P, 1, 1, 1, 1}, 1, true, {false, 0, 0, 1, 1, true}},
        ProbeCase{"UnclippedWithTwoBytes", {30, P, P, 1, 1, 1, 1}, 2, false, {}},
        ProbeCase{"UnclippedWithThreePlanes", {31, P, P, 1, 3, 1, 1}, 3, false, {}},
        ProbeCase{"OnlyOneOffsetClipped", {29, P, 79, 1, 1, 1, 1}, 1, false, {}},
        ProbeCase{"NegativeCorner", {29, -1, 79, 1, 1, 1, 1}, 1, false, {}},
        ProbeCase{"FourPlanes", {32, 99, 79, 1, 4, 1, 1}, 4, false, {}},
        ProbeCase{"NoPlanes", {28, 99, 79, 1, 0, 1, 1}, 0, false, {}},
        ProbeCase{"ThreeBytesPerSample", {31, 99, 79, 1, 1, 1, 1}, 3, false, {}},
        ProbeCase{"PayloadNotAMultipleOfPlanes", {31, 99, 79, 1, 2, 1, 1}, 3, false, {}},
        ProbeCase{"WidthNotOne", {30, 98, 79, 2, 1, 1, 1}, 2, false, {}},
        ProbeCase{"StepNotOne", {29, 99, 79, 1, 1, 2, 1}, 1, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- planning a window: the clip the server will apply ----

struct PlanCase {
    const char* name;
    ClientLayout layout;
    // In the rows: x0, y0, dx, dy, incrx, incry.
    ImgNetRequest req;
    bool ok;
    ClientWindow want;  // x0, y0, dx, dy, xcnt, ycnt compared when ok
};

class ClientPlanWindow : public ::testing::TestWithParam<PlanCase> {};

// The expected window is the clipped one. At x 60 a width of 100 is cut to 100 - 60 = 40 columns.
// The counts are the clipped extents divided by the steps, rounded down: 5 / 2 = 2 and 80 / 3 =
// 26. A count of 0 is refused, as for x 99 with step 2, where one column is left and 1 / 2 = 0.
TEST_P(ClientPlanWindow, PredictsTheServedWindowOrRefusesIt) {
    const PlanCase& c = GetParam();
    ClientWindow w;
    const ClientStatus st = client_plan_window(c.layout, c.req, &w);
    if (!c.ok) {
        EXPECT_EQ(st.err, ClientErr::Request);
        EXPECT_FALSE(st.message.empty());
        return;
    }
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(w.x0, c.want.x0);
    EXPECT_EQ(w.y0, c.want.y0);
    EXPECT_EQ(w.dx, c.want.dx);
    EXPECT_EQ(w.dy, c.want.dy);
    EXPECT_EQ(w.xcnt, c.want.xcnt);
    EXPECT_EQ(w.ycnt, c.want.ycnt);
    // The plane count is taken over from the layout, so it is compared with that and not with the
    // row's window.
    EXPECT_EQ(w.planes, c.layout.planes);
}

const ClientLayout kImg100x80{true, 100, 80, 1, 1, true};
// No image to clip against, so a window is planned as asked, whatever its offset, up to the
// server's limit of 8192 x 8192 samples; one column more is refused.
const ClientLayout kNoProducer{false, 0, 0, 1, 1, true};
// Attached, but of unknown size, as when the user states the format by hand. Without a clip the
// window can grow until the bound on the reply's bytes stops it.
const ClientLayout kByHand32Bit{true, 0, 0, 1, 4, false};

// The rows pair each limit with its nearest neighbour where they can: x 99 is inside and x 100
// outside, and 67108857 samples fit where 67108858 do not. ReplyAboveByteBound has a window that
// lies wholly inside its image, so only its size, 3 * 16384 * 16384 = 805306368 bytes, can refuse
// it. CoordinatesOverflow asks for x0 + dx beyond 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientPlanWindow,
    ::testing::Values(
        // The server would pull the corner back to the last column: refused as a window outside.
        PlanCase{"XBeyondWidthIsOutside", kImg100x80, {150, 0, 10, 5, 1, 1}, false, {}},
        PlanCase{"WidthCutAtTheEdge", kImg100x80, {60, 0, 100, 5, 1, 1}, true, {60, 0, 40, 5, 1, 1, 40, 5, 1, 1}},
        PlanCase{"YBeyondHeightIsOutside", kImg100x80, {0, 85, 4, 4, 1, 1}, false, {}},
        PlanCase{"YEqualToHeightIsOutside", kImg100x80, {0, 80, 4, 4, 1, 1}, false, {}},
        PlanCase{"LastColumnAndRowAreInside", kImg100x80, {99, 79, 10, 10, 1, 1}, true,
                 {99, 79, 1, 1, 1, 1, 1, 1, 1, 1}},
        PlanCase{"StepsTruncate", kImg100x80, {0, 0, 5, 80, 2, 3}, true, {0, 0, 5, 80, 2, 3, 2, 26, 1, 1}},
        PlanCase{"XEqualToWidthIsOutside", kImg100x80, {100, 0, 10, 5, 1, 1}, false, {}},
        PlanCase{"ClippedBelowOneStep", kImg100x80, {99, 0, 10, 5, 2, 1}, false, {}},
        PlanCase{"PlaceholderIsNotClipped", kNoProducer, {600, 400, 640, 480, 1, 1}, true,
                 {600, 400, 640, 480, 1, 1, 640, 480, 1, 1}},
        PlanCase{"PlaceholderAboveServerLimit", kNoProducer, {0, 0, 8193, 8192, 1, 1}, false, {}},
        PlanCase{"PlaceholderAtServerLimit", kNoProducer, {0, 0, 8192, 8192, 1, 1}, true,
                 {0, 0, 8192, 8192, 1, 1, 8192, 8192, 1, 1}},
        PlanCase{"ReplyAboveByteBound", {true, 16384, 16384, 3, 1, true}, {0, 0, 16384, 16384, 1, 1}, false, {}},
        // (256 MiB - 28) / 4 samples of 4 bytes fill the bound exactly; one more is above it.
        PlanCase{"ReplyAtByteBound", kByHand32Bit, {0, 0, 67108857, 1, 1, 1}, true,
                 {0, 0, 67108857, 1, 1, 1, 67108857, 1, 1, 4}},
        PlanCase{"ReplyOneSampleAboveByteBound", kByHand32Bit, {0, 0, 67108858, 1, 1, 1}, false, {}},
        // Nothing clips it: the byte count of (2^31 - 1)^2 samples of 4 bytes is beyond 64 bits.
        PlanCase{"WindowWhoseByteCountOverflows", kByHand32Bit, {0, 0, INT32_MAX, INT32_MAX, 1, 1}, false, {}},
        PlanCase{"ZeroStep", kImg100x80, {0, 0, 10, 10, 0, 1}, false, {}},
        PlanCase{"NegativeOffset", kNoProducer, {-1, 0, 10, 10, 1, 1}, false, {}},
        PlanCase{"ZeroHeight", kNoProducer, {0, 0, 10, 0, 1, 1}, false, {}},
        PlanCase{"WidthBelowStep", kNoProducer, {0, 0, 3, 10, 4, 1}, false, {}},
        PlanCase{"CoordinatesOverflow", kNoProducer, {INT32_MAX, 0, 2, 1, 1, 1}, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every front end refuses a window that begins outside the attached image with this one message,
// whether the server would serve it nothing (a corner on the edge) or a strip of its last column or
// row (a corner beyond); a layout given by hand predicts no clip and refuses nothing of the kind.
TEST(ClientPlanWindow, RefusesAWindowThatBeginsOutsideTheImageWithOneMessage) {
    // The messages quote the window as requested, before any clip, as x0,y0,dx,dy.
    const struct {
        ImgNetRequest req;
        const char* message;
    } cases[] = {
        {{100, 0, 10, 5, 1, 1}, "window 100,0,10,5 lies outside the 100 x 80 image"},
        {{150, 0, 10, 5, 1, 1}, "window 150,0,10,5 lies outside the 100 x 80 image"},
        {{0, 80, 4, 4, 1, 1}, "window 0,80,4,4 lies outside the 100 x 80 image"},
        {{5000, 5000, 10, 10, 1, 1}, "window 5000,5000,10,10 lies outside the 100 x 80 image"},
    };
    for (const auto& c : cases) {
        ClientWindow w;
        const ClientStatus st = client_plan_window(kImg100x80, c.req, &w);
        EXPECT_EQ(st.err, ClientErr::Request) << c.message;
        EXPECT_EQ(st.message, c.message);
        // The same request must pass for the two layouts without an image size, which shows that
        // the refusal comes from the size and not from the request itself.
        EXPECT_TRUE(client_plan_window(kNoProducer, c.req, &w).ok()) << "placeholder: " << c.message;
        EXPECT_TRUE(client_plan_window(ClientLayout{true, 0, 0, 1, 1, false}, c.req, &w).ok())
            << "by hand: " << c.message;
    }
}

// ---- checking a reply against the layout ----

struct CheckCase {
    const char* name;
    ClientLayout layout;
    ImgNetRequest req;
    // As in the probe rows, bytes comes first and dy counts the rows of all planes together.
    ImgNetReplyHeader hdr;
    bool ok;
    I32 xcnt, ycnt;  // compared when ok
};

class ClientCheckReply : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ClientCheckReply, AcceptsOnlyRepliesThatFitTheLayout) {
    const CheckCase& c = GetParam();
    ClientReply reply;
    reply.hdr = c.hdr;
    // Only the payload's size matters, so it is filled with zeros. A row needs a byte count of at
    // least 28: below that the subtraction goes negative and the cast turns it into a huge size.
    reply.payload.assign(static_cast<size_t>(c.hdr.bytes - 28), 0);
    ClientWindow w;
    const ClientStatus st = client_check_reply(c.layout, c.req, reply, &w);
    if (!c.ok) {
        EXPECT_EQ(st.err, ClientErr::Mismatch);
        EXPECT_FALSE(st.message.empty());
        return;
    }
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(w.xcnt, c.xcnt);
    EXPECT_EQ(w.ycnt, c.ycnt);
    // Ties the window handed back to the data: a caller that walks the window uses exactly the
    // bytes received.
    EXPECT_EQ(w.payload_bytes(), reply.payload.size());
}

const ClientLayout kRgb100x80{true, 100, 80, 3, 1, true};
const ClientLayout kGrey16{true, 64, 48, 1, 2, true};
// Of unknown size, so a reply smaller than the request is accepted as a clip, but one wider than
// the request is not.
const ClientLayout kByHand3Planes{true, 0, 0, 3, 1, false};

// ThreePlanesClipped worked through: from 90,70 the 100 x 80 image leaves 10 x 10, three planes
// make dy 30, and 28 + 10 * 30 = 328 bytes. The reply to a grey image of 100 x 60 has 28 + 6000 =
// 6028 bytes and dy 60 where three planes need 180. In the last row 32 * 24 + 28 = 796 is right,
// so 795 is refused. With three planes by hand, dy 12 gives 4 rows, while dy 10 cannot be divided.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientCheckReply,
    ::testing::Values(
        CheckCase{"ThreePlanesClipped", kRgb100x80, {90, 70, 20, 20, 1, 1}, {328, 90, 70, 10, 30, 1, 1}, true, 10,
                  10},
        CheckCase{"SixteenBitSamples", kGrey16, {0, 0, 64, 48, 2, 2}, {28 + 32 * 24 * 2, 0, 0, 64, 48, 2, 2}, true,
                  32, 24},
        CheckCase{"PlaceholderEchoesRequest", kNoProducer, {0, 0, 64, 48, 2, 2}, {796, 0, 0, 64, 48, 2, 2}, true,
                  32, 24},
        // The producer went from three planes to one: dy counts one plane now.
        CheckCase{"ImageLostItsPlanes", kRgb100x80, {0, 0, 100, 60, 1, 1}, {6028, 0, 0, 100, 60, 1, 1}, false, 0,
                  0},
        // The producer's image shrank to 50 x 40: the server clipped differently than predicted.
        CheckCase{"ImageShrank", kImg100x80, {0, 0, 100, 80, 1, 1}, {2028, 0, 0, 50, 40, 1, 1}, false, 0, 0},
        // A producer attached since the probe said there was none.
        CheckCase{"ProducerAppeared", kNoProducer, {0, 0, 640, 480, 1, 1}, {8028, 0, 0, 100, 80, 1, 1}, false, 0,
                  0},
        // Same window, but the samples grew to 16 bits.
        CheckCase{"SamplesWidened", kImg100x80, {0, 0, 100, 80, 1, 1}, {16028, 0, 0, 100, 80, 1, 1}, false, 0, 0},
        CheckCase{"HeightNotMultipleOfPlanes", kByHand3Planes, {0, 0, 10, 10, 1, 1}, {128, 0, 0, 10, 10, 1, 1},
                  false, 0, 0},
        CheckCase{"ByHandAcceptsAClip", kByHand3Planes, {0, 0, 10, 10, 1, 1}, {28 + 3 * 10 * 4, 0, 0, 10, 12, 1, 1},
                  true, 10, 4},
        CheckCase{"ByHandRefusesAWiderWindow", kByHand3Planes, {0, 0, 10, 10, 1, 1},
                  {28 + 3 * 11 * 10, 0, 0, 11, 30, 1, 1}, false, 0, 0},
        CheckCase{"StepsChanged", kNoProducer, {0, 0, 64, 48, 2, 2}, {28 + 64 * 24, 0, 0, 64, 48, 1, 2}, false, 0,
                  0},
        CheckCase{"ByteCountDisagreesWithWindow", kNoProducer, {0, 0, 64, 48, 2, 2}, {795, 0, 0, 64, 48, 2, 2},
                  false, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the reply reader against a fake server on the other end of a socket pair ----

std::vector<U8> header_bytes(const ImgNetReplyHeader& h) {
    std::array<U8, kImgNetReplyHeaderSize> raw{};
    // Uses the library's own encoder, so the scripts give headers as named values and not as
    // hand-written bytes.
    wire_encode_header(h, raw);
    return {raw.begin(), raw.end()};
}

// A stream may deliver a request in parts, so it reads until the whole fixed size has come. False
// means the client closed or the read failed, and a script then stops without answering.
bool peer_read_request(int fd, ImgNetRequest* req) {
    std::array<U8, kImgNetRequestSize> raw{};
    size_t got = 0;
    while (got < raw.size()) {
        const ssize_t n = ::recv(fd, raw.data() + got, raw.size() - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    wire_decode_request(raw, req);
    return true;
}

// Sends bytes in pieces of at most piece bytes, pausing between them so the reader sees them apart.
void peer_send(int fd, const std::vector<U8>& bytes, size_t piece = 0, int pause_us = 0) {
    // Zero means one single send. With nothing to send, piece stays 0, but then the loop does not
    // run, so it cannot spin without advancing.
    if (piece == 0) piece = bytes.size();
    for (size_t off = 0; off < bytes.size(); off += piece) {
        const size_t n = std::min(piece, bytes.size() - off);
        // The client may have closed already, after a time-out or a refused byte count.
        // MSG_NOSIGNAL turns the SIGPIPE that would end the test program into an error, and the
        // script just stops.
        if (::send(fd, bytes.data() + off, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return;
        if (pause_us) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    }
}

// The client's end of a socket pair; the other end is served by script on a thread and closed after it.
class FakeServer {
public:
    explicit FakeServer(std::function<void(int)> script) {
        int sv[2];
        // The ASSERT macros return from the function, which a constructor does not allow, so a
        // failure here ends the program.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
        conn_ = ClientConnection(sv[0]);
        // The descriptor is captured by value because sv is gone once the constructor returns. The
        // thread owns it and closes it after the script, which the client sees as end of stream.
        peer_ = std::thread([fd = sv[1], script = std::move(script)] {
            script(fd);
            ::close(fd);
        });
    }
    // Closing our end first ends a script still waiting for a request a failed test never sent.
    ~FakeServer() {
        conn_.close();
        join();
    }
    ClientConnection& conn() { return conn_; }
    // Waits for the script to finish; what it recorded may be read afterwards.
    void join() {
        // Tests join to read what the script recorded, and the destructor joins again; a second
        // join of the same thread would throw.
        if (peer_.joinable()) peer_.join();
    }

private:
    ClientConnection conn_;
    std::thread peer_;
};

TEST(ClientReplyReader, ReassemblesAReplySentOneByteAtATime) {
    const ImgNetRequest req{3, 4, 20, 20, 2, 2};
    // Declared before the server, as the script writes to it from its thread and must not outlive
    // it. With steps of 2, the 20 x 20 window has 10 * 10 samples, hence 100 payload bytes and a
    // count of 128.
    ImgNetRequest seen{};
    std::vector<U8> payload(100);
    // The factor 7 is odd, so the 100 values are all different modulo 256, and a byte lost,
    // repeated or out of place shows in the comparison.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<U8>(i * 7 + 1);
    FakeServer srv([&](int fd) {
        if (!peer_read_request(fd, &seen)) return;
        std::vector<U8> msg = header_bytes({128, 3, 4, 20, 20, 2, 2});
        msg.insert(msg.end(), payload.begin(), payload.end());
        peer_send(fd, msg, 1, 100);
    });
    ClientReply reply;
    const ClientStatus st = srv.conn().request(req, &reply);
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(reply.hdr.bytes, 128);
    EXPECT_EQ(reply.hdr.x0, 3);
    EXPECT_EQ(reply.hdr.dy, 20);
    EXPECT_EQ(reply.payload, payload);
    ClientWindow w;
    EXPECT_TRUE(client_check_reply(kNoProducer, req, reply, &w).ok());
    // The join makes the thread's writes to seen visible here; reading it earlier would be a data
    // race.
    srv.join();
    EXPECT_EQ(seen.x0, 3);
    EXPECT_EQ(seen.y0, 4);
    EXPECT_EQ(seen.dx, 20);
    EXPECT_EQ(seen.dy, 20);
    EXPECT_EQ(seen.incrx, 2);
    EXPECT_EQ(seen.incry, 2);
}

TEST(ClientReplyReader, ReadsRepliesBackToBackWithoutMixingThem) {
    FakeServer srv([](int fd) {
        ImgNetRequest r{};
        std::vector<U8> both = header_bytes({31, 0, 0, 3, 1, 1, 1});
        both.insert(both.end(), {1, 2, 3});
        const std::vector<U8> second = header_bytes({30, 0, 0, 2, 1, 1, 1});
        both.insert(both.end(), second.begin(), second.end());
        both.insert(both.end(), {9, 8});
        // Both requests are taken before anything is sent, and both replies go out in one send.
        // The reader may find the second header right behind the first payload and must stop after
        // 31 bytes.
        if (peer_read_request(fd, &r) && peer_read_request(fd, &r)) peer_send(fd, both);
    });
    ASSERT_TRUE(srv.conn().send_request({0, 0, 3, 1, 1, 1}).ok());
    ASSERT_TRUE(srv.conn().send_request({0, 0, 2, 1, 1, 1}).ok());
    ClientReply a, b;
    ASSERT_TRUE(srv.conn().receive_reply(&a).ok());
    ASSERT_TRUE(srv.conn().receive_reply(&b).ok());
    EXPECT_EQ(a.payload, (std::vector<U8>{1, 2, 3}));
    EXPECT_EQ(b.payload, (std::vector<U8>{9, 8}));
}

struct CutCase {
    const char* name;
    std::vector<U8> sent;  // everything the peer sends before it closes
    // The kind of failure expected: the peer closing before any byte, closing within a reply, and
    // sending an impossible count are told apart.
    ClientErr err;
    const char* message_part;
};

class ClientReplyCut : public ::testing::TestWithParam<CutCase> {};

// After a cut the position in the stream is lost, so the connection must be closed and not offered
// for another request.
TEST_P(ClientReplyCut, ReportsTheCutAndClosesTheConnection) {
    const CutCase& c = GetParam();
    FakeServer srv([&](int fd) {
        ImgNetRequest r{};
        // Pieces of 7 bytes split even the 28-byte header into four, so the cut is met in the
        // middle of a reassembly.
        if (peer_read_request(fd, &r)) peer_send(fd, c.sent, 7, 50);
    });
    ClientReply reply;
    const ClientStatus st = srv.conn().request({0, 0, 100, 10, 1, 1}, &reply);
    EXPECT_EQ(st.err, c.err);
    EXPECT_NE(st.message.find(c.message_part), std::string::npos) << st.message;
    EXPECT_FALSE(srv.conn().is_open());
}

// The filler's length is independent of h.bytes, so a row can promise more than it sends or send
// more than it promises.
std::vector<U8> header_then(const ImgNetReplyHeader& h, size_t payload) {
    std::vector<U8> v = header_bytes(h);
    v.resize(v.size() + payload, 0x55);
    return v;
}

// The request is the same in all rows, and a full reply to it has 28 + 1000 = 1028 bytes.
// InsideThePayload sends 28 + 500 = 528 of them. The rows with a bad count send 1000 bytes anyway,
// so the refusal rests on the count and not on missing data. The limits are tried one step
// outside: 27 below the header's 28, and 268435457 above 256 MiB.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientReplyCut,
    ::testing::Values(
        CutCase{"BeforeTheFirstByte", {}, ClientErr::NoReply, "server closed the connection without a reply"},
        CutCase{"InsideTheHeader", {0x1c, 0x04, 0, 0, 5, 0, 0, 0, 9, 9}, ClientErr::Truncated, "10 of the 28"},
        CutCase{"InsideThePayload", header_then({1028, 0, 0, 100, 10, 1, 1}, 500), ClientErr::Truncated,
                "528 of the 1028"},
        CutCase{"ByteCountBelowHeader", header_then({27, 0, 0, 100, 10, 1, 1}, 1000), ClientErr::ByteCount,
                "byte count 27 is outside"},
        CutCase{"ByteCountZero", header_then({0, 0, 0, 100, 10, 1, 1}, 1000), ClientErr::ByteCount,
                "byte count 0 is outside"},
        CutCase{"ByteCountNegative", header_then({-1000, 0, 0, 100, 10, 1, 1}, 1000), ClientErr::ByteCount,
                "byte count -1000 is outside"},
        CutCase{"ByteCountAboveBound", header_then({kClientMaxReplyBytes + 1, 0, 0, 100, 10, 1, 1}, 1000),
                ClientErr::ByteCount, "byte count 268435457 is outside"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientReplyReader, CatchesAByteCountThatUndercountsTheWindow) {
    // The count says 10 payload bytes for a 100 x 10 window: read as framed, refused by the check.
    const ImgNetRequest req{0, 0, 100, 10, 1, 1};
    FakeServer srv([](int fd) {
        ImgNetRequest r{};
        if (peer_read_request(fd, &r)) peer_send(fd, header_then({38, 0, 0, 100, 10, 1, 1}, 1000));
    });
    ClientReply reply;
    ASSERT_TRUE(srv.conn().request(req, &reply).ok());
    EXPECT_EQ(reply.payload.size(), 10u);
    ClientWindow w;
    EXPECT_EQ(client_check_reply(kNoProducer, req, reply, &w).err, ClientErr::Mismatch);
    // 990 bytes of the filler still wait in the stream and would be taken for the next header, so
    // the connection is of no further use.
    srv.conn().close();
}

TEST(ClientReplyReader, TimesOutOnASilentServer) {
    FakeServer srv([](int fd) {
        ImgNetRequest r{};
        peer_read_request(fd, &r);
        // Keeps the socket open without answering. If the script returned here, the client would
        // meet a closed connection instead of silence.
        char c;
        (void)::recv(fd, &c, 1, 0);  // until the client gives up and closes
    });
    srv.conn().set_io_timeout(100);
    ClientReply reply;
    const auto t0 = std::chrono::steady_clock::now();
    const ClientStatus st = srv.conn().request({0, 0, 10, 10, 1, 1}, &reply);
    EXPECT_EQ(st.err, ClientErr::Timeout);
    // The lower bound shows that the client really waited; it is 10 ms short of the time-out to
    // allow for coarse timers.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));
    EXPECT_FALSE(srv.conn().is_open());
}

TEST(ClientReplyReader, TimesOutOnAServerThatTricklesItsReply) {
    // Every byte comes well within the time-out, the whole reply would take seconds: the time-out
    // bounds the reply, not the gap between bytes.
    FakeServer srv([](int fd) {
        ImgNetRequest r{};
        // 128 bytes at 40 ms each take about 5 seconds, against a time-out of 300 ms. A limit that
        // began anew with each byte would never run out here.
        if (peer_read_request(fd, &r)) peer_send(fd, header_then({128, 0, 0, 10, 10, 1, 1}, 100), 1, 40000);
    });
    srv.conn().set_io_timeout(300);
    ClientReply reply;
    const ClientStatus st = srv.conn().request({0, 0, 10, 10, 1, 1}, &reply);
    EXPECT_EQ(st.err, ClientErr::Timeout) << st.message;
    EXPECT_FALSE(srv.conn().is_open());
}

TEST(ClientReplyReader, SendsAndReceivesWithATimeOutOfZeroWhenTheSocketIsReady) {
    FakeServer srv([](int fd) {
        ImgNetRequest r{};
        if (peer_read_request(fd, &r)) peer_send(fd, header_then({31, 0, 0, 3, 1, 1, 1}, 3));
    });
    // Zero means that nothing is waited for: each call succeeds only if the socket is ready at
    // that moment.
    srv.conn().set_io_timeout(0);
    const ClientStatus sent = srv.conn().send_request({0, 0, 3, 1, 1, 1});
    ASSERT_TRUE(sent.ok()) << sent.message;
    pollfd p{srv.conn().fd(), POLLIN, 0};
    // Without this wait the receive could come before the script's answer and time out at once.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);  // the whole reply went out in one piece and waits
    ClientReply reply;
    const ClientStatus st = srv.conn().receive_reply(&reply);
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(reply.payload, (std::vector<U8>{0x55, 0x55, 0x55}));
}

TEST(ClientRequestSender, ClosesTheConnectionWhenASendTimesOut) {
    // The peer reads nothing, so the socket's buffer fills until a request can no longer go out.
    FakeServer srv([](int fd) {
        // Asks for the hang-up only and not for POLLIN, so the requests piling up do not wake it.
        // The limit of 10 seconds lets the thread end even if the client never closes.
        pollfd p{fd, POLLRDHUP, 0};
        (void)::poll(&p, 1, 10000);  // until the client closes
    });
    srv.conn().set_io_timeout(50);
    ClientStatus st;
    // Stops at the first failure. The count only bounds the loop, so that a sender that never
    // fails ends in a failed check and not in a hang.
    for (int i = 0; i < 100000 && st.ok(); ++i) st = srv.conn().send_request({0, 0, 1, 1, 1, 1});
    EXPECT_EQ(st.err, ClientErr::Timeout) << st.message;
    EXPECT_FALSE(srv.conn().is_open());
}

TEST(ClientProbe, AsksForTheFarCornerAndReadsTheLayout) {
    ImgNetRequest seen{};
    FakeServer srv([&](int fd) {
        // The reply to a 100 x 80 image of three planes: the corner 99,79, dy 3 and one byte for
        // each plane, 28 + 3 = 31.
        if (peer_read_request(fd, &seen)) peer_send(fd, header_then({31, 99, 79, 1, 3, 1, 1}, 3), 1, 0);
    });
    ClientLayout layout;
    const ClientStatus st = srv.conn().probe_once(&layout);
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_TRUE(layout.attached);
    EXPECT_EQ(layout.width, 100);
    EXPECT_EQ(layout.height, 80);
    EXPECT_EQ(layout.planes, 3);
    EXPECT_EQ(layout.bytes_per_sample, 1);
    srv.join();
    EXPECT_EQ(seen.x0, P);
    EXPECT_EQ(seen.y0, P);
    EXPECT_EQ(seen.dx, 1);
    EXPECT_EQ(seen.dy, 1);
    EXPECT_EQ(seen.incrx, 1);
    EXPECT_EQ(seen.incry, 1);
}

// Probe replies as the server gives them while records wait in its FIFO: one layout per request.
struct SettleCase {
    const char* name;
    std::vector<ImgNetReplyHeader> replies;  // answered in turn, each with its probe payload
    // Upper bound on the requests one probe may send before it gives up.
    int maxProbes;
    bool ok;
    // Compared with the number of layouts handed back in seen, so a probe that settles too early
    // or asks once too often fails the row.
    int probesMade;
    I32 width;  // of the layout taken, when ok
};

// Width 0 stands for no producer: the offsets come back unclipped with one byte. An image gives
// its last corner and one 8-bit sample for each plane, so 640 x 480 with 3 planes becomes 31, 639,
// 479, 1, 3, 1, 1.
ImgNetReplyHeader probe_reply(I32 w, I32 h, I32 planes) {
    return w == 0 ? ImgNetReplyHeader{29, P, P, 1, 1, 1, 1} : ImgNetReplyHeader{28 + planes, w - 1, h - 1, 1, planes, 1, 1};
}

class ClientProbeSettles : public ::testing::TestWithParam<SettleCase> {};

// An attached layout is taken once two replies in a row agree, while the placeholder has to be
// seen six times, since records still waiting in the FIFO may yet bring an image.
TEST_P(ClientProbeSettles, AsksUntilTheLayoutHoldsStill) {
    const SettleCase& c = GetParam();
    int answered = 0;
    FakeServer srv([&](int fd) {
        ImgNetRequest req{};
        // The script ends with its last answer and closes, so a probe beyond the row's list meets
        // a closed connection.
        while (answered < static_cast<int>(c.replies.size()) && peer_read_request(fd, &req)) {
            const ImgNetReplyHeader h = c.replies[answered++];
            peer_send(fd, header_then(h, static_cast<size_t>(h.bytes - 28)));
        }
    });
    ClientLayout got;
    std::vector<ClientLayout> seen;
    const ClientStatus st = srv.conn().probe(&got, c.maxProbes, &seen);
    EXPECT_EQ(static_cast<int>(seen.size()), c.probesMade);
    if (!c.ok) {
        EXPECT_EQ(st.err, ClientErr::Unsettled);
        // The message lists the layouts seen, in order, so that a user can tell which producers
        // are taking turns.
        EXPECT_NE(st.message.find("no producer; 100 x 80, 1 plane of 8-bit samples"), std::string::npos) << st.message;
        return;
    }
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(got.width, c.width);
}

const ImgNetReplyHeader kPh = probe_reply(0, 0, 1);
const ImgNetReplyHeader kA = probe_reply(100, 80, 1);
const ImgNetReplyHeader kB = probe_reply(640, 480, 3);

// A, B, A, B, B settles only at the fifth reply, the first that repeats its predecessor. Five
// placeholders are one short of six, so the image behind them is still found, after 5 + 2 = 7
// probes. The last row never has two alike and stops at its bound of 4.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientProbeSettles,
    ::testing::Values(SettleCase{"AttachedImageAtOnce", {kA, kA}, 32, true, 2, 100},
                      SettleCase{"PlaceholderAfterSixAlike", {kPh, kPh, kPh, kPh, kPh, kPh}, 32, true, 6, 0},
                      SettleCase{"StaleImagesTakenOnePerRequest", {kA, kB, kA, kB, kB}, 32, true, 5, 640},
                      SettleCase{"ThreeDroppedRecordsBeforeTheLiveOne", {kPh, kPh, kPh, kA, kA}, 32, true, 5, 100},
                      SettleCase{"FiveDroppedRecordsBeforeTheLiveOne", {kPh, kPh, kPh, kPh, kPh, kA, kA}, 32, true, 7, 100},
                      SettleCase{"GivesUpAfterTheBoundAndSaysWhatItSaw", {kPh, kA, kPh, kA}, 4, false, 4, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientConnectionEnd, SendsAZeroWidthRequestThenCloses) {
    // Starts with ones, so the zeros checked below can only have come over the socket.
    ImgNetRequest seen{1, 1, 1, 1, 1, 1};
    bool eof_after = false;
    FakeServer srv([&](int fd) {
        if (!peer_read_request(fd, &seen)) return;
        char c;
        // recv() returns 0 only at the end of the stream, so this also shows that no byte followed
        // the closing request.
        eof_after = ::recv(fd, &c, 1, 0) == 0;
    });
    srv.conn().end();
    EXPECT_FALSE(srv.conn().is_open());
    // Refused on the client's side: the connection is already closed, so there is nothing to send
    // on.
    EXPECT_EQ(srv.conn().send_request({0, 0, 1, 1, 1, 1}).err, ClientErr::NotConnected);
    srv.join();
    EXPECT_EQ(seen.dx, 0);
    EXPECT_EQ(seen.x0, 0);
    EXPECT_TRUE(eof_after);
}

// ---- connecting over loopback TCP (ephemeral ports only) ----

// A loopback socket on an ephemeral port; it listens when backlog is 0 or more.
int loopback_socket(int backlog, int* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The port stays 0 from the initialisation, which lets the kernel pick a free one;
    // getsockname() reads it back, so parallel test runs do not collide.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (backlog >= 0 && ::listen(fd, backlog) != 0))
        return -1;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// The listener has the IPv4 loopback address only. Where localhost also resolves to an IPv6
// address, the client has to go on to the one that answers.
TEST(ClientConnect, ReachesAListenerByNameAndByAddress) {
    int port = 0;
    const int lfd = loopback_socket(4, &port);
    ASSERT_GE(lfd, 0);
    for (const char* host : {"127.0.0.1", "localhost"}) {
        ClientConnection c;
        const ClientStatus st = c.connect(host, port, 2000);
        EXPECT_TRUE(st.ok()) << host << ": " << st.message;
        EXPECT_TRUE(c.is_open());
        // Takes the connection out of the queue and proves that it reached this listener and no
        // other.
        const int afd = ::accept(lfd, nullptr, nullptr);
        EXPECT_GE(afd, 0);
        ::close(afd);
    }
    ::close(lfd);
}

TEST(ClientConnect, ReportsARefusedConnection) {
    // Bound but not listening: the port stays ours, so no other test can start listening on it.
    int port = 0;
    // A backlog of -1 skips listen(), so the kernel answers the handshake with a reset and the
    // client fails at once, not by time-out.
    const int fd = loopback_socket(-1, &port);
    ASSERT_GE(fd, 0);
    ClientConnection c;
    const ClientStatus st = c.connect("127.0.0.1", port, 2000);
    EXPECT_EQ(st.err, ClientErr::Connect);
    EXPECT_NE(st.message.find("refused"), std::string::npos) << st.message;
    EXPECT_FALSE(c.is_open());
    ::close(fd);
}

TEST(ClientConnect, GivesUpAfterTheTimeOut) {
    // A listener whose accept queue is full drops further handshakes, so the next connect hangs.
    int port = 0;
    // Even with a backlog of 0 the kernel queues at least one connection, so the test cannot
    // expect the very first connect to hang.
    const int lfd = loopback_socket(0, &port);
    ASSERT_GE(lfd, 0);
    std::vector<ClientConnection> fillers;
    ClientStatus st;
    ClientConnection c;
    // Nothing is accepted, so each success fills the queue further until one connect gets no
    // answer. Eight tries are the bound; if all succeed, st stays ok and the time-out check fails.
    for (int i = 0; i < 8; ++i) {
        st = c.connect("127.0.0.1", port, 300);
        if (!st.ok()) break;
        // Moved away so that c can be used for the next attempt while the established connections
        // stay open.
        fillers.push_back(std::move(c));
    }
    EXPECT_EQ(st.err, ClientErr::Timeout) << st.message;
    EXPECT_NE(st.message.find("timed out"), std::string::npos) << st.message;
    // A connect that timed out must not leave a half-open socket behind in the object.
    EXPECT_FALSE(c.is_open());
    ::close(lfd);
}

}  // namespace
