#include "tilekernels.h"

#include "littleendian.h"
#include "rgb565.h"
#include "simdlevel.h"

static void fillTilePortable(uint32_t *dst, ptrdiff_t pitchPx, int cols, int rows, uint32_t pixel)
{
    for (int y = 0; y < rows; y++, dst += pitchPx)
        for (int x = 0; x < cols; x++)
            dst[x] = pixel;
}

static void copyTilePortable(uint32_t *dst, ptrdiff_t pitchPx, int cols, int rows, const byte_t *src565)
{
    for (int y = 0; y < rows; y++, dst += pitchPx, src565 += 32)
        for (int x = 0; x < cols; x++)
            dst[x] = rgb565To888(readLe16(src565 + 2 * x));
}

const TileKernels portableTileKernels = {"portable", fillTilePortable, copyTilePortable};

const TileKernels &activeTileKernels()
{
    switch (simdLevel()) {
    case SimdLevel::avx2:
        return avx2TileKernels;
    case SimdLevel::sse2:
        return sse2TileKernels;
    default:
        return portableTileKernels;
    }
}
