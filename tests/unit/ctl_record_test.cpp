/*
 * Checks that a control record survives the trip to its fixed 292-byte message and back, and that
 * resetting, copying and printing a record leave the expected fields and text. Most tests start
 * from one deliberately noisy record, so a field that an operation skips shows up as a stale
 * value. The codec is tested against hand-written offsets first, then in both directions against a
 * binary fixture, which pins the layout independently of the encoder. Addresses are one-way:
 * encoding writes their low 32 bits, decoding yields null.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/le32.h"
#include "core/record.h"

namespace {

using Raw = std::array<U8, kTeskImgNetCtlSize>;

U8* fake_address(uintptr_t v) { return reinterpret_cast<U8*>(v); }  // never dereferenced

// A record whose every field holds a distinct, recognisable value.
TeskImgNetCtl sample_record() {
    // The fill runs past 0xFF and wraps modulo 256, so index 95 holds 0xFF and the last byte,
    // index 255, holds 0x9F.
    TeskImgNetCtl ctl{};
    ctl.pid = 0x01020304;
    for (size_t i = 0; i < kShmIdSize; ++i) ctl.shmId[i] = static_cast<char>(0xA0 + i);
    std::memcpy(ctl.shmId, "/cam", 5);  // the bytes after the terminator stay non-zero
    ctl.shmFd = -2;
    ctl.img.st = fake_address(0x11223344);
    ctl.img.type = 0x8D;
    ctl.img.dx = 640;
    ctl.img.dy = -480;
    ctl.img.pitch = 0x7FFFFFFF;
    ctl.img.ccmp1 = fake_address(0x55667788);
    ctl.img.ccmp2 = fake_address(0x99AABBCC);
    return ctl;
}

// Compares field by field, so struct padding cannot cause a mismatch, while the name is compared
// over its full 256 bytes, including what follows the terminator. EXPECT rather than ASSERT lets
// one run report every differing field.
void expect_same_record(const TeskImgNetCtl& a, const TeskImgNetCtl& b) {
    EXPECT_EQ(a.pid, b.pid);
    EXPECT_EQ(std::memcmp(a.shmId, b.shmId, kShmIdSize), 0);
    EXPECT_EQ(a.shmFd, b.shmFd);
    EXPECT_EQ(a.img.st, b.img.st);
    EXPECT_EQ(a.img.type, b.img.type);
    EXPECT_EQ(a.img.dx, b.img.dx);
    EXPECT_EQ(a.img.dy, b.img.dy);
    EXPECT_EQ(a.img.pitch, b.img.pitch);
    EXPECT_EQ(a.img.ccmp1, b.img.ccmp1);
    EXPECT_EQ(a.img.ccmp2, b.img.ccmp2);
}

TEST(CtlCodec, EncodesEveryFieldLittleEndianAtItsOffset) {
    const TeskImgNetCtl ctl = sample_record();
    Raw raw{};
    // The filler makes a byte the encoder leaves unwritten visible, where a zeroed buffer could
    // pass for an encoded zero.
    raw.fill(0xEE);
    ctl_encode(ctl, raw);

    // The pid is checked byte by byte, without le32_get, so the byte order is proven independently
    // of the helper that the later checks rely on.
    const std::array<U8, 4> pidBytes{raw[0], raw[1], raw[2], raw[3]};
    EXPECT_EQ(pidBytes, (std::array<U8, 4>{0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(std::memcmp(raw.data() + 4, ctl.shmId, kShmIdSize), 0);
    // The name starts at 4 and takes 256 bytes, hence 260; from there each field takes four bytes,
    // and the last one at 288 ends the message at 292.
    EXPECT_EQ(le32_get_i(raw.data() + 260), -2);
    EXPECT_EQ(le32_get(raw.data() + 264), 0x11223344u);  // address slots carry the low 32 bits
    EXPECT_EQ(le32_get(raw.data() + 268), 0x8Du);
    EXPECT_EQ(le32_get_i(raw.data() + 272), 640);
    EXPECT_EQ(le32_get_i(raw.data() + 276), -480);
    EXPECT_EQ(le32_get_i(raw.data() + 280), 0x7FFFFFFF);
    EXPECT_EQ(le32_get(raw.data() + 284), 0x55667788u);
    EXPECT_EQ(le32_get(raw.data() + 288), 0x99AABBCCu);
    EXPECT_EQ(raw[276], 0x20);  // -480 = 0xFFFFFE20, low byte first
    EXPECT_EQ(raw[279], 0xFF);
}

TEST(CtlCodec, DecodesFieldsAndTreatsAddressSlotsAsForeign) {
    Raw raw{};
    // Since 7 is odd, i * 7 + 1 repeats only after 256 steps, so all 256 name bytes differ and a
    // name copied from a shifted offset would not match.
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<U8>(i * 7 + 1);
    le32_put_i(raw.data() + 0, -1);
    le32_put_i(raw.data() + 260, 17);
    le32_put(raw.data() + 264, 0xDEADBEEF);
    le32_put(raw.data() + 268, 0xFFFFFF00);
    le32_put_i(raw.data() + 272, -5);
    le32_put_i(raw.data() + 276, 480);
    le32_put_i(raw.data() + 280, INT32_MIN);
    le32_put(raw.data() + 284, 0xCAFEBABE);
    le32_put(raw.data() + 288, 0x12345678);

    // The target begins with non-null addresses, so the null checks below prove that decoding
    // overwrites them instead of leaving them alone.
    TeskImgNetCtl ctl = sample_record();
    ctl_decode(raw, &ctl);
    EXPECT_EQ(ctl.pid, -1);
    EXPECT_EQ(std::memcmp(ctl.shmId, raw.data() + 4, kShmIdSize), 0);
    EXPECT_EQ(ctl.shmFd, 17);
    EXPECT_EQ(ctl.img.type, 0xFFFFFF00u);
    EXPECT_EQ(ctl.img.dx, -5);
    EXPECT_EQ(ctl.img.dy, 480);
    EXPECT_EQ(ctl.img.pitch, INT32_MIN);
    EXPECT_EQ(ctl.img.st, nullptr);
    EXPECT_EQ(ctl.img.ccmp1, nullptr);
    EXPECT_EQ(ctl.img.ccmp2, nullptr);

    // Encoding the decoded record gives the message back, the address slots now zero.
    Raw back{};
    ctl_encode(ctl, back);
    for (size_t slot : {264u, 284u, 288u}) {
        EXPECT_EQ(le32_get(back.data() + slot), 0u) << "slot " << slot;
        // Clearing the same slots in the input lets the final comparison cover all the other bytes
        // at once.
        le32_put(raw.data() + slot, 0);
    }
    EXPECT_EQ(back, raw);
}

// The committed fixture: the 292 bytes a producer (pid 4242) writes for its type-2 640 x 480 image
// (pitch 641) in "/teskimgnet-camera", held through descriptor 5 and mapped at 0xB6F00000, the second
// and third planes where the plane rule puts them. The bytes were laid out from the field table, not
// by the codec, and both architectures must encode and decode exactly them.
constexpr const char* kKnownRecordFile = TESKIMGNET_FIXTURES_DIR "/ctl_record_type2_640x480.bin";

TeskImgNetCtl known_record() {
    // Zero-initialising matters here: strcpy stops at the terminator, and the rest of the name
    // field is encoded too, so it must have a fixed value to match the fixture.
    TeskImgNetCtl ctl{};
    ctl.pid = 4242;
    std::strcpy(ctl.shmId, "/teskimgnet-camera");
    ctl.shmFd = 5;
    // For pitch 641 and 480 rows this gives 640 + 641 * 479 = 307679, one less than 641 * 480. The
    // later planes therefore sit at 0xB6F4B1DF and 0xB6F963BE, both still within 32 bits.
    const uintptr_t base = 0xB6F00000u, plane = (641 - 1) + 641 * (480 - 1);
    ctl.img = {fake_address(base), 2, 640, 480, 641, fake_address(base + plane), fake_address(base + 2 * plane)};
    return ctl;
}

std::vector<U8> read_file(const char* path) {
    // A file that cannot be opened gives an empty vector, which the callers' size check then
    // reports along with the path.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(CtlCodec, EncodesTheKnownRecordToExactlyTheCommittedBytes) {
    const std::vector<U8> fixture = read_file(kKnownRecordFile);
    ASSERT_EQ(fixture.size(), kTeskImgNetCtlSize) << kKnownRecordFile;
    Raw raw{};
    raw.fill(0xEE);
    ctl_encode(known_record(), raw);
    EXPECT_EQ(std::vector<U8>(raw.begin(), raw.end()), fixture);
}

TEST(CtlCodec, DecodesTheCommittedBytesBackToTheKnownRecord) {
    const std::vector<U8> fixture = read_file(kKnownRecordFile);
    // Must stop the test on a mismatch, because the copy below writes as many bytes as the file
    // holds into a fixed 292-byte array.
    ASSERT_EQ(fixture.size(), kTeskImgNetCtlSize) << kKnownRecordFile;
    Raw raw{};
    std::copy(fixture.begin(), fixture.end(), raw.begin());
    TeskImgNetCtl ctl = sample_record();
    ctl_decode(raw, &ctl);
    TeskImgNetCtl want = known_record();
    want.img.st = want.img.ccmp1 = want.img.ccmp2 = nullptr;  // foreign addresses never come back
    expect_same_record(ctl, want);
}

TEST(CtlRecord, ResetDetachesAndClearsOnlyTheFirstNameByte) {
    TeskImgNetCtl ctl = sample_record();
    ctl.pid = 4242;
    ctl.shmFd = 5;
    ctl_reset(&ctl);
    EXPECT_EQ(ctl.pid, -1);
    EXPECT_EQ(ctl.shmFd, -1);
    EXPECT_EQ(ctl.img.st, nullptr);
    EXPECT_EQ(ctl.img.type, 0u);
    EXPECT_EQ(ctl.img.dx, 0);
    EXPECT_EQ(ctl.img.dy, 0);
    EXPECT_EQ(ctl.img.pitch, 0);
    EXPECT_EQ(ctl.img.ccmp1, nullptr);
    EXPECT_EQ(ctl.img.ccmp2, nullptr);
    EXPECT_STREQ(ctl.shmId, "");
    // A fresh sample supplies the expected tail: reset empties the name by its first byte, and
    // bytes 1 to 255 must be as they were.
    const TeskImgNetCtl before = sample_record();
    EXPECT_EQ(std::memcmp(ctl.shmId + 1, before.shmId + 1, kShmIdSize - 1), 0);
}

TEST(CtlRecord, CopyTakesAllNameBytesIncludingThoseAfterTheTerminator) {
    const TeskImgNetCtl from = sample_record();
    TeskImgNetCtl to{};
    // Presets every byte to a value unlike the source, so a name copy that ended at the terminator
    // would leave 0x5A behind.
    std::memset(&to, 0x5A, sizeof to);
    ctl_cp(&from, &to);
    expect_same_record(from, to);
    // The last byte is 0x9F; both sides are cast because char may be signed and would then compare
    // as negative.
    EXPECT_EQ(static_cast<U8>(to.shmId[kShmIdSize - 1]), static_cast<U8>(0xA0 + kShmIdSize - 1));
}

TEST(CtlRecord, NameOf255CharactersIsValidAndKeptWhole) {
    TeskImgNetCtl ctl = sample_record();
    // One slash plus 254 letters makes 255 characters, and the terminator takes the last of the
    // 256 bytes, the longest name that fits.
    const std::string name = "/" + std::string(254, 'n');
    std::memcpy(ctl.shmId, name.c_str(), name.size() + 1);
    EXPECT_TRUE(ctl_shmid_terminated(ctl));

    Raw raw{};
    ctl_encode(ctl, raw);
    TeskImgNetCtl back{};
    ctl_decode(raw, &back);
    EXPECT_EQ(std::string(back.shmId), name);

    testing::internal::CaptureStdout();
    ctl_print(&back);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("    shmId:  " + name + "\n"), std::string::npos);

    ctl.shmId[kShmIdSize - 1] = 'n';  // 256 characters: no terminator within the field
    EXPECT_FALSE(ctl_shmid_terminated(ctl));
}

TEST(CtlRecord, PrintOfDetachedRecordShowsMinusOneAnEmptyNameAndZeroDimensions) {
    TeskImgNetCtl ctl = sample_record();
    // Name bytes after the first remain set after the reset, so the empty name in the output also
    // shows that printing stops at the terminator.
    ctl_reset(&ctl);
    testing::internal::CaptureStdout();
    ctl_print(&ctl);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "    PID:    -1\n"
              "    shmId:  \n"
              "    image (dx,dy,pitch):(   0,   0,   0)\n");
}

TEST(CtlRecord, PrintAlignsDimensionsInFourColumns) {
    TeskImgNetCtl ctl = sample_record();
    ctl.pid = 77;
    ctl.img.dx = 640;
    ctl.img.dy = 48;
    // Five digits exceed the column width: four is a minimum, so 48 is padded to "  48" while
    // 12345 is printed whole.
    ctl.img.pitch = 12345;
    testing::internal::CaptureStdout();
    ctl_print(&ctl);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "    PID:    77\n"
              "    shmId:  /cam\n"
              "    image (dx,dy,pitch):( 640,  48,12345)\n");
}

}  // namespace
