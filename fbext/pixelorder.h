// The byte order of 32-bit pixels written into an application's canvas.
#pragma once

#include "vorn-basic.h"

#include <cstddef>
#include <cstdint>

// RGBA is the frame's own order; BGRA is that of the usual 32-bit window surfaces (red in the
// third byte), so a viewer can paint straight into its window's pixels.
enum class PixelOrder : uint8_t { rgba, bgra };

// Swaps the first and third byte of every pixel of widthPx x heightPx pixels, rows pitchBytes apart.
void swapRedBlue(byte_t *rows, ptrdiff_t pitchBytes, int32_t widthPx, int32_t heightPx);
