// A producer that takes the pages of its attached object away (truncates or shrinks it, or lets
// another process do so), or a /dev/shm too small for the object the server grew: the server stays
// alive, the reply that meets the missing pages carries zeros for them, and the placeholder follows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "isolation.h"

namespace {

using e2e::Client;
using e2e::Ms;
using e2e::ProducerChild;
using e2e::Reply;

// The server's view of the 24000-byte object cut to `size`.
std::vector<U8> cut_object(const ProducerChild& p, int64_t size) {
    return e2e::served_object(p, static_cast<size_t>(size), 24000);
}

// A reply's payload that is a prefix of `want` followed only by zeros: what a reply shows whose
// reads the producer's truncation overtook at some point.
::testing::AssertionResult prefix_then_zeros(const std::vector<U8>& got, const std::vector<U8>& want) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << got.size() << " payload bytes, expected " << want.size();
    const auto cut = std::mismatch(got.begin(), got.end(), want.begin()).first;
    const auto nonZero = std::find_if(cut, got.end(), [](U8 b) { return b != 0; });
    if (nonZero != got.end())
        return ::testing::AssertionFailure() << "byte " << (nonZero - got.begin()) << " is " << int{*nonZero}
                                             << " after the image's bytes ended at " << (cut - got.begin());
    return ::testing::AssertionSuccess();
}

class GuardE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(e2e::preconditions_ok());
        ASSERT_TRUE(srv_.start({"0"}));
    }

    // The next reply is the placeholder, the server runs and has printed nothing.
    void expect_placeholder_next() {
        Reply r;
        ASSERT_TRUE(e2e::fetch_once({0, 0, 10, 10, 1, 1}, &r));
        EXPECT_EQ(e2e::describe(r.hdr), "{128, 0, 0, 10, 10, 1, 1}");
        EXPECT_EQ(r.payload, e2e::placeholder_oracle(10, 10, 0));
        EXPECT_TRUE(srv_.running());
        EXPECT_EQ(srv_.out_so_far(), "");
    }

    e2e::ServerProcess srv_;
};

// ---- between requests ----------------------------------------------------------------------------

struct CutCase {
    const char* name;
    int64_t size;  // what is left of the 24000-byte object
    // How it is cut: true by the producer through its descriptor, false by another process that
    // opens the name (as a second publisher of the same name would).
    bool byProducer;
    bool unlinkFirst;  // the producer removes the name before the cut
};

class CutBetweenRequestsE2E : public GuardE2E, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutBetweenRequestsE2E, TheNextReplyHasZerosForTheLostPagesThenThePlaceholderFollows) {
    const CutCase& c = GetParam();
    ProducerChild prod;
    ASSERT_TRUE(prod.start(e2e::image_setup(2, 100, 80, 100)));
    const ImgNetRequest whole{0, 0, 100, 80, 1, 1};
    const std::vector<int64_t> planes{0, 7999, 15998};
    Reply r;
    ASSERT_TRUE(e2e::fetch_once(whole, &r));
    ASSERT_EQ(r.payload, e2e::expected_window(prod.expected_object(), planes, 100, 1, whole));

    if (c.unlinkFirst) {
        ASSERT_TRUE(prod.remove_name());
    }
    if (c.byProducer) {
        ASSERT_TRUE(prod.truncate(c.size));
    } else {
        const int fd = shm_open(prod.name().c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, c.size), 0);
        close(fd);
    }

    ASSERT_TRUE(e2e::fetch_once(whole, &r));
    EXPECT_EQ(e2e::describe(r.hdr), "{24028, 0, 0, 100, 240, 1, 1}") << "the image's layout, as before";
    EXPECT_EQ(r.payload, e2e::expected_window(cut_object(prod, c.size), planes, 100, 1, whole));
    expect_placeholder_next();
    EXPECT_EQ(e2e::shm_object_exists(prod.name()), !c.unlinkFirst) << "the server leaves the name alone";

    // Announced again, the object is sized and served anew.
    if (c.unlinkFirst) return;
    ASSERT_TRUE(prod.announce());
    ASSERT_TRUE(e2e::fetch_once(whole, &r));
    EXPECT_EQ(e2e::shm_object_size(prod.name()), 24000);
    EXPECT_EQ(r.payload, e2e::expected_window(cut_object(prod, c.size), planes, 100, 1, whole));
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, CutBetweenRequestsE2E,
    ::testing::Values(CutCase{"ProducerTruncatesToZero", 0, true, false},
                      CutCase{"ProducerShrinksIntoTheFirstPlane", 5000, true, false},
                      CutCase{"ProducerShrinksIntoTheLastPlane", 20000, true, false},
                      CutCase{"ProducerUnlinksThenTruncates", 0, true, true},
                      CutCase{"AnotherProcessReopensTheNameSmaller", 1, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- during a large reply ------------------------------------------------------------------------

enum class Moment { WhileTheReplyIsSent, RightAfterTheRequest };

class CutDuringALargeReplyE2E : public GuardE2E, public ::testing::WithParamInterface<Moment> {};

// 2400 x 2000, three planes: 14.4 MB, more than the socket buffers hold, so the server is still
// sending when the header has arrived.
TEST_P(CutDuringALargeReplyE2E, EveryReplyIsTheImageUpToSomePointThenZerosAndThePlaceholderFollows) {
    constexpr I32 W = 2400, H = 2000;
    ProducerChild prod;
    ASSERT_TRUE(prod.start(e2e::image_setup(2, W, H, W)));
    const ImgNetRequest whole{0, 0, W, H, 1, 1};
    const std::vector<int64_t> planes{0, int64_t{W} * H - 1, 2 * (int64_t{W} * H - 1)};
    const std::vector<U8> image = e2e::expected_window(prod.expected_object(), planes, W, 1, whole);

    Reply r;
    ASSERT_TRUE(e2e::fetch_once({0, 0, 1, 1, 1, 1}, &r));  // attached before the cut

    Client c;
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(c.send_request(whole));
    if (GetParam() == Moment::WhileTheReplyIsSent) {
        ASSERT_TRUE(c.read_reply_header(&r, Ms(10000)));
        ASSERT_TRUE(prod.truncate(0));
    } else {
        // Races the sampling: where the cut falls differs from run to run, what the client may see
        // does not.
        ASSERT_TRUE(prod.truncate(0));
        ASSERT_TRUE(c.read_reply_header(&r, Ms(10000)));
    }
    ASSERT_TRUE(c.read_reply_payload(&r, Ms(10000)));
    EXPECT_TRUE(prefix_then_zeros(r.payload, image));

    // Until the guard has met the cut, replies keep the image's layout; the placeholder follows
    // within two replies.
    int imageReplies = 1;
    for (;; ++imageReplies) {
        ASSERT_LE(imageReplies, 2) << "no placeholder after the cut";
        ASSERT_TRUE(c.request(whole, &r, Ms(10000)));
        if (r.hdr.dy != 3 * H) break;
        EXPECT_TRUE(prefix_then_zeros(r.payload, image));
    }
    EXPECT_EQ(e2e::describe(r.hdr), e2e::describe({28 + W * H, 0, 0, W, H, 1, 1})) << "the placeholder";
    c.close();
    expect_placeholder_next();
    EXPECT_TRUE(e2e::shm_object_exists(prod.name()));
}

INSTANTIATE_TEST_SUITE_P(Moments, CutDuringALargeReplyE2E,
                         ::testing::Values(Moment::WhileTheReplyIsSent, Moment::RightAfterTheRequest),
                         [](const auto& info) {
                             return std::string(info.param == Moment::WhileTheReplyIsSent ? "WhileTheReplyIsSent"
                                                                                          : "RightAfterTheRequest");
                         });

// ---- a /dev/shm that cannot hold what the server grew --------------------------------------------

// A 1 MiB tmpfs over /dev/shm in this test's private mount namespace, removed again at the end.
class SmallShm {
public:
    SmallShm() { mounted_ = mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=1777") == 0; }
    ~SmallShm() {
        if (mounted_) umount2("/dev/shm", MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    bool mounted_ = false;
};

TEST_F(GuardE2E, AnObjectGrownBeyondWhatAFullDevShmCanHoldIsServedAsZerosThenThePlaceholder) {
    if (!e2e::isolated()) GTEST_SKIP() << "needs a private mount namespace for its small /dev/shm";
    const SmallShm shm;  // before the producer: its name is removed before the mount goes
    ASSERT_TRUE(shm.mounted()) << std::strerror(errno);
    // The producer holds 4 KiB and announces 2 MiB: the server grows the object (sparse), and its
    // reads run out of pages half-way.
    ProducerChild prod;
    e2e::ProducerSpec setup = e2e::image_setup(0, 1024, 2048, 1024);
    setup.objectSize = 4096;
    ASSERT_TRUE(prod.start(setup));
    const ImgNetRequest whole{0, 0, 1024, 2048, 1, 1};
    Reply r;
    ASSERT_TRUE(e2e::fetch_once(whole, &r, Ms(10000)));
    EXPECT_EQ(e2e::describe(r.hdr), "{2097180, 0, 0, 1024, 2048, 1, 1}");
    EXPECT_EQ(e2e::shm_object_size(prod.name()), 2097152) << "grown by the server";
    EXPECT_EQ(r.payload, e2e::served_object(prod, 4096, 2097152));
    expect_placeholder_next();
    EXPECT_TRUE(e2e::shm_object_exists(prod.name()));
}

}  // namespace
