// RGB565 to the framebuffer's 32-bit pixel.
//   source word:  RRRRRGGG GGGBBBBB   (bits 15-11 red, 10-5 green, 4-0 blue)
//   pixel bytes:  R = rrrrr000, G = gggggg00, B = bbbbb000, A = 255
// Each channel moves to the top of its byte; low bits stay zero (no replication), so the
// brightest white is 248, 252, 248.
#pragma once

#include "vorn-basic.h"

#include <cstdint>

inline uint32_t rgb565To888(uint32_t rgb)
{
    const uint32_t r = (rgb >> 8) & 0xF8;
    const uint32_t g = (rgb >> 3) & 0xFC;
    const uint32_t b = (rgb << 3) & 0xF8;
    return 0xFF000000u | b << 16 | g << 8 | r;
}
