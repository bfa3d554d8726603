// JPEG encoding of a reply's payload through libjpeg-turbo.
#pragma once

#include <cstdint>
#include <string>

#include "levels.h"

// Encodes `planes` planes of ycnt rows of xcnt samples of bytesPerSample (1, 2 or 4) little-endian bytes,
// laid out as a reply carries them, at quality 1 to 100 into *out: three planes as RGB, one or two as
// grey (two one below the other) or through the colour map, the samples from lo to hi of the levels
// spread over the 8 bits. False with a message in *err when libjpeg-turbo refuses it.
bool jpeg_encode_planes(const uint8_t* payload, int xcnt, int ycnt, int planes, int bytesPerSample, LevelRange levels,
                        Cmap cmap, int quality, std::string* out, std::string* err);
