// JPEG encoding of the tools' pictures through libjpeg-turbo.
#pragma once

#include <string>

#include "imagefile.h"

// Encodes pic (grey or RGB; 16-bit samples keep their top 8 bits) at quality 1 to 100 into *out.
// False with a message in *err when libjpeg-turbo refuses it.
bool jpeg_encode(const Picture& pic, int quality, std::string* out, std::string* err);
