// The detach steps of the live attachment, on records attached through the FIFO poll.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "loop_support.h"
#include "teskimgnetsrv/attachment.h"
#include "teskimgnetsrv/results.h"

namespace {

using looptest::ShmObject;

// Each test posts a record naming its own ShmObject, lets ctl_update_by_fifo() attach it, and only
// then calls attach_detach(), so the detach works on a record filled in by the real attach path.
class Detach : public looptest::CfgFixture {};

TEST_F(Detach, UnmapsRemovesTheNameAndResetsTheRecord) {
    ShmObject obj("detach", 0);
    post(looptest::record_for(obj, 2, 640, 480, 640));
    ASSERT_EQ(ctl_update_by_fifo(&cfg_.fdCtl, &cfg_.ctl), 0);
    ASSERT_EQ(cfg_.ctl.pid, getpid());
    // Three planes of 640 x 480 one-byte samples: 3 * 307200 = 921600.
    ASSERT_EQ(obj.size(), 921600);

    EXPECT_EQ(attach_detach(&cfg_.ctl), 0);
    EXPECT_FALSE(obj.exists()) << "the server removes the name";
    EXPECT_EQ(cfg_.ctl.pid, -1);
    EXPECT_EQ(cfg_.ctl.shmFd, -1);
    EXPECT_EQ(cfg_.ctl.shmId[0], '\0');
    EXPECT_EQ(cfg_.ctl.img.st, nullptr);
}

TEST_F(Detach, CountsANameTheProducerRemovedAlreadyAsDone) {
    ShmObject obj("detach-gone", 0);
    post(looptest::record_for(obj, 0, 16, 16, 16));
    ASSERT_EQ(ctl_update_by_fifo(&cfg_.fdCtl, &cfg_.ctl), 0);
    // Only the name goes; the object itself lives on while it is mapped, so the detach still has a
    // mapping to release.
    shm_unlink(obj.name().c_str());
    EXPECT_EQ(attach_detach(&cfg_.ctl), 0);
    EXPECT_EQ(cfg_.ctl.pid, -1);
}

TEST_F(Detach, LeavesANewObjectUnderTheSameNameAlone) {
    ShmObject obj("detach-renamed", 0);
    post(looptest::record_for(obj, 0, 16, 16, 16));
    ASSERT_EQ(ctl_update_by_fifo(&cfg_.fdCtl, &cfg_.ctl), 0);
    // The producer lets go of its name, and somebody creates a new object under it.
    ASSERT_EQ(shm_unlink(obj.name().c_str()), 0);
    // O_EXCL makes the open fail if the old name were still there, so this is surely a different
    // object.
    const int fresh = shm_open(obj.name().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fresh, 0);
    // An odd size marks the new object, so the last check can tell it from the attached one.
    ASSERT_EQ(ftruncate(fresh, 77), 0);
    close(fresh);
    EXPECT_EQ(attach_detach(&cfg_.ctl), 0);
    EXPECT_EQ(cfg_.ctl.pid, -1);
    EXPECT_EQ(obj.size(), 77) << "the new object keeps its name";
}

TEST_F(Detach, LeavesTheRecordAsItWasWhenTheTypeLookupFails) {
    ShmObject obj("detach-type", 0);
    post(looptest::record_for(obj, 0, 16, 16, 16));
    ASSERT_EQ(ctl_update_by_fifo(&cfg_.fdCtl, &cfg_.ctl), 0);
    // Changed after the attach succeeded with type 0, so that only the detach meets a type it
    // cannot look up.
    cfg_.ctl.img.type = 12;
    EXPECT_EQ(attach_detach(&cfg_.ctl), loop_result(-2, LoopStep::DetachType)) << "the type step's -2: -202";
    // The failure comes before anything is released: the record still names this process and the
    // object keeps its name.
    EXPECT_EQ(cfg_.ctl.pid, getpid());
    EXPECT_TRUE(obj.exists());
    cfg_.ctl.img.type = 0;  // so that TearDown releases the mapping
}

}  // namespace
