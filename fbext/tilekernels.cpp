#include "tilekernels.h"

#include "littleendian.h"
#include "rgb565.h"

void fillTilePortable(uint32_t *dst, ptrdiff_t pitchPx, int cols, int rows, uint32_t pixel)
{
    for (int y = 0; y < rows; y++, dst += pitchPx)
        for (int x = 0; x < cols; x++)
            dst[x] = pixel;
}

void copyTilePortable(uint32_t *dst, ptrdiff_t pitchPx, int cols, int rows, const byte_t *src565)
{
    for (int y = 0; y < rows; y++, dst += pitchPx, src565 += 32)
        for (int x = 0; x < cols; x++)
            dst[x] = rgb565To888(readLe16(src565 + 2 * x));
}

const TileKernels tileKernelsByLevel[kSimdLevels] = {
    {"portable", fillTilePortable, copyTilePortable},
    {"sse2", fillTileSse2, copyTileSse2},
    {"avx2", fillTileAvx2, copyTileAvx2},
};
