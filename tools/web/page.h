// The viewer page's files, compiled into the program (generated from tools/web/page by embed.cmake).
#pragma once

#include <cstddef>

struct WebFile {
    const char* path;  // "/index.html"
    const char* type;  // Content-Type
    const unsigned char* data;
    size_t size;
};

extern const WebFile kWebFiles[];
extern const size_t kWebFileCount;
