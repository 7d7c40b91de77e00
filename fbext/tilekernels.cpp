#include "tilekernels.h"

#include "decodeloop.h"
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

namespace {

// The reference has no streaming stores: its streamed kernels are its plain ones.
struct PortableTiles {
    static void fill(uint32_t *dst, ptrdiff_t pitchPx, int rows, uint32_t pixel)
    {
        fillTilePortable(dst, pitchPx, kTileSidePx, rows, pixel);
    }
    static void copy(uint32_t *dst, ptrdiff_t pitchPx, int rows, const byte_t *src565)
    {
        copyTilePortable(dst, pitchPx, kTileSidePx, rows, src565);
    }
    static void fillStreamed(uint32_t *dst, ptrdiff_t pitchPx, int rows, uint32_t pixel) { fill(dst, pitchPx, rows, pixel); }
    static void copyStreamed(uint32_t *dst, ptrdiff_t pitchPx, int rows, const byte_t *src565)
    {
        copy(dst, pitchPx, rows, src565);
    }
};

} // namespace

int32_t decodeUnitsPortable(const byte_t *data, int32_t datalen, int32_t pos, bool saveLeftover,
                            int64_t streamAfterBytes)
{
    return decodeUnits<PortableTiles>(data, datalen, pos, saveLeftover, streamAfterBytes);
}

constexpr TileKernels tileKernelsByLevel[kSimdLevels] = {
    {"portable", fillTilePortable, copyTilePortable, decodeUnitsPortable},
    {"sse2", fillTileSse2, copyTileSse2, decodeUnitsSse2},
    {"avx2", fillTileAvx2, copyTileAvx2, decodeUnitsAvx2},
#ifdef FBEXT_AVX512
    {"avx512", fillTileAvx512, copyTileAvx512, decodeUnitsAvx512},
#else
    {"avx2", fillTileAvx2, copyTileAvx2, decodeUnitsAvx2},
#endif
};
static_assert(hasEveryLevel(tileKernelsByLevel), "a row for every level");
