#include "readout.h"

#include "alloc.h"
#include "framestore.h"
#include "resize.h"

#include <cstdlib>
#include <cstring>

namespace {

// Grows a scratch buffer to `need` bytes, or re-allocates one that an earlier failure left absent
// at its recorded size.
bool ensureScratch(byte_t *&buffer, int32_t &size, int32_t need)
{
    if (need > size) {
        size = need;
        free(buffer);
        buffer = static_cast<byte_t *>(moduleAlloc(static_cast<size_t>(size), false));
    } else if (!buffer) {
        buffer = static_cast<byte_t *>(moduleAlloc(static_cast<size_t>(size), false));
    }
    return buffer != nullptr;
}

// The rectangle in pixels, and how much of it lies inside the frame.
struct SourceRect {
    const byte_t *origin;  // pixel (tx * 16, ty * 16)
    int32_t widthPx;       // w * 16
    int32_t heightPx;      // h * 16
    int32_t insideCols;    // columns inside the frame, from the left
    int32_t insideRows;    // rows inside the frame, from the top
    int32_t pitchBytes;
};

SourceRect sourceRect(int32_t tx, int32_t ty, int32_t w, int32_t h)
{
    const int32_t x0 = tx * kTileSidePx, y0 = ty * kTileSidePx;
    SourceRect rect;
    rect.widthPx = w * kTileSidePx;
    rect.heightPx = h * kTileSidePx;
    rect.insideCols = frameWidth - x0 < rect.widthPx ? frameWidth - x0 : rect.widthPx;
    rect.insideRows = frameHeight - y0 < rect.heightPx ? frameHeight - y0 : rect.heightPx;
    rect.pitchBytes = frameWidth * 4;
    rect.origin = reinterpret_cast<const byte_t *>(frameBuffer + static_cast<ptrdiff_t>(y0) * frameWidth + x0);
    return rect;
}

// Row r of the rectangle at full size, zero outside the frame.
void copySourceRow(const SourceRect &rect, int32_t r, byte_t *dest)
{
    const size_t rowBytes = static_cast<size_t>(rect.widthPx) * 4;
    if (r >= rect.insideRows) {
        memset(dest, 0, rowBytes);
        return;
    }
    const size_t insideBytes = static_cast<size_t>(rect.insideCols) * 4;
    memcpy(dest, rect.origin + static_cast<ptrdiff_t>(r) * rect.pitchBytes, insideBytes);
    memset(dest + insideBytes, 0, rowBytes - insideBytes);
}

void copyRect(const SourceRect &rect, byte_t *dest)
{
    // Full-width rows inside the frame are one contiguous block: one large copy moves it faster
    // than row-sized ones (the C library streams large copies past the cache).
    if (rect.insideCols == rect.widthPx && rect.widthPx * 4 == rect.pitchBytes && rect.insideRows == rect.heightPx) {
        memcpy(dest, rect.origin, static_cast<size_t>(rect.pitchBytes) * rect.heightPx);
        return;
    }
    for (int32_t r = 0; r < rect.heightPx; r++)
        copySourceRow(rect, r, dest + static_cast<ptrdiff_t>(r) * rect.widthPx * 4);
}

// Width pass into `narrow` (nw pixels a row). Rows below the frame are zero in, so zero out;
// rows cut by its right edge go through a zero-padded copy. Rows are independent, so this gives
// the bytes one pass over a zero-padded rectangle would.
void shrinkRectWidth(const SourceRect &rect, int32_t nw, byte_t *narrow)
{
    const int32_t narrowPitch = nw * 4;
    if (rect.insideCols == rect.widthPx) {
        imageShrinkX(rect.origin, rect.widthPx, rect.insideRows, rect.pitchBytes, narrow, nw, narrowPitch);
    } else {
        uint32_t padded[kMaxFrameWidthPx];
        for (int32_t r = 0; r < rect.insideRows; r++) {
            copySourceRow(rect, r, reinterpret_cast<byte_t *>(padded));
            imageShrinkX(reinterpret_cast<const byte_t *>(padded), rect.widthPx, 1, rect.widthPx * 4,
                         narrow + static_cast<ptrdiff_t>(r) * narrowPitch, nw, narrowPitch);
        }
    }
    const int32_t belowRows = rect.heightPx - rect.insideRows;
    memset(narrow + static_cast<ptrdiff_t>(rect.insideRows) * narrowPitch, 0,
           static_cast<size_t>(belowRows) * narrowPitch);
}

} // namespace

ReadoutStatus readTileRect(int32_t tx, int32_t ty, int32_t w, int32_t h, float scale, TileImage &image)
{
    if (tx < 0 || tx >= tilesWidth || ty < 0 || ty >= tilesHeight)
        return ReadoutStatus::topLeftOutOfRange;
    if (w > tilesWidth || w < 1)
        return ReadoutStatus::widthOutOfRange;
    if (h < 1 || h > tilesHeight)
        return ReadoutStatus::heightOutOfRange;
    if (tx + w >= tilesWidth)
        w = tilesWidth - tx;
    if (ty + h >= tilesHeight)
        h = tilesHeight - ty;
    if (scale > 1.0f)
        scale = 1.0f;
    // A tile must keep at least one pixel: below 1/16 (and for NaN) the shrink would be asked for
    // an empty destination.
    const float sidePx = scale * 16.0f;
    if (!(sidePx >= 1.0f))
        return ReadoutStatus::scaleOutOfRange;
    const int32_t newsize = static_cast<int32_t>(sidePx);
    const int32_t nw = w * newsize, nh = h * newsize;

    if (!ensureScratch(tempBuffer1, tempSize1, nw * nh * 4))
        return ReadoutStatus::noMemory;
    const SourceRect rect = sourceRect(tx, ty, w, h);
    if (newsize == kTileSidePx) {
        copyRect(rect, tempBuffer1);
    } else {
        if (!ensureScratch(tempBuffer2, tempSize2, nw * h * 64))
            return ReadoutStatus::noMemory;
        shrinkRectWidth(rect, nw, tempBuffer2);
        imageShrinkY(tempBuffer2, nw, rect.heightPx, nw * 4, tempBuffer1, nh, nw * 4);
    }
    image = {tempBuffer1, nw, nh};
    return ReadoutStatus::ok;
}
