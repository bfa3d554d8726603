// Whether a producer still holds its object, found through this process's own descriptor links.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "case_name.h"
#include "loop_support.h"
#include "teskimgnetsrv/liveness.h"

namespace {

using looptest::ShmObject;

// Covers the decision whether a process still holds a shared-memory object, first on link texts
// alone and then on real descriptors. The table gives the matcher fixed link targets. The later
// tests create an object, pass this process's own pid and descriptor, and change the descriptor,
// the name or the process between calls.
struct MatchCase {
    const char* target;
    const char* shmId;
    bool match;
};

class LinkMatching : public testing::TestWithParam<MatchCase> {};

TEST_P(LinkMatching, ComparesTheLastPathComponentWithTheWholeName) {
    EXPECT_EQ(shm_link_matches(GetParam().target, GetParam().shmId), GetParam().match)
        << GetParam().target << " ~ " << GetParam().shmId;
}

// The img2 row shows that shmId need only begin the last component, and the row without a slash
// that the slash takes part in the comparison. In "/img/dev" the last component is "/dev", so an
// earlier "/img" does not count.
INSTANTIATE_TEST_SUITE_P(Table, LinkMatching,
                         testing::Values(MatchCase{"/dev/shm/img", "/img", true},
                                         MatchCase{"/dev/shm/img (deleted)", "/img", true},
                                         MatchCase{"/dev/shm/img2", "/img", true},
                                         MatchCase{"/dev/shm/im", "/img", false},
                                         MatchCase{"/dev/shm/other", "/img", false},
                                         MatchCase{"/img/dev", "/img", false},
                                         MatchCase{"socket:[4711]", "/img", false},
                                         MatchCase{"pipe:[12]", "/img", false},
                                         MatchCase{"/dev/shm/img", "img", false}),
                         [](const testing::TestParamInfo<MatchCase>& i) {
                             return testsupport::case_name(i.param.target) +
                                    (i.param.match ? "_Matches_" : "_DoesNotMatch_") +
                                    testsupport::case_name(i.param.shmId);
                         });

TEST(ShmCheckUserClosed, FollowsTheDescriptorThroughCloseReuseAndNameRemoval) {
    ShmObject obj("check", 64);
    // Copied because close_fd() sets the object's own number to -1, and the last check still needs
    // the old one.
    const int fd = obj.fd();
    EXPECT_EQ(shm_check_user_closed(obj.name().c_str(), getpid(), fd), 0);

    // The name removed while the descriptor is held: still held.
    shm_unlink(obj.name().c_str());
    // Linux now appends " (deleted)" to the link text, the form in the table's second row.
    EXPECT_EQ(shm_check_user_closed(obj.name().c_str(), getpid(), fd), 0);

    // The same number now belongs to a pipe: its link text has no "/".
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // dup2 closes the object's descriptor and puts the pipe's read end under the same number, so
    // closing p[0] below leaves fd open.
    ASSERT_EQ(dup2(p[0], fd), fd);
    EXPECT_EQ(shm_check_user_closed(obj.name().c_str(), getpid(), fd), 1);
    close(p[0]);
    close(p[1]);

    // By now this closes the pipe's copy, since the object still records the same number.
    obj.close_fd();
    EXPECT_EQ(shm_check_user_closed(obj.name().c_str(), getpid(), fd), 1) << "closed: ENOENT";
}

TEST(ShmCheckUserClosed, TreatsAGoneProcessAsClosedAndRefusesANegativePid) {
    ShmObject obj("gone", 64);
    const pid_t child = fork();
    // _exit skips destructors, so the child does not unlink the object that the parent still uses.
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    // Until it is reaped, the ended child stays a zombie with its pid still in /proc.
    waitpid(child, nullptr, 0);
    EXPECT_EQ(shm_check_user_closed(obj.name().c_str(), child, obj.fd()), 1);
    EXPECT_EQ(shm_check_user_closed(obj.name().c_str(), -1, obj.fd()), -1);
}

TEST(ShmGetFd, FindsTheDescriptorThatHoldsTheObject) {
    ShmObject obj("getfd", 64);
    // The 99 is a stale value, set again before later calls, so that reading -1 proves a failing
    // call overwrote it.
    int fd = 99;
    EXPECT_EQ(shm_get_fd(obj.name().c_str(), getpid(), &fd), 0);
    EXPECT_EQ(fd, obj.fd());

    EXPECT_EQ(shm_get_fd("/tsk-unit-not-held-by-anyone", getpid(), &fd), -5);
    EXPECT_EQ(fd, -1);
    fd = 99;
    EXPECT_EQ(shm_get_fd(obj.name().c_str(), -1, &fd), -1);
    EXPECT_EQ(fd, -1);
    fd = 99;
    // Linux pids stay far below INT32_MAX, so no running process can have this one.
    EXPECT_EQ(shm_get_fd(obj.name().c_str(), INT32_MAX, &fd), -2) << "no such process";
    EXPECT_EQ(fd, -1);
}

}  // namespace
