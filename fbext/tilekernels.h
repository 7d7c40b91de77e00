// Pixel kernels of the decoder: they write one tile's pixels into a 32-bit image.
// cols and rows (1 to 16) are the part of the tile inside the frame; pitchPx is the image's row
// pitch in pixels. copyTile reads its RGB565 source as 16 rows of 16 little-endian words
// (32 bytes a row) and uses only the first cols words of each row.
//
// Each level also has the decoder's whole loop (decodeloop.h) built with its kernels inlined.
// The portable kernels are the reference; the vector ones give the same bytes.
#pragma once

#include "simdlevel.h"
#include "vorn-basic.h"

#include <cstddef>
#include <cstdint>

typedef void FillTileKernel(uint32_t *dst, ptrdiff_t pitchPx, int cols, int rows, uint32_t pixel);
typedef void CopyTileKernel(uint32_t *dst, ptrdiff_t pitchPx, int cols, int rows, const byte_t *src565);
FillTileKernel fillTilePortable, fillTileSse2, fillTileAvx2, fillTileAvx512;
CopyTileKernel copyTilePortable, copyTileSse2, copyTileAvx2, copyTileAvx512;

// ProcessVideoData's loop (see decoder.h); once the call has written more than streamAfterBytes
// of pixels, whole tiles whose rows are aligned cache lines are written with non-temporal stores.
typedef int32_t DecodeUnits(const byte_t *data, int32_t datalen, int32_t pos, bool saveLeftover,
                            int64_t streamAfterBytes);
DecodeUnits decodeUnitsPortable, decodeUnitsSse2, decodeUnitsAvx2, decodeUnitsAvx512;

struct TileKernels {
    const char *name;
    FillTileKernel *fillTile;
    CopyTileKernel *copyTile;
    DecodeUnits *decode;
};

// The decoder uses pick(tileKernelsByLevel): the best the processor offers, or what FBEXT_SIMD names.
extern const TileKernels tileKernelsByLevel[kSimdLevels];
