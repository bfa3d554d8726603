// Diagnostic hex dump of a buffer to standard output.
#pragma once

#include "core/types.h"

// Sixteen bytes a line with offset, hex values and printable characters; a partial last group is
// not shown.
void type_buffer(const U8* pcBuffer, U32 u32ByteCount);
