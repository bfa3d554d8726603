/*
 * Pins the byte layout of requests and reply headers against fixed bytes as well as by a round
 * trip, so an encoder and decoder that share the same mistake still fail.
 */
#include <gtest/gtest.h>

#include <array>

#include "core/wire.h"

TEST(WireCodec, RequestDecodesLittleEndianSignedWords) {
    // The last word, 02 01 00 00, is 0x0102 = 258; read in the other byte order it would differ.
    const std::array<U8, kImgNetRequestSize> raw{
        0x5a, 0x00, 0x00, 0x00,  0x46, 0x00, 0x00, 0x00,  0x14, 0x00, 0x00, 0x00,
        0xff, 0xff, 0xff, 0xff,  0x00, 0x00, 0x00, 0x80,  0x02, 0x01, 0x00, 0x00};
    ImgNetRequest req{};
    wire_decode_request(raw, &req);
    EXPECT_EQ(req.x0, 90);
    EXPECT_EQ(req.y0, 70);
    EXPECT_EQ(req.dx, 20);
    EXPECT_EQ(req.dy, -1);
    EXPECT_EQ(req.incrx, INT32_MIN);
    EXPECT_EQ(req.incry, 258);

    std::array<U8, kImgNetRequestSize> back{};
    wire_encode_request(req, back);
    EXPECT_EQ(back, raw);
}

TEST(WireCodec, HeaderPutsByteCountFirst) {
    const ImgNetReplyHeader hdr{796, 0, 0, 64, 48, 2, 2};
    std::array<U8, kImgNetReplyHeaderSize> raw{};
    wire_encode_header(hdr, raw);
    EXPECT_EQ(raw[0], 0x1c);  // 796 = 0x031c
    EXPECT_EQ(raw[1], 0x03);
    // Words are 4 bytes long, so dx, the fourth, starts at byte 12 and dy at 16.
    EXPECT_EQ(raw[12], 64);
    EXPECT_EQ(raw[16], 48);
    ImgNetReplyHeader back{};
    wire_decode_header(raw, &back);
    EXPECT_EQ(back.bytes, 796);
    EXPECT_EQ(back.dy, 48);
    EXPECT_EQ(back.incry, 2);
}
