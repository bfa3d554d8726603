// Reading and writing the picture files the tools exchange: PNG (through libpng, when the build has
// it), binary PGM and PPM, and raw bytes; JPEG is read only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class ImageFormat { Png, Pgm, Ppm, Raw, Unknown };

struct Picture {
    int width = 0;
    int height = 0;
    int channels = 1;               // 1: grey; 3: RGB, interleaved
    int depth = 8;                  // bits per sample: 8 or 16
    std::vector<uint16_t> samples;  // width * height * channels, row-major, top row first
    bool alpha_dropped = false;     // the file had an alpha channel or a transparency chunk, not kept
};

// By the file name's extension, case-insensitive: .png, .pgm, .ppm, .raw.
ImageFormat image_format_from_path(const std::string& path);

// True when this build can write and read PNG files.
bool image_png_supported();
// True when this build can read JPEG files.
bool image_jpeg_supported();

// Reads a PNG, JPEG (through libjpeg-turbo, when the build has it: grey stays grey, anything else
// becomes 8-bit RGB), PGM or PPM file (the format from the file's content, not its name). PNG palettes
// become RGB, grey below 8 bits becomes 8-bit, alpha and transparency chunks are dropped (not composited),
// 16-bit stays 16-bit.
// Netpbm maxvals up to 255 give depth 8, above 255 depth 16; maxvals other than 255 and 65535 are
// stretched to the depth's full range. On failure returns false with a message in *err.
bool picture_read(const std::string& path, Picture* out, std::string* err);

// Writes pic in the format given by the path's extension (PNG, PGM for grey, PPM for RGB; maxval 65535
// for 16-bit; .raw: the samples alone, 16-bit ones big-endian). On failure returns false with a
// message in *err.
bool picture_write(const std::string& path, const Picture& pic, std::string* err);

// Encodes pic as a PNG file's bytes into *out. On failure returns false with a message in *err.
bool picture_encode_png(const Picture& pic, std::vector<uint8_t>* out, std::string* err);

// A reply's payload, `planes` planes of ycnt rows of xcnt samples of bytesPerSample (1, 2 or 4)
// little-endian bytes, as a picture: three planes as RGB unless stacked, otherwise the planes one below
// the other as grey. 8-bit samples give depth 8, wider ones depth 16 (32-bit samples keep their top 16
// bits).
Picture picture_from_planes(const uint8_t* payload, int xcnt, int ycnt, int planes, int bytesPerSample,
                            bool stack);

// Writes bytes as they are.
bool raw_write(const std::string& path, const std::vector<uint8_t>& bytes, std::string* err);
