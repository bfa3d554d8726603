// Explicit little-endian access to 32-bit words in byte buffers. The wire and the control record are
// little-endian on every host, so nothing here depends on the host's byte order or alignment.
#pragma once

#include <cstdint>

#include "core/types.h"

namespace teskimgnet {

inline U32 le32_get(const U8* p) {
    return static_cast<U32>(p[0]) | static_cast<U32>(p[1]) << 8 | static_cast<U32>(p[2]) << 16 |
           static_cast<U32>(p[3]) << 24;
}

inline I32 le32_get_i(const U8* p) { return static_cast<I32>(le32_get(p)); }

inline void le32_put(U8* p, U32 v) {
    p[0] = static_cast<U8>(v);
    p[1] = static_cast<U8>(v >> 8);
    p[2] = static_cast<U8>(v >> 16);
    p[3] = static_cast<U8>(v >> 24);
}

inline void le32_put_i(U8* p, I32 v) { le32_put(p, static_cast<U32>(v)); }

}  // namespace teskimgnet
