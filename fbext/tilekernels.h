// Pixel kernels of the decoder: they write one tile's pixels into a 32-bit image.
// cols and rows (1 to 16) are the part of the tile inside the frame; pitchPx is the image's row
// pitch in pixels. copyTile reads its RGB565 source as 16 rows of 16 little-endian words
// (32 bytes a row) and uses only the first cols words of each row.
//
// The portable kernels are the reference; the SSE2 and AVX2 ones give the same bytes.
#pragma once

#include "vorn-basic.h"

#include <cstddef>
#include <cstdint>

struct TileKernels {
    const char *name;
    void (*fillTile)(uint32_t *dst, ptrdiff_t pitchPx, int cols, int rows, uint32_t pixel);
    void (*copyTile)(uint32_t *dst, ptrdiff_t pitchPx, int cols, int rows, const byte_t *src565);
};

extern const TileKernels portableTileKernels;
extern const TileKernels sse2TileKernels;
extern const TileKernels avx2TileKernels;

// The kernels the decoder uses: the best the processor offers, or the ones FBEXT_SIMD names.
const TileKernels &activeTileKernels();
