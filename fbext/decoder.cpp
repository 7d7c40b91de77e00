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

} // namespace

void resetCarryOver()
{
    leftoverDataSize = 0;
    leftoverDataNeeded = 0;
}

int32_t completePendingRecord(const byte_t *data, int32_t available)
{
    int32_t bytesneeded = leftoverDataNeeded - leftoverDataSize;
    if (available < bytesneeded)
        bytesneeded = available;
    memcpy(leftoverData + leftoverDataSize, data, static_cast<size_t>(bytesneeded));
    leftoverDataSize += bytesneeded;
    if (leftoverDataSize == leftoverDataNeeded) {
        ProcessVideoData(leftoverData, leftoverDataSize, 0, false);
        resetCarryOver();  // already so on every path of the decoder; said here because callers rely on it
    }
    return bytesneeded;
}

int32_t ProcessVideoData(const byte_t *data, int32_t datalen, int32_t pos, bool saveLeftover)
{
    const TileKernels &kernels = pick(tileKernelsByLevel);
    const int32_t origLen = datalen;
    int32_t remaining = datalen - pos;

    while (remaining >= kFlatRecordBytes) {
        const uint32_t color = readLe16(data + pos);
        const uint32_t hdr = readLe16(data + pos + 2);
        hackhack = pos;

        if (color == kPaddingWord && hdr == kPaddingWord) {
            statsPadding++;
            int32_t skip = kStreamBlockBytes - pos % kStreamBlockBytes;
            if (skip > remaining)
                skip = remaining;
            pos += skip;
            remaining -= skip;
            continue;
        }

        const bool flat = hdr & kHdrFlat;
        if (!flat && remaining < kRawRecordBytes) {
            // A raw record cut by the end of the buffer: keep it for the next chunk, or stop at it.
            resetCarryOver();
            if (!saveLeftover)
                return origLen - remaining;
            memcpy(leftoverData, data + pos, static_cast<size_t>(remaining));
            leftoverDataSize = remaining;
            leftoverDataNeeded = kRawRecordBytes;
            return origLen;
        }
        pos += kFlatRecordBytes;
        remaining -= kFlatRecordBytes;

        const int32_t tx = hdr & kHdrTileMask;
        const int32_t ty = (hdr >> kHdrTyShift) & kHdrTileMask;
        if (tx >= tilesWidth || ty >= tilesHeight) {
            statsBogus++;
            if (!flat) {
                pos += kRawPixelBytes;
                remaining -= kRawPixelBytes;
            }
            continue;
        }
        if (hdr & kHdrFirstTile)
            HasFirstTile = 1;
        if (flat) {
            fillTile(kernels, tx, ty, color);
        } else {
            copyTile(kernels, tx, ty, data + pos);
            pos += kRawPixelBytes;
            remaining -= kRawPixelBytes;
        }
        changedArray[ty * tilesWidth + tx] = 1;
    }

    resetCarryOver();
    return origLen - remaining;
}
