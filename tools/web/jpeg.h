// JPEG encoding of a reply's payload through libjpeg-turbo.
#pragma once

#include <cstdint>
#include <string>

// Encodes `planes` planes of ycnt rows of xcnt samples of bytesPerSample (1, 2 or 4) little-endian bytes,
// laid out as a reply carries them, at quality 1 to 100 into *out: three planes as RGB, one or two as
// grey (two one below the other), wider samples by their top 8 bits, as the PNG snapshot shows them.
// False with a message in *err when libjpeg-turbo refuses it.
bool jpeg_encode_planes(const uint8_t* payload, int xcnt, int ycnt, int planes, int bytesPerSample, int quality,
                        std::string* out, std::string* err);
