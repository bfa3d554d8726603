// Basic fixed-width types used throughout teskimgnet.
//
// Everything the installed headers declare lives in namespace teskimgnet, except the two plain C
// structs a producer and the server exchange (TeskImgNetImage, TeskImgNetCtl), whose prefixed names
// cannot meet a user's own: a program that includes them may still define its own U8 or image.
#pragma once

#include <cstdint>

namespace teskimgnet {

typedef uint8_t U8;
typedef uint32_t U32;
typedef int32_t I32;
typedef void* pointer;

}  // namespace teskimgnet

// This project's own code names the core unqualified: its build defines TESKIMGNET_UNQUALIFIED for
// every target that links the core from the build tree (src/CMakeLists.txt), never for a user of the
// installed headers.
#ifdef TESKIMGNET_UNQUALIFIED
using namespace teskimgnet;
#endif
