// The sender check against descriptors of the test's own: what the named process must hold, and
// what the FIFO's permissions let it do once it has closed its write end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "teskimgnetsrv/sender.h"

namespace {

TEST(Sender, BelievesAHolderOfTheObjectThatHoldsTheFifoOrThatTheFifosModeLeavesAlone) {
    char tmpl[] = "/tmp/teskimgnet-ut-sender-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string fifo = std::string(tmpl) + "/ctl";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(chmod(fifo.c_str(), 0622), 0);  // whatever the umask
    const std::string name = "/teskimgnet-ut-sender-" + std::to_string(getpid());
    const int rw = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(rw, 0);
    const int ro = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    const int fifoFd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    SenderFifo f{};
    ASSERT_TRUE(sender_fifo(fifoFd, &f));
    EXPECT_FALSE(f.acl);

    ProcFileId id{};
    ASSERT_EQ(sender_object_id(name.c_str(), &id), 0);
    TeskImgNetCtl rec{};
    rec.pid = getpid();
    rec.shmFd = rw;
    SenderVerdict v = sender_judge(rec, id, f);
    EXPECT_EQ(v.refused, nullptr) << "the producer's own descriptor, the FIFO held";
    EXPECT_TRUE(v.mayGrow);
    EXPECT_TRUE(v.mayUnlink);
    // A reader's descriptor is served, but the object is never grown for it.
    rec.shmFd = ro;
    v = sender_judge(rec, id, f);
    EXPECT_EQ(v.refused, nullptr);
    EXPECT_FALSE(v.mayGrow);
    rec.shmFd = 1 << 20;
    EXPECT_STREQ(sender_judge(rec, id, f).refused, "not-held") << "no such descriptor";
    rec.shmFd = rw;
    sender_init(getpid(), geteuid());
    EXPECT_STREQ(sender_judge(rec, id, f).refused, "server-pid");
    sender_init(-1, geteuid());

    // The FIFO's write end closed: the mode decides.
    close(fifoFd);
    EXPECT_STREQ(sender_judge(rec, id, f).refused, "fifo-writable-by-all") << "0622: anyone may have written";
    f.st.st_mode = S_IFIFO | 0620;
    f.st.st_gid = getegid() + 1;
    EXPECT_STREQ(sender_judge(rec, id, f).refused, "not-fifo-group");
    f.st.st_gid = getegid();
    EXPECT_EQ(sender_judge(rec, id, f).refused, nullptr) << "a member of the FIFO's group";
    f.st.st_mode = S_IFIFO | 0600;
    EXPECT_EQ(sender_judge(rec, id, f).refused, nullptr) << "the FIFO's own user";
    f.st.st_uid = geteuid() + 1;
    sender_init(-1, geteuid() + 2);
    EXPECT_EQ(sender_judge(rec, id, f).refused == nullptr, geteuid() == 0) << "only root is still a possible writer";
    f.st.st_mode = S_IFIFO | 0620;
    f.acl = true;
    EXPECT_STREQ(sender_judge(rec, id, f).refused, "fifo-writable-by-all") << "an ACL: the mode does not tell";
    sender_init(-1, geteuid());

    close(ro);
    close(rw);
    shm_unlink(name.c_str());
    unlink(fifo.c_str());
    rmdir(tmpl);
}

}  // namespace
