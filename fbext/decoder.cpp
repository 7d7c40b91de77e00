#include "decoder.h"

#include "framestore.h"
#include "littleendian.h"
#include "rgb565.h"
#include "tilekernels.h"

#include <cstring>

byte_t leftoverData[kRawRecordBytes];
int32_t leftoverDataSize;
int32_t leftoverDataNeeded;
uint32_t statsPadding;
uint32_t statsBogus;
int32_t HasFirstTile;
int32_t hackhack;

namespace {

// The part of tile (tx, ty) inside the frame, and its first pixel. The caller has checked the
// tile against the grid, so at least one column and one row lie inside.
struct TileArea {
    uint32_t *origin;
    int cols;
    int rows;
};

TileArea tileArea(int32_t tx, int32_t ty)
{
    const int32_t x0 = tx * kTileSidePx;
    const int32_t y0 = ty * kTileSidePx;
    const int32_t cols = frameWidth - x0 < kTileSidePx ? frameWidth - x0 : kTileSidePx;
    const int32_t rows = frameHeight - y0 < kTileSidePx ? frameHeight - y0 : kTileSidePx;
    return {frameBuffer + static_cast<ptrdiff_t>(y0) * frameWidth + x0, cols, rows};
}

inline void fillTile(const TileKernels &kernels, int32_t tx, int32_t ty, uint32_t color565)
{
    const TileArea area = tileArea(tx, ty);
    kernels.fillTile(area.origin, frameWidth, area.cols, area.rows, rgb565To888(color565));
}

inline void copyTile(const TileKernels &kernels, int32_t tx, int32_t ty, const byte_t *src)
{
    const TileArea area = tileArea(tx, ty);
    kernels.copyTile(area.origin, frameWidth, area.cols, area.rows, src);
}

inline void emptyCarryOver()
{
    leftoverDataSize = 0;
    leftoverDataNeeded = 0;
}

} // namespace

int32_t ProcessVideoData(const byte_t *data, int32_t datalen, int32_t pos, bool saveLeftover)
{
    const TileKernels &kernels = pick(tileKernelsByLevel);
    const int32_t origLen = datalen;
    int32_t remaining = datalen - pos;

    while (remaining >= 4) {
        const uint32_t color = readLe16(data + pos);
        const uint32_t hdr = readLe16(data + pos + 2);
        hackhack = pos;

        if (color == 0xFFFF && hdr == 0xFFFF) {
            statsPadding++;
            int32_t skip = kStreamBlockBytes - pos % kStreamBlockBytes;
            if (skip > remaining)
                skip = remaining;
            pos += skip;
            remaining -= skip;
            continue;
        }

        const bool flat = hdr & 0x4000;
        if (!flat && remaining < kRawRecordBytes) {
            // A raw record cut by the end of the buffer: keep it for the next chunk, or stop at it.
            emptyCarryOver();
            if (!saveLeftover)
                return origLen - remaining;
            memcpy(leftoverData, data + pos, static_cast<size_t>(remaining));
            leftoverDataSize = remaining;
            leftoverDataNeeded = kRawRecordBytes;
            return origLen;
        }
        pos += 4;
        remaining -= 4;

        const int32_t tx = hdr & 0x7F;
        const int32_t ty = (hdr >> 7) & 0x7F;
        if (tx >= tilesWidth || ty >= tilesHeight) {
            statsBogus++;
            if (!flat) {
                pos += 512;
                remaining -= 512;
            }
            continue;
        }
        if (hdr & 0x8000)
            HasFirstTile = 1;
        if (flat) {
            fillTile(kernels, tx, ty, color);
        } else {
            copyTile(kernels, tx, ty, data + pos);
            pos += 512;
            remaining -= 512;
        }
        changedArray[ty * tilesWidth + tx] = 1;
    }

    emptyCarryOver();
    return origLen - remaining;
}
