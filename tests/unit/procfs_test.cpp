// The /proc readers the sender check, the lock refusal and the producer helper share.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/procfs.h"

namespace {

// Gives each test its own FIFO in a fresh temporary directory. st_ keeps the device and inode by
// which the tests look the FIFO up, and fds_ the descriptors still to be closed.
class Procfs : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() overwrites the X's in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/teskimgnet-ut-procfs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fifo_ = dir_ + "/ctl";
        ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
        ASSERT_EQ(stat(fifo_.c_str(), &st_), 0);
    }
    // The FIFO has to go before the directory, since rmdir() removes only an empty one.
    void TearDown() override {
        for (int fd : fds_) close(fd);
        unlink(fifo_.c_str());
        rmdir(dir_.c_str());
    }
    // O_NONBLOCK keeps a read-only open from waiting for a writer. A write-only open fails with
    // ENXIO unless some descriptor already has the FIFO open for reading.
    int open_fifo(int flags) {
        const int fd = open(fifo_.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        fds_.push_back(fd);
        return fd;
    }
    std::string dir_, fifo_;
    struct stat st_ {};
    std::vector<int> fds_;
};

TEST_F(Procfs, TellsADescriptorsAccessModeAndWhetherItHoldsTheFileForWriting) {
    const int rw = open_fifo(O_RDWR);  // the reader the server holds: never at end-of-file
    EXPECT_EQ(procfs_fd_access_mode(getpid(), rw), O_RDWR);
    const int ro = open_fifo(O_RDONLY);
    EXPECT_EQ(procfs_fd_access_mode(getpid(), ro), O_RDONLY);
    // Descriptor 1048576 lies far above the few opened here, so the lookup has nothing to find.
    EXPECT_EQ(procfs_fd_access_mode(getpid(), 1 << 20), -1) << "no such descriptor";
    struct stat held {};
    ASSERT_TRUE(procfs_fd_stat(getpid(), ro, &held));
    EXPECT_TRUE(procfs_same_file(held, st_));
    EXPECT_TRUE(procfs_holds(getpid(), st_.st_dev, st_.st_ino));

    // Held for reading and writing counts; then only for reading does not; a write end again does.
    EXPECT_TRUE(procfs_holds_for_writing(getpid(), st_.st_dev, st_.st_ino));
    close(rw);
    // rw was opened first, so it is the front entry. It must leave the list because the next open
    // may get the same number, which TearDown would then close twice.
    fds_.erase(fds_.begin());
    EXPECT_FALSE(procfs_holds_for_writing(getpid(), st_.st_dev, st_.st_ino));
    // Succeeds only because ro is still open as a reader.
    const int wo = open_fifo(O_WRONLY);
    EXPECT_EQ(procfs_fd_access_mode(getpid(), wo), O_WRONLY);
    EXPECT_TRUE(procfs_holds_for_writing(getpid(), st_.st_dev, st_.st_ino));
    EXPECT_FALSE(procfs_holds_for_writing(-1, st_.st_dev, st_.st_ino));
}

// The lock lookup goes by device and inode and answers 0 while there is no holder, then the pid
// once this process has taken the flock.
TEST_F(Procfs, FindsTheLockHolderTheEffectiveUserAndTheCommandName) {
    EXPECT_EQ(procfs_lock_holder(st_.st_dev, st_.st_ino), 0) << "nobody locks it yet";
    const int fd = open_fifo(O_RDWR);
    // LOCK_NB makes a conflicting lock fail the test at once instead of hanging it.
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(procfs_lock_holder(st_.st_dev, st_.st_ino), getpid());
    uid_t uid = 12345;
    ASSERT_TRUE(procfs_effective_uid(getpid(), &uid));
    EXPECT_EQ(uid, geteuid());
    EXPECT_FALSE(procfs_effective_uid(-1, &uid));
    char comm[64];
    // Natively the test program's name; under an emulator the emulator's own.
    const std::string own = procfs_comm(getpid(), comm, sizeof comm);
    // "?" is the answer for a process that cannot be looked up, as the next check shows, so it
    // must not appear for a live one. The kernel ends the comm entry with a newline, which must
    // not reach the caller.
    EXPECT_TRUE(own != "?" && !own.empty() && own.find('\n') == std::string::npos) << own;
    EXPECT_STREQ(procfs_comm(-1, comm, sizeof comm), "?");
}

// What the sender check and the takeover ask: how a descriptor holds a given file, a process's ids
// and groups, and a reader of the file among the processes of a user.
TEST_F(Procfs, TellsHowADescriptorHoldsAFileTheIdsAndGroupsAndAReaderOfAUser) {
    const int ro = open_fifo(O_RDONLY);
    const int wo = open_fifo(O_WRONLY);
    EXPECT_EQ(procfs_fd_holds(getpid(), ro, st_.st_dev, st_.st_ino), O_RDONLY);
    EXPECT_EQ(procfs_fd_holds(getpid(), wo, st_.st_dev, st_.st_ino), O_WRONLY);
    EXPECT_EQ(procfs_fd_holds(getpid(), wo, st_.st_dev, st_.st_ino + 1), -1) << "another file";
    EXPECT_EQ(procfs_fd_holds(getpid(), 1 << 20, st_.st_dev, st_.st_ino), -1) << "no such descriptor";

    gid_t groups[64];
    const int n = getgroups(64, groups);
    ASSERT_GE(n, 0);
    ProcIds ids{};
    ASSERT_TRUE(procfs_ids(getpid(), n > 0 ? groups[0] : getegid(), &ids));
    EXPECT_EQ(ids.ruid, getuid());
    EXPECT_EQ(ids.euid, geteuid());
    EXPECT_EQ(ids.rgid, getgid());
    EXPECT_EQ(ids.egid, getegid());
    EXPECT_EQ(ids.inGroups, n > 0);
    ASSERT_TRUE(procfs_ids(getpid(), 4000000000u, &ids));
    EXPECT_FALSE(ids.inGroups) << "a group it is not in";
    EXPECT_FALSE(procfs_ids(-1, 0, &ids));

    EXPECT_EQ(procfs_reader_of(st_.st_dev, st_.st_ino, geteuid(), 0), getpid());
    EXPECT_EQ(procfs_reader_of(st_.st_dev, st_.st_ino, geteuid(), getpid()), 0) << "itself left out";
    EXPECT_EQ(procfs_reader_of(st_.st_dev, st_.st_ino, geteuid() + 1, 0), 0) << "another user's";
    close(ro);
    fds_.erase(fds_.begin());
    EXPECT_EQ(procfs_reader_of(st_.st_dev, st_.st_ino, geteuid(), 0), 0) << "a writer is no reader";
}

}  // namespace
