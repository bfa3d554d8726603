/*
 * Exercises SharedImage against real shared memory objects, looking at each effect from outside
 * the class: the object's size under /dev/shm, a second mapping, the state of a descriptor number,
 * or the bytes that arrive in a FIFO. The tests follow an image's life: create sizes the object
 * and places the planes, announce sends a record naming it, and withdraw, the destructor or a move
 * assignment gives it up. A base fixture hands out object names and unlinks them after the test.
 * The announce tests add a FIFO on top, whose reading end each test opens for itself if it needs
 * one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "case_name.h"
#include "fifo_reader.h"
#include "core/le32.h"
#include "producer.h"
#include "core/record.h"

namespace {

// Size of /dev/shm/NAME, or -1 when there is no such object.
int64_t shm_size(const std::string& name) {
    struct stat st {};
    // The name brings its own leading slash, so "/x" becomes "/dev/shm/x". Any stat failure counts
    // as no such object.
    if (stat(("/dev/shm" + name).c_str(), &st) != 0) return -1;
    return st.st_size;
}

// F_GETFD fails on a number that is not open. The kernel reuses numbers, so ask before anything
// else opens a descriptor, or a closed one looks open again.
bool fd_open(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

// Every test gets names of its own, and whatever a failing test leaves is removed afterwards.
class SharedImageTest : public ::testing::Test {
protected:
    std::string unique_name(const std::string& tag) {
        // The process id keeps parallel test programs apart, and the count taken before the push
        // keeps names within a test apart: the first ends in "-0-layout", the next in "-1-" and
        // its tag.
        names_.push_back("/teskimgnet-ut-" + std::to_string(getpid()) + "-" + std::to_string(names_.size()) +
                         "-" + tag);
        return names_.back();
    }
    void TearDown() override {
        // Unlinking a name that is already gone just fails, and the result is ignored, so tests
        // may remove their objects themselves.
        for (const auto& n : names_) shm_unlink(n.c_str());
    }

private:
    std::vector<std::string> names_;
};

// One image shape with the object size and plane offsets expected for it, in bytes. Plane 0 has no
// field because it is expected at offset 0.
struct LayoutCase {
    U32 type;
    I32 dx, dy, pitch;
    I32 bytes;
    I32 offset1, offset2;  // -1: no such plane
};

class SharedImageLayoutTest : public SharedImageTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(SharedImageLayoutTest, CreateSizesTheObjectAndPlacesPlanesByThePlaneRule) {
    const LayoutCase c = GetParam();
    const std::string name = unique_name("layout");
    SharedImage img;
    std::string err;
    ASSERT_EQ(img.create(name, c.type, c.dx, c.dy, c.pitch, &err), 0) << err;
    ASSERT_TRUE(img.valid());

    // The table is held against img_layout first and the created object second, so a failure tells
    // whether the rule or its use in create differs.
    img_layout_t ref{};
    ASSERT_EQ(img_layout(c.type, c.dx, c.dy, c.pitch, &ref), IMG_LAYOUT_OK);
    EXPECT_EQ(ref.bytes, c.bytes);
    EXPECT_EQ(shm_size(name), c.bytes);
    EXPECT_EQ(img.layout().bytes, c.bytes);

    const std::array<I32, 3> want{0, c.offset1, c.offset2};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ref.offset[i], want[i]) << "plane " << i;
        // An absent plane must be a null pointer. A present one is compared by its distance from
        // plane 0, since the mapping's address differs from run to run.
        if (want[i] < 0)
            EXPECT_EQ(img.plane(i), nullptr) << "plane " << i;
        else
            EXPECT_EQ(img.plane(i) - img.plane(0), want[i]) << "plane " << i;
    }

    // The descriptor must repeat the plane pointers, null ones included, and the dimensions
    // exactly as they were given to create.
    const image d = img.descriptor();
    EXPECT_EQ(d.st, img.plane(0));
    EXPECT_EQ(d.ccmp1, img.plane(1));
    EXPECT_EQ(d.ccmp2, img.plane(2));
    EXPECT_EQ(d.type, c.type);
    EXPECT_EQ(d.dx, c.dx);
    EXPECT_EQ(d.dy, c.dy);
    EXPECT_EQ(d.pitch, c.pitch);
}

INSTANTIATE_TEST_SUITE_P(
    Types, SharedImageLayoutTest,
    ::testing::Values(LayoutCase{0, 5, 3, 5, 15, -1, -1}, LayoutCase{8, 5, 3, 5, 30, 14, -1},
                      LayoutCase{2, 5, 3, 5, 45, 14, 28}, LayoutCase{2, 4, 3, 5, 45, 14, 28},
                      LayoutCase{13, 5, 3, 5, 45, 12, 24}, LayoutCase{4, 5, 3, 5, 45, 7, 14},
                      LayoutCase{9, 5, 3, 5, 30, -1, -1}, LayoutCase{7, 5, 3, 5, 60, -1, -1},
                      LayoutCase{0x80, 5, 3, 5, 15, -1, -1},
                      LayoutCase{2, 640, 480, 640, 921600, 307199, 614398}),
    [](const ::testing::TestParamInfo<LayoutCase>& i) {
        const LayoutCase& c = i.param;
        // Type 2 occurs with three sizes, so the dimensions are needed to keep the test names
        // unique, as in Type2_4x3_Pitch5. The type is printed in decimal: 0x80 gives Type128.
        return "Type" + std::to_string(c.type) + "_" + std::to_string(c.dx) + "x" + std::to_string(c.dy) + "_Pitch" +
               std::to_string(c.pitch);
    });

TEST_F(SharedImageTest, WritesThroughPlanesAreSeenInTheObjectByName) {
    const std::string name = unique_name("shared");
    SharedImage img;
    std::string err;
    ASSERT_EQ(img.create(name, 2, 5, 3, 5, &err), 0) << err;
    img.plane(0)[0] = 0x11;
    // Plane 1 starts at offset 14 for this shape, so its sample 1 is byte 15 of the object.
    // Likewise sample 14 of plane 2, which starts at 28, is byte 42 of 45.
    img.plane(1)[1] = 0x22;
    img.plane(2)[14] = 0x33;  // last sample of the third plane, the object's last byte but two

    // A second, independent mapping opened by name shows that the writes reached the object itself
    // and not private memory.
    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    void* p = mmap(nullptr, 45, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(p, MAP_FAILED);
    const U8* b = static_cast<const U8*>(p);
    EXPECT_EQ(b[0], 0x11);
    EXPECT_EQ(b[15], 0x22);
    EXPECT_EQ(b[42], 0x33);
    munmap(p, 45);
}

TEST_F(SharedImageTest, CreateTakesANameNobodyHoldsWithAFreshObjectAndLeavesTheOldOneWhole) {
    const std::string name = unique_name("existing");
    // O_EXCL makes sure this object is the test's own and not a leftover of the same name.
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    // Mapped but no longer held by a descriptor, as the server maps an image it reads.
    void* old = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(old, MAP_FAILED);
    // A marker in the last byte. Cutting the old object down to the 15 bytes of the new image
    // would clear the rest of its page, and the marker would read back as 0.
    static_cast<U8*>(old)[4095] = 0x5a;

    SharedImage img;
    std::string err;
    ASSERT_EQ(img.create(name, 0, 5, 3, 5, &err), 0) << err;
    // The name now leads to a 15-byte object, while the 4096-byte one lives on through its mapping
    // alone.
    EXPECT_EQ(shm_size(name), 15);
    EXPECT_EQ(static_cast<U8*>(old)[4095], 0x5a) << "the old object was not shrunk under its mapping";
    munmap(old, 4096);
}

struct BadCreate {
    const char* what;
    std::string name;  // "" : a fresh valid name
    U32 type;
    I32 dx, dy, pitch;
};

TEST_F(SharedImageTest, BadNamesAndDimensionsAreRefusedAndLeaveNothingBehind) {
    // Each row breaks one rule. The explicit length 16 keeps the zero byte inside its string,
    // which would otherwise end there. The last row sits right on the limit: 32768 * 16384 samples
    // of 4 bytes are 2^31 bytes, one more than an I32 can hold.
    const std::vector<BadCreate> cases{
        {"no leading slash", "teskimgnet-ut-noslash", 0, 5, 3, 5},
        {"slash alone", "/", 0, 5, 3, 5},
        {"second slash", "/teskimgnet-ut/x", 0, 5, 3, 5},
        {"256 characters", "/" + std::string(255, 'n'), 0, 5, 3, 5},
        {"zero byte", std::string("/teskimgnet-ut\0x", 16), 0, 5, 3, 5},
        {"empty name", std::string(), 0, 5, 3, 5},
        {"unlisted type 12", "", 12, 5, 3, 5},
        {"unlisted type 15", "", 15, 5, 3, 5},
        {"width beyond pitch", "", 0, 6, 3, 5},
        {"negative width", "", 0, -1, 3, 5},
        {"height 0", "", 0, 5, 0, 5},
        {"pitch 0", "", 0, 0, 3, 0},
        {"beyond 2 GiB", "", 2, 65536, 65536, 65536},
        {"32-bit samples beyond 2 GiB", "", 7, 32768, 16384, 32768},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty name normally asks for a fresh one, so the row that really tests the empty name
        // is told apart by its label.
        const bool fresh = c.name.empty() && c.what != std::string("empty name");
        const std::string name = fresh ? unique_name("bad") : c.name;
        SharedImage img;
        std::string err;
        EXPECT_EQ(img.create(name, c.type, c.dx, c.dy, c.pitch, &err), -1);
        EXPECT_FALSE(err.empty());
        EXPECT_FALSE(img.valid());
        EXPECT_EQ(img.fd(), -1);
        // Look for leftovers only where the name stands for one file directly in /dev/shm. "/"
        // alone would find the directory itself, and a zero byte would cut the path short.
        if (!name.empty() && name.find('\0') == std::string::npos && name.size() > 1 &&
            name.find('/', 1) == std::string::npos) {
            // A name without its slash is looked up with one added, where an object would be if
            // the slash had been supplied.
            const std::string file = name[0] == '/' ? name : "/" + name;
            EXPECT_EQ(shm_size(file), -1) << "left behind: " << file;
        }
    }
}

TEST_F(SharedImageTest, NameOf255CharactersIsAccepted) {
    std::string name = unique_name("long");
    // The 255 characters include the slash; the table of refused names has the 256-character
    // neighbour. The fixture remembers the short name from before the padding, so this test has to
    // unlink the long one itself.
    name.resize(255, 'x');
    SharedImage img;
    std::string err;
    ASSERT_EQ(img.create(name, 0, 1, 1, 1, &err), 0) << err;
    EXPECT_EQ(shm_size(name), 1);
    img.withdraw();
    shm_unlink(name.c_str());
}

TEST_F(SharedImageTest, CreateRefusesWhileAnImageIsHeld) {
    SharedImage img;
    std::string err;
    ASSERT_EQ(img.create(unique_name("first"), 0, 5, 3, 5, &err), 0) << err;
    const std::string second = unique_name("second");
    // The refusal must come without side effects: the second name does not appear and the first
    // image stays usable.
    EXPECT_EQ(img.create(second, 0, 5, 3, 5, &err), -1);
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(shm_size(second), -1);
    EXPECT_TRUE(img.valid());
}

// Adds a FIFO to the named objects. SetUp creates it without opening a reader, so a test can also
// check the case where nobody reads.
class AnnounceTest : public SharedImageTest, protected testsupport::FifoWithReader {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(make_fifo("fifo")); }
    void TearDown() override {
        // This override replaces the base version, so the base TearDown must be called by hand or
        // the objects would stay in /dev/shm.
        remove_fifo();
        SharedImageTest::TearDown();
    }
};

TEST_F(AnnounceTest, AnnounceWritesExactlyOneRecordThatDecodesToTheImage) {
    open_reader();
    const std::string name = unique_name("announce");
    SharedImage img;
    std::string err;
    ASSERT_EQ(img.create(name, 13, 4, 3, 5, &err), 0) << err;
    ASSERT_EQ(img.announce(&err, fifo_.c_str()), 0) << err;

    std::array<U8, 1000> buf{};
    // The buffer is larger than a record, so extra bytes written along with it would show up as a
    // longer read.
    ASSERT_EQ(read(reader_, buf.data(), buf.size()), static_cast<ssize_t>(kTeskImgNetCtlSize));
    errno = 0;
    // An empty FIFO gives a non-blocking reader EAGAIN while some writing end is open, but 0 once
    // none is. errno is cleared first so that an old value cannot pass for the expected one.
    EXPECT_EQ(read(reader_, buf.data() + kTeskImgNetCtlSize, 1), -1);
    EXPECT_EQ(errno, EAGAIN) << "more than one record";

    TeskImgNetCtl ctl{};
    ctl_decode(std::span<const U8, kTeskImgNetCtlSize>(buf.data(), kTeskImgNetCtlSize), &ctl);
    EXPECT_EQ(ctl.pid, getpid());
    EXPECT_TRUE(ctl_shmid_terminated(ctl));
    EXPECT_EQ(std::string(ctl.shmId), name);
    // Compares the whole tail behind the name's terminator. Both strings are built with an
    // explicit length, because a plain C string would stop at the first zero and miss stray bytes.
    EXPECT_EQ(std::string(ctl.shmId + name.size() + 1, kShmIdSize - name.size() - 1),
              std::string(kShmIdSize - name.size() - 1, '\0'))
        << "bytes after the name are not zero";
    EXPECT_EQ(ctl.shmFd, img.fd());
    EXPECT_EQ(ctl.img.type, 13u);
    EXPECT_EQ(ctl.img.dx, 4);
    EXPECT_EQ(ctl.img.dy, 3);
    EXPECT_EQ(ctl.img.pitch, 5);
    // The address slots carry this process's plane addresses, low 32 bits.
    auto low32 = [](const U8* p) { return static_cast<U32>(reinterpret_cast<uintptr_t>(p)); };
    EXPECT_EQ(le32_get(buf.data() + ctlwire::kImgSt), low32(img.plane(0)));
    EXPECT_EQ(le32_get(buf.data() + ctlwire::kImgCcmp1), low32(img.plane(1)));
    EXPECT_EQ(le32_get(buf.data() + ctlwire::kImgCcmp2), low32(img.plane(2)));
    // The announced descriptor really is this object.
    struct stat byFd {};
    struct stat byName {};
    // The record's pid is this process, so its descriptor number can be used here directly. Equal
    // inode numbers show that number and name lead to the same object.
    ASSERT_EQ(fstat(ctl.shmFd, &byFd), 0);
    ASSERT_EQ(stat(("/dev/shm" + name).c_str(), &byName), 0);
    EXPECT_EQ(byFd.st_ino, byName.st_ino);
}

TEST_F(AnnounceTest, AnnounceFailsWithAMessageWhenNoServerCanReadTheRecord) {
    const std::string name = unique_name("noserver");
    SharedImage img;
    std::string err;
    ASSERT_EQ(img.create(name, 0, 5, 3, 5, &err), 0) << err;

    const std::string missing = dir_ + "/missing";
    // Cleared before each attempt, so that the text found afterwards comes from that call and not
    // from the one before.
    err.clear();
    EXPECT_EQ(img.announce(&err, missing.c_str()), -1);
    EXPECT_NE(err.find("no server running"), std::string::npos) << err;
    EXPECT_NE(err.find(missing), std::string::npos) << err;

    err.clear();
    EXPECT_EQ(img.announce(&err, fifo_.c_str()), -1) << "a FIFO nobody reads";
    EXPECT_NE(err.find("no server running"), std::string::npos) << err;

    const std::string regular = dir_ + "/regular";
    const int fd = open(regular.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    err.clear();
    EXPECT_EQ(img.announce(&err, regular.c_str()), -1);
    EXPECT_NE(err.find("not a FIFO"), std::string::npos) << err;
    // A size of 0 shows that the record was not written into the ordinary file before the refusal.
    EXPECT_EQ(std::filesystem::file_size(regular), 0u);

    EXPECT_TRUE(img.valid()) << "a failed announce keeps the image";
    EXPECT_EQ(shm_size(name), 15);
}

TEST_F(AnnounceTest, AnnounceRefusesOnceTheDescriptorIsClosed) {
    open_reader();
    SharedImage img;
    std::string err;
    ASSERT_EQ(img.create(unique_name("closed"), 0, 5, 3, 5, &err), 0) << err;
    // The reader is open, so the failure below can only come from the closed descriptor and not
    // from a missing server.
    img.close_descriptor();
    EXPECT_EQ(img.announce(&err, fifo_.c_str()), -1);
    EXPECT_FALSE(err.empty());
    U8 b = 0;
    EXPECT_EQ(read(reader_, &b, 1), -1) << "nothing may be written";
}

TEST_F(SharedImageTest, WithdrawClosesTheDescriptorRemovesTheNameAndUnmaps) {
    const std::string name = unique_name("withdraw");
    SharedImage img;
    std::string err;
    ASSERT_EQ(img.create(name, 2, 5, 3, 5, &err), 0) << err;
    // Kept aside because fd() gives -1 after withdraw, and the old number is needed to see that it
    // was really closed.
    const int fd = img.fd();
    ASSERT_TRUE(fd_open(fd));

    img.withdraw();
    EXPECT_FALSE(fd_open(fd));
    EXPECT_EQ(shm_size(name), -1);
    EXPECT_FALSE(img.valid());
    EXPECT_EQ(img.plane(0), nullptr);
    EXPECT_EQ(img.fd(), -1);
    img.withdraw();  // twice is harmless

    // The helper can be used again for another image.
    ASSERT_EQ(img.create(name, 0, 5, 3, 5, &err), 0) << err;
    EXPECT_EQ(shm_size(name), 15);
}

TEST_F(SharedImageTest, HalvesOfWithdrawWorkAloneAndToleratePartsDoneElsewhere) {
    const std::string name = unique_name("halves");
    SharedImage img;
    std::string err;
    ASSERT_EQ(img.create(name, 0, 5, 3, 5, &err), 0) << err;
    const int fd = img.fd();

    img.close_descriptor();
    EXPECT_FALSE(fd_open(fd));
    EXPECT_EQ(shm_size(name), 15) << "closing the descriptor keeps the name";
    EXPECT_TRUE(img.valid()) << "and the mapping";
    // Byte 14 is the last of the 15. Writing it shows that the mapping still works without the
    // descriptor.
    img.plane(0)[14] = 7;

    // The server removes the name once it sees the descriptor closed.
    ASSERT_EQ(shm_unlink(name.c_str()), 0);
    img.remove_name();
    EXPECT_EQ(shm_size(name), -1);
    // With the descriptor closed and the name gone, the mapping is what remains to be released.
    img.withdraw();
    EXPECT_FALSE(img.valid());
}

TEST_F(SharedImageTest, DestructorReleasesEverything) {
    const std::string name = unique_name("dtor");
    // Declared outside the block so that the number outlives the image and can be tested after the
    // destructor has run.
    int fd = -1;
    {
        SharedImage img;
        std::string err;
        ASSERT_EQ(img.create(name, 0, 5, 3, 5, &err), 0) << err;
        fd = img.fd();
        ASSERT_TRUE(fd_open(fd));
    }
    EXPECT_FALSE(fd_open(fd));
    EXPECT_EQ(shm_size(name), -1);
}

TEST_F(SharedImageTest, MoveHandsOverOwnershipAndReleasesWhatTheTargetHeld) {
    const std::string a = unique_name("move-a");
    const std::string b = unique_name("move-b");
    std::string err;
    SharedImage first;
    ASSERT_EQ(first.create(a, 2, 5, 3, 5, &err), 0) << err;
    // Address and descriptor number are noted before the move; finding the same values afterwards
    // shows that the image was handed over and not created anew.
    U8* const plane2 = first.plane(2);
    const int fdA = first.fd();

    SharedImage moved(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(first.fd(), -1);
    EXPECT_EQ(first.plane(0), nullptr);
    first.withdraw();  // the moved-from object owns nothing any more
    // Were the name still owned by the moved-from object, the withdraw above would have removed it
    // and this would be -1.
    EXPECT_EQ(shm_size(a), 45);
    EXPECT_EQ(moved.plane(2), plane2);
    EXPECT_EQ(moved.fd(), fdA);
    EXPECT_EQ(moved.name(), a);

    SharedImage other;
    ASSERT_EQ(other.create(b, 0, 5, 3, 5, &err), 0) << err;
    const int fdB = other.fd();
    other = std::move(moved);
    EXPECT_EQ(shm_size(b), -1) << "the target's old image is withdrawn";
    EXPECT_FALSE(fd_open(fdB));
    EXPECT_EQ(other.fd(), fdA);
    EXPECT_EQ(other.layout().bytes, 45);

    // Assigning an empty image releases the held one, so the first object's name and descriptor go
    // here, after two moves.
    other = SharedImage();
    EXPECT_EQ(shm_size(a), -1);
    EXPECT_FALSE(fd_open(fdA));
}

}  // namespace
