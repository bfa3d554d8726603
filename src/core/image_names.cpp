/*
 * Maps type numbers to names and back by scanning one constant table, which lookup, parsing and
 * help text share, so a row added there reaches all three.
 */
#include "core/image_names.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace teskimgnet {

namespace {

// Keep rows in ascending type order, as the header promises, and raise the array size with each
// new row.
constexpr std::array<ImgTypeName, 7> kNames{{
    {"gray8", 0, "one plane, 8-bit samples"},
    {"rgb", 2, "three planes, 8-bit samples: red, green, blue"},
    {"planar420", 4, "three 8-bit planes, the 2nd and 3rd placed for half width and height"},
    {"gray32", 7, "one plane, 32-bit samples"},
    {"planes2", 8, "two planes, 8-bit samples"},
    {"gray16", 9, "one plane, 16-bit samples"},
    {"planar422", 13, "three 8-bit planes, the 2nd and 3rd placed for half width"},
}};

}  // namespace

std::span<const ImgTypeName> img_type_names() { return kNames; }

const char* img_type_name(U32 type) {
    for (const ImgTypeName& n : kNames)
        if (n.type == type) return n.name;
    return nullptr;
}

bool img_type_parse(const std::string& text, U32* type) {
    for (const ImgTypeName& n : kNames) {
        if (strcasecmp(text.c_str(), n.name) == 0) {
            *type = n.type;
            return true;
        }
    }
    // Decimal, or hexadecimal with 0x, since types with bit 7 set read naturally as 0x80...
    const char* s = text.c_str();
    const bool hex = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    // strtoull would skip leading blanks and take a sign, so " 7" and "+7" are turned away here,
    // as is empty text.
    if (!hex && !(s[0] >= '0' && s[0] <= '9')) return false;
    if (hex && !((s[2] >= '0' && s[2] <= '9') || (s[2] >= 'a' && s[2] <= 'f') || (s[2] >= 'A' && s[2] <= 'F')))
        return false;
    errno = 0;
    char* end = nullptr;
    // The explicit base keeps leading zeros decimal: "010" gives 10, where base 0 would give 8.
    const unsigned long long v = std::strtoull(s, &end, hex ? 16 : 10);
    // Trailing text ("7a") fails on *end, and 4294967296 on the 32-bit limit.
    if (errno != 0 || end == s || *end != '\0' || v > UINT32_MAX) return false;
    *type = static_cast<U32>(v);
    return true;
}

std::string img_type_help(const char* indent) {
    std::string out;
    char line[160];
    for (const ImgTypeName& n : kNames) {
        // Output is cut at 159 characters, newline included, so indent must stay short.
        std::snprintf(line, sizeof line, "%s%-10s %3u  %s\n", indent, n.name, static_cast<unsigned>(n.type), n.layout);
        out += line;
    }
    return out;
}

}  // namespace teskimgnet
