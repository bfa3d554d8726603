/*
 * Prints each full group of 16 bytes as one line, sending the hex straight out and collecting the
 * text column in a local array.
 */
#include "hexdump.h"

#include <cstdio>

void type_buffer(const U8* pcBuffer, U32 u32ByteCount) {
    constexpr U32 kPerLine = 16;
    // 40 bytes give 2 lines and drop 8; fewer than 16 print just the final newline.
    const U32 lines = u32ByteCount / kPerLine;
    for (U32 k = 0; k < lines; ++k) {
        const U8* line = pcBuffer + static_cast<size_t>(k) * kPerLine;
        printf("\n%07x:", static_cast<unsigned>(k * kPerLine));  // below 2^32: k < 2^28
        for (U32 i = 0; i < kPerLine; ++i) printf(" %02x", static_cast<unsigned>(line[i]));
        char text[kPerLine + 1];
        for (U32 i = 0; i < kPerLine; ++i) {
            text[i] = (line[i] >= 0x20 && line[i] <= 0x7E) ? static_cast<char>(line[i]) : '.';
        }
        text[kPerLine] = '\0';
        printf("   %s", text);
    }
    printf("\n");
}
