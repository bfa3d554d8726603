// The sender check against descriptors of the test's own: what the named process must hold.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "teskimgnetsrv/sender.h"

namespace {

TEST(Sender, BelievesOnlyAProcessHoldingTheObjectForWritingAndTheFifoForWriting) {
    char tmpl[] = "/tmp/teskimgnet-ut-sender-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string fifo = std::string(tmpl) + "/ctl";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string name = "/teskimgnet-ut-sender-" + std::to_string(getpid());
    const int rw = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(rw, 0);
    const int ro = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    const int fifoFd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    struct stat fst {};
    ASSERT_EQ(fstat(fifoFd, &fst), 0);

    ProcFileId id{};
    ASSERT_EQ(sender_object_id(name.c_str(), &id), 0);
    TeskImgNetCtl rec{};
    rec.pid = getpid();
    rec.shmFd = rw;
    EXPECT_TRUE(sender_may_announce(rec, id, fst)) << "the producer's own descriptor";
    // A reader's descriptor (one a set-user-ID program could inherit) proves no writer.
    rec.shmFd = ro;
    EXPECT_FALSE(sender_may_announce(rec, id, fst));
    rec.shmFd = 1 << 20;
    EXPECT_FALSE(sender_may_announce(rec, id, fst)) << "no such descriptor";
    rec.shmFd = rw;
    // Named as the server's own pid: the server holds the FIFO and whatever its descriptors hold.
    sender_refuse_pid(getpid());
    EXPECT_FALSE(sender_may_announce(rec, id, fst)) << "the server's own pid";
    sender_refuse_pid(-1);
    EXPECT_TRUE(sender_may_announce(rec, id, fst));
    close(fifoFd);
    EXPECT_FALSE(sender_may_announce(rec, id, fst)) << "the FIFO no longer held";

    close(ro);
    close(rw);
    shm_unlink(name.c_str());
    unlink(fifo.c_str());
    rmdir(tmpl);
}

}  // namespace
