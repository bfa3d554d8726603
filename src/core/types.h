// Basic fixed-width types used throughout teskimgnet.
#pragma once

#include <cstdint>

typedef uint8_t U8;
typedef uint32_t U32;
typedef int32_t I32;
typedef void* pointer;
