// Names that cannot be stolen: create() refuses a name another live process holds, takes one nobody
// holds, replaces on request without touching the holder's object, and a producer that lost its name
// leaves the new owner's name alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "producer.h"

namespace {

int64_t shm_size(const std::string& name) {
    struct stat st {};
    if (stat(("/dev/shm" + name).c_str(), &st) != 0) return -1;
    return st.st_size;
}

// A child process that holds an object of `bytes` bytes under `name` through a descriptor (and a
// mapping) until it is destroyed; it reports whether its mapping could still be read in full.
class Holder {
public:
    Holder(const std::string& name, off_t bytes) {
        int ready[2];
        if (pipe(ready) != 0 || pipe(cmd_) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(cmd_[1]);
            const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            if (fd < 0 || ftruncate(fd, bytes) != 0) _exit(3);
            auto* p = static_cast<volatile U8*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
            if (p == MAP_FAILED) _exit(3);
            (void)!write(ready[1], "r", 1);
            char c;
            (void)!read(cmd_[0], &c, 1);
            // Touching the last byte dies by SIGBUS if somebody shrank the object.
            p[bytes - 1] = 1;
            _exit(p[bytes - 1] == 1 ? 0 : 4);
        }
        close(ready[1]);
        close(cmd_[0]);
        char c = 0;
        ok_ = read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    ~Holder() { finish(); }
    bool ok() const { return ok_; }
    pid_t pid() const { return pid_; }
    // Lets the child touch its mapping and end; its wait status.
    int finish() {
        if (pid_ <= 0) return status_;
        close(cmd_[1]);
        waitpid(pid_, &status_, 0);
        pid_ = -1;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int cmd_[2] = {-1, -1};
    int status_ = -1;
    bool ok_ = false;
};

class SharedImageNames : public ::testing::Test {
protected:
    std::string name_ = "/teskimgnet-ut-names-" + std::to_string(getpid()) + "-" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name();
    void TearDown() override { shm_unlink(name_.c_str()); }
};

TEST_F(SharedImageNames, HoldersAreTheProcessesWithADescriptorOfTheObject) {
    Holder h(name_, 4096);
    ASSERT_TRUE(h.ok());
    std::vector<pid_t> pids;
    std::string err;
    ASSERT_EQ(shm_name_holders(name_, &pids, &err), 0) << err;
    EXPECT_EQ(pids, std::vector<pid_t>{h.pid()});

    EXPECT_EQ(shm_name_holders("/teskimgnet-ut-names-none", &pids, &err), -1);
    EXPECT_NE(err.find("/teskimgnet-ut-names-none"), std::string::npos) << err;
}

TEST_F(SharedImageNames, ANameAnotherProcessHoldsIsRefusedAndItsObjectKeepsItsSize) {
    Holder h(name_, 4096);
    ASSERT_TRUE(h.ok());
    SharedImage img;
    std::string err;
    EXPECT_EQ(img.create(name_, 0, 5, 3, 5, &err), -1);
    EXPECT_NE(err.find("is in use by process " + std::to_string(h.pid())), std::string::npos) << err;
    EXPECT_FALSE(img.valid());
    EXPECT_EQ(shm_size(name_), 4096);
    const int st = h.finish();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "holder's status " << st;
}

TEST_F(SharedImageNames, ReplaceGivesANewObjectAndTheHolderKeepsItsOwnWhole) {
    Holder h(name_, 4096);
    ASSERT_TRUE(h.ok());
    SharedImage img;
    std::string err;
    ASSERT_EQ(img.create(name_, 0, 5, 3, 5, &err, ExistingName::Replace), 0) << err;
    EXPECT_EQ(shm_size(name_), 15);
    EXPECT_TRUE(img.holds_name());
    const int st = h.finish();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the holder's object was shrunk: status " << st;
}

TEST_F(SharedImageNames, AProducerWhoseNameWasTakenLeavesTheNewOwnersNameAlone) {
    SharedImage first, second;
    std::string err;
    ASSERT_EQ(first.create(name_, 0, 5, 3, 5, &err), 0) << err;
    EXPECT_EQ(second.create(name_, 0, 4, 4, 4, &err), -1) << "held by this very process";
    ASSERT_EQ(second.create(name_, 0, 4, 4, 4, &err, ExistingName::Replace), 0) << err;
    EXPECT_FALSE(first.holds_name());
    EXPECT_TRUE(second.holds_name());
    first.withdraw();
    EXPECT_EQ(shm_size(name_), 16) << "the first producer removed the second one's name";
    second.withdraw();
    EXPECT_EQ(shm_size(name_), -1);
}

}  // namespace
