// Little-endian words of the stream and of recordings, read at any byte offset.
#pragma once

#include "vorn-basic.h"

#include <cstdint>

inline uint32_t readLe16(const byte_t *p) { return p[0] | static_cast<uint32_t>(p[1]) << 8; }

inline uint32_t readLe32(const byte_t *p)
{
    return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
