// Announcements that stay announced: keep_announced() and the keeper thread against a FIFO at a
// temporary path, whose readers (the "servers") come and go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fifo_reader.h"
#include "producer.h"

namespace {

using namespace std::chrono_literals;

// Every test starts with one reader open and one record already announced and drained, so the
// counts in the tests cover only what is written afterwards.
class KeepAnnounced : public ::testing::Test, protected testsupport::FifoWithReader {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(make_fifo("keep"));
        ASSERT_NO_FATAL_FAILURE(open_reader());
        std::string err;
        ASSERT_EQ(img_.create("/teskimgnet-ut-keep-" + std::to_string(getpid()), 0, 5, 3, 5, &err), 0) << err;
        ASSERT_EQ(img_.announce(&err, fifo_.c_str()), 0) << err;
        // Takes the first record out of the FIFO, which stands for a server that has read it;
        // without this, later counts would be one too high.
        ASSERT_EQ(records(), 1);
    }
    void TearDown() override {
        // The keeper test moves img_ away, so this also runs on a moved-from image.
        img_.withdraw();
        remove_fifo();
    }
    // Whole records waiting for the reader, taken out of the FIFO.
    int records(std::chrono::milliseconds wait = 0ms) {
        // The result of poll() is ignored because the read below decides; the wait ends early, as
        // soon as bytes arrive.
        if (wait > 0ms) {
            pollfd p{reader_, POLLIN, 0};
            poll(&p, 1, static_cast<int>(wait.count()));
        }
        // One read takes at most 4096 bytes, plenty for the few records written here; a longer
        // backlog could be cut in the middle of a record and fail the size check.
        std::array<U8, 4096> buf{};
        const ssize_t n = read(reader_, buf.data(), buf.size());
        // An empty FIFO gives 0 when no writer has it open and -1 when one does; both count as no
        // records.
        if (n <= 0) return 0;
        EXPECT_EQ(n % static_cast<ssize_t>(kTeskImgNetCtlSize), 0);
        return static_cast<int>(n / static_cast<ssize_t>(kTeskImgNetCtlSize));
    }
    // Polls up to 200 times, 10 ms apart, so about 2 s. On a timeout it returns the last state
    // seen, which the caller's comparison then prints.
    AnnounceState wait_for_state(AnnounceState want) {
        AnnounceState s = img_.last_state();
        for (int i = 0; i < 200 && s != want; ++i) {
            std::this_thread::sleep_for(10ms);
            s = img_.last_state();
        }
        return s;
    }

    SharedImage img_;
};

TEST_F(KeepAnnounced, WritesNothingWhileTheServerThatReadTheRecordStays) {
    EXPECT_EQ(img_.keep_announced(), AnnounceState::Kept);
    EXPECT_EQ(img_.keep_announced(), AnnounceState::Kept);
    EXPECT_EQ(records(), 0);
}

// Closing and reopening the reader stands for a server restart: the new reader has not seen the
// earlier record, so exactly one more is due, and the next call must write nothing.
TEST_F(KeepAnnounced, AnnouncesAgainOnceTheReaderHasGoneAndOneIsBack) {
    close_reader();
    std::string err;
    EXPECT_EQ(img_.keep_announced(&err), AnnounceState::NoServer);
    EXPECT_NE(err.find("nothing reads"), std::string::npos) << err;
    open_reader();
    EXPECT_EQ(img_.keep_announced(&err), AnnounceState::AnnouncedAgain) << err;
    EXPECT_EQ(records(), 1);
    EXPECT_EQ(img_.keep_announced(), AnnounceState::Kept);
    EXPECT_EQ(records(), 0);
}

// The new FIFO is a different file under the same path, so a descriptor of the old one would not
// reach its reader.
TEST_F(KeepAnnounced, AnnouncesIntoANewFifoCreatedAtThePath) {
    close_reader();
    ASSERT_EQ(unlink(fifo_.c_str()), 0);
    std::string err;
    EXPECT_EQ(img_.keep_announced(&err), AnnounceState::NoServer);
    EXPECT_NE(err.find("no control FIFO"), std::string::npos) << err;
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    open_reader();
    EXPECT_EQ(img_.keep_announced(&err), AnnounceState::AnnouncedAgain) << err;
    EXPECT_EQ(records(), 1);
}

TEST_F(KeepAnnounced, StopsOnceAnotherProducerTookTheName) {
    SharedImage other;
    std::string err;
    // Replace is needed because img_ still holds the name; a plain create() would be refused.
    ASSERT_EQ(other.create(img_.name(), 0, 4, 4, 4, &err, ExistingName::Replace), 0) << err;
    // A returning reader would normally make a new announcement due. Without this step, zero
    // records could simply mean Kept.
    close_reader();
    open_reader();
    EXPECT_EQ(img_.keep_announced(&err), AnnounceState::NameLost);
    EXPECT_NE(err.find("another producer"), std::string::npos) << err;
    EXPECT_EQ(records(), 0) << "a lost name must not be announced: the server would resize the new object";
    // Nor by announcing it again by hand.
    EXPECT_EQ(img_.announce(&err, fifo_.c_str()), -1);
    EXPECT_NE(err.find("another producer"), std::string::npos) << err;
    EXPECT_EQ(records(), 0) << "announced a name that names another producer's object";
    EXPECT_EQ(img_.keep_announced(), AnnounceState::NameLost);
}

// Uses its own image because the fixture's img_ has already been announced in SetUp().
TEST_F(KeepAnnounced, NeedsAnAnnouncementFirst) {
    SharedImage fresh;
    std::string err;
    ASSERT_EQ(fresh.create("/teskimgnet-ut-keep-fresh-" + std::to_string(getpid()), 0, 5, 3, 5, &err), 0) << err;
    EXPECT_EQ(fresh.keep_announced(), AnnounceState::NotAnnounced);
    EXPECT_EQ(fresh.start_keeper(&err), -1);
    EXPECT_FALSE(fresh.keeper_running());
}

TEST_F(KeepAnnounced, TheKeeperThreadAnnouncesAgainByItselfAndStopsWithTheImage) {
    std::string err;
    ASSERT_EQ(img_.start_keeper(&err, 20), 0) << err;
    EXPECT_TRUE(img_.keeper_running());
    close_reader();
    // Waits until the keeper has noticed the missing reader; reopening sooner could fall between
    // two of its checks and go unseen.
    EXPECT_EQ(wait_for_state(AnnounceState::NoServer), AnnounceState::NoServer);
    open_reader();
    EXPECT_EQ(records(2000ms), 1);
    EXPECT_EQ(wait_for_state(AnnounceState::Kept), AnnounceState::Kept);
    EXPECT_EQ(records(100ms), 0) << "announced more than once";

    // Moving the image keeps the keeper working on it.
    SharedImage moved(std::move(img_));
    EXPECT_TRUE(moved.keeper_running());
    // The record carries the descriptor's number, so after the close it would point the server at
    // nothing. The reader is then cycled to give a keeper still running a reason to write.
    moved.close_descriptor();
    EXPECT_FALSE(moved.keeper_running()) << "a closed descriptor must not be announced again";
    close_reader();
    open_reader();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(records(), 0);
}

TEST(AnnounceStateName, NamesEveryState) {
    EXPECT_STREQ(announce_state_name(AnnounceState::Kept), "kept");
    EXPECT_STREQ(announce_state_name(AnnounceState::AnnouncedAgain), "announced-again");
    EXPECT_STREQ(announce_state_name(AnnounceState::NoServer), "no-server");
    EXPECT_STREQ(announce_state_name(AnnounceState::Failed), "failed");
    EXPECT_STREQ(announce_state_name(AnnounceState::NameLost), "name-lost");
    EXPECT_STREQ(announce_state_name(AnnounceState::NotAnnounced), "not-announced");
}

}  // namespace

namespace {

// A FIFO that nothing empties (no client connected: the server reads no records) fills up. An
// announcement then waits a bounded time for room, says why, fails with a message saying so, and
// stays pending: the keeper writes it once the server reads again. Room that comes during the wait
// lets the announcement through.
class FullFifo : public ::testing::Test, protected testsupport::FifoWithReader {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(make_fifo("full"));
        ASSERT_NO_FATAL_FAILURE(open_reader());
        // The reader must already be open: a non-blocking open for writing fails on a FIFO nobody
        // reads.
        filler_ = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(filler_, 0);
        // Writes this small are atomic on a pipe: each goes in whole or fails with EAGAIN. So
        // junk_ counts whole records, and at the end not even one more fits.
        const std::array<U8, kTeskImgNetCtlSize> junk{};
        while (write(filler_, junk.data(), junk.size()) == static_cast<ssize_t>(junk.size())) ++junk_;
        ASSERT_EQ(errno, EAGAIN);
        std::string err;
        ASSERT_EQ(img_.create("/teskimgnet-ut-full-" + std::to_string(getpid()), 0, 5, 3, 5, &err), 0) << err;
        img_.on_fifo_full([this](const std::string& note) { notes_.push_back(note); });
    }
    void TearDown() override {
        img_.withdraw();
        close(filler_);
        remove_fifo();
    }
    // Reads n records' worth of bytes (the reader is non-blocking: waits for each to arrive).
    bool take(int n) {
        // Reads one record at a time, waiting up to 3 s for each. Only the last of the n ends up
        // in last_, and a failure leaves last_ as it was.
        std::array<U8, kTeskImgNetCtlSize> b{};
        for (int i = 0; i < n; ++i) {
            pollfd p{reader_, POLLIN, 0};
            if (poll(&p, 1, 3000) != 1 || read(reader_, b.data(), b.size()) != static_cast<ssize_t>(b.size()))
                return false;
        }
        last_ = b;
        return true;
    }

    // Stays open for the whole test, so an emptied FIFO still has a writer and poll() in take()
    // waits instead of reporting a hang-up at once.
    int filler_ = -1;
    // Number of filler records ahead of any announcement; the FIFO keeps order, so exactly this
    // many must be read first.
    int junk_ = 0;
    SharedImage img_;
    std::vector<std::string> notes_;
    std::array<U8, kTeskImgNetCtlSize> last_{};
};

TEST_F(FullFifo, WaitsBoundedSaysWhyAndTheKeeperWritesTheRecordOnceTheServerReads) {
    std::string err;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(img_.announce(&err, fifo_.c_str()), -1);
    // The limit sits 100 ms below the 3 s named in the message, to leave some slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms) << "it did not wait";
    EXPECT_EQ(err, "the control FIFO " + fifo_ +
                       " stayed full for 3 s for the server to read it (it reads records only while a client "
                       "is connected); the keeper tries again");
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_EQ(notes_[0], "the control FIFO " + fifo_ +
                             " is full: waiting up to 3 s for the server to read it (it reads records only while "
                             "a client is connected)");
    EXPECT_EQ(img_.last_state(), AnnounceState::Failed);

    // Starting works although announce() failed, unlike for an image never announced, because the
    // failed record is still pending.
    ASSERT_EQ(img_.start_keeper(&err, 20), 0) << "the record is pending: " << err;
    ASSERT_TRUE(take(junk_)) << "the server reads again";
    ASSERT_TRUE(take(1)) << "the keeper wrote the record";
    TeskImgNetCtl rec{};
    ctl_decode(last_, &rec);
    EXPECT_EQ(rec.pid, getpid());
    EXPECT_EQ(rec.shmFd, img_.fd());
}

TEST_F(FullFifo, AnAnnouncementGoesThroughWhenRoomComesDuringTheWait) {
    std::thread server([this] {
        // A pipe frees room a page at a time: a page holds 14 records.
        std::this_thread::sleep_for(300ms);
        // 16 is two more than a page holds, so at least one whole page is emptied and the waiting
        // writer gets room.
        take(16);
    });
    std::string err;
    // Must not be a fatal assertion: returning before join() would destroy a running thread and
    // end the program.
    EXPECT_EQ(img_.announce(&err, fifo_.c_str()), 0) << err;
    // Joining first matters, since take() on the other thread uses the same reader_ and last_.
    server.join();
    EXPECT_EQ(notes_.size(), 1u);
    // If junk_ were 224, 208 fillers would remain after the thread's 16, and the 209th read would
    // be the announcement.
    ASSERT_TRUE(take(junk_ - 16 + 1)) << "the junk, then the record";
    TeskImgNetCtl rec{};
    ctl_decode(last_, &rec);
    EXPECT_EQ(rec.pid, getpid());
}

}  // namespace
