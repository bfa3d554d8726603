// Names for the image types the tools and bindings use, beside their numbers. The server knows types
// only by number; the names say how a type is laid out (planes, bits per sample) and, for the three-
// plane type 2, the order in which the tools put colours into its planes: red, green, blue.
#pragma once

#include <span>
#include <string>

#include "core/types.h"

namespace teskimgnet {

struct ImgTypeName {
    const char* name;
    U32 type;
    const char* layout;  // a few words for --help and error messages
};

// Every named type, in order of their numbers.
std::span<const ImgTypeName> img_type_names();

// The name of a type, or null for a type without one (a listed type may have no name of its own when
// it is laid out like a named one).
const char* img_type_name(U32 type);

// Reads a type given by name (case-insensitive), in decimal, or in hexadecimal with 0x. Does not check
// that the type is listed (check_image_type does). False for anything else.
bool img_type_parse(const std::string& text, U32* type);

// The table of named types for a --help text, one "  NAME  NUMBER  LAYOUT" line each, every line
// begun with indent.
std::string img_type_help(const char* indent);

}  // namespace teskimgnet
