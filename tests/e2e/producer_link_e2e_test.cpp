// The server with producers: attach from the FIFO, sampling of the planes, clipping, detach.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

TEST(ProducerSmoke, ServesATypeTwoImage) {
    ASSERT_TRUE(e2e::preconditions_ok());
    e2e::ServerProcess srv;
    ASSERT_TRUE(srv.start({"0"}));
    e2e::ProducerChild prod;
    e2e::ProducerSpec spec;
    spec.type = 2;
    spec.dx = 100;
    spec.dy = 80;
    spec.pitch = 100;
    spec.objectSize = 30000;
    ASSERT_TRUE(prod.start(spec));
    e2e::Reply r;
    ASSERT_TRUE(e2e::fetch_once({90, 70, 20, 20, 1, 1}, &r));
    EXPECT_EQ(e2e::describe(r.hdr), "{328, 90, 70, 10, 30, 1, 1}");
    std::vector<U8> obj = prod.expected_object();
    obj.resize(24000);
    EXPECT_EQ(r.payload, e2e::expected_window(obj, {0, 7999, 15998}, 100, 1, {90, 70, 10, 10, 1, 1}));
    EXPECT_EQ(e2e::shm_object_size(prod.name()), 24000);
    ASSERT_TRUE(prod.close_descriptor());
    ASSERT_TRUE(e2e::fetch_once({0, 0, 64, 48, 2, 2}, &r));
    EXPECT_EQ(r.hdr.bytes, 796);
    EXPECT_FALSE(e2e::shm_object_exists(prod.name()));
}

}  // namespace
