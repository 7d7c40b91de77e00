#include "readout.h"

#include "alloc.h"
#include "framestore.h"
#include "replicate.h"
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

SourceRect sourceRect(const TileRect &tiles)
{
    const int32_t x0 = tiles.tx * kTileSidePx, y0 = tiles.ty * kTileSidePx;
    SourceRect rect;
    rect.widthPx = tiles.w * kTileSidePx;
    rect.heightPx = tiles.h * kTileSidePx;
    rect.insideCols = frameWidth - x0 < rect.widthPx ? frameWidth - x0 : rect.widthPx;
    rect.insideRows = frameHeight - y0 < rect.heightPx ? frameHeight - y0 : rect.heightPx;
    rect.pitchBytes = frameWidth * 4;
    rect.origin = reinterpret_cast<const byte_t *>(frameBuffer + static_cast<ptrdiff_t>(y0) * frameWidth + x0);
    return rect;
}

// Pixels as the readout delivers them: copied, or replicated to full range by `replicate`.
void readPixels(ReplicateKernel *replicate, byte_t *dest, const byte_t *src, size_t count)
{
    if (replicate)
        replicate(dest, src, count);
    else
        memcpy(dest, src, count * 4);
}

// Row r of the rectangle at full size, zero outside the frame.
void copySourceRow(const SourceRect &rect, int32_t r, byte_t *dest, ReplicateKernel *replicate = nullptr)
{
    const size_t rowBytes = static_cast<size_t>(rect.widthPx) * 4;
    if (r >= rect.insideRows) {
        memset(dest, 0, rowBytes);
        return;
    }
    const size_t insideBytes = static_cast<size_t>(rect.insideCols) * 4;
    readPixels(replicate, dest, rect.origin + static_cast<ptrdiff_t>(r) * rect.pitchBytes, rect.insideCols);
    memset(dest + insideBytes, 0, rowBytes - insideBytes);
}

void copyRect(const SourceRect &rect, byte_t *dest, ptrdiff_t destPitch, ReplicateKernel *replicate)
{
    // Full-width rows inside the frame into rows of the same pitch are one contiguous block: one
    // large copy moves it faster than row-sized ones (the C library streams large copies past the
    // cache).
    const bool inside = rect.insideCols == rect.widthPx && rect.insideRows == rect.heightPx;
    if (inside && rect.widthPx * 4 == rect.pitchBytes && destPitch == rect.pitchBytes) {
        readPixels(replicate, dest, rect.origin, static_cast<size_t>(rect.widthPx) * rect.heightPx);
        return;
    }
    for (int32_t r = 0; r < rect.heightPx; r++)
        copySourceRow(rect, r, dest + r * destPitch, replicate);
}

// Width pass over rows r0 to r0 + rows - 1 into `narrow` (nw pixels a row). Rows below the frame
// are zero in, so zero out; rows cut by its right edge go through a zero-padded copy. Rows are
// independent, so this gives the bytes one pass over a zero-padded rectangle would. A full-range
// shrink replicates the strip's rows into `wide` (rows * widthPx pixels) first, padded there.
void shrinkRectWidth(const ShrinkKernels &kernels, const SourceRect &rect, int32_t r0, int32_t rows, int32_t nw,
                     byte_t *narrow, ReplicateKernel *replicate, byte_t *wide)
{
    const int32_t narrowPitch = nw * 4;
    int32_t inside = rect.insideRows - r0;  // rows of the strip inside the frame
    inside = inside < 0 ? 0 : inside > rows ? rows : inside;
    if (replicate) {
        const int32_t widePitch = rect.widthPx * 4;
        for (int32_t r = 0; r < inside; r++)
            copySourceRow(rect, r0 + r, wide + static_cast<ptrdiff_t>(r) * widePitch, replicate);
        shrinkWidth(kernels, wide, rect.widthPx, inside, widePitch, narrow, nw, narrowPitch);
    } else if (rect.insideCols == rect.widthPx) {
        shrinkWidth(kernels, rect.origin + static_cast<ptrdiff_t>(r0) * rect.pitchBytes, rect.widthPx, inside,
                    rect.pitchBytes, narrow, nw, narrowPitch);
    } else {
        uint32_t padded[kMaxFrameWidthPx];
        for (int32_t r = 0; r < inside; r++) {
            copySourceRow(rect, r0 + r, reinterpret_cast<byte_t *>(padded));
            shrinkWidth(kernels, reinterpret_cast<const byte_t *>(padded), rect.widthPx, 1, rect.widthPx * 4,
                        narrow + static_cast<ptrdiff_t>(r) * narrowPitch, nw, narrowPitch);
        }
    }
    memset(narrow + static_cast<ptrdiff_t>(inside) * narrowPitch, 0, static_cast<size_t>(rows - inside) * narrowPitch);
}

// The shrink at exactly one half (a tile of 8 x 8 pixels), both passes in one: each pair of source
// rows is read once, and straight from the frame, full range or not, without the strips of scratch
// buffer 2 between the passes. Pairs cut by the frame's right or bottom edge go through two
// zero-padded rows; pairs below it are zero.
void halveRect(const ShrinkKernels &kernels, const SourceRect &rect, int32_t nw, int32_t nh, byte_t *dest,
               ptrdiff_t destPitch, ReplicateKernel *replicate)
{
    const int32_t direct = rect.insideCols == rect.widthPx ? rect.insideRows / 2 : 0;
    if (direct > 0)
        (replicate ? kernels.halveBothReplicated : kernels.halveBoth)(rect.origin, rect.pitchBytes, dest, nw, direct,
                                                                      destPitch);
    uint32_t padded[2 * kMaxFrameWidthPx];
    byte_t *const rows = reinterpret_cast<byte_t *>(padded);
    const ptrdiff_t paddedPitch = static_cast<ptrdiff_t>(rect.widthPx) * 4;
    for (int32_t y = direct; y < nh; y++) {
        byte_t *out = dest + y * destPitch;
        if (2 * y >= rect.insideRows) {
            memset(out, 0, static_cast<size_t>(nw) * 4);
            continue;
        }
        copySourceRow(rect, 2 * y, rows, replicate);
        copySourceRow(rect, 2 * y + 1, rows + paddedPitch, replicate);
        kernels.halveBoth(rows, paddedPitch, out, nw, 1, destPitch);
    }
}

// Source rows the shrink takes at a time: the width pass writes them into scratch buffer 2 and the
// height pass reads them back while they are still in cache (at most 16 x 1800 x 4 bytes).
constexpr int32_t kStripRows = kTileSidePx;

ReadoutStatus planTileRect(int32_t tx, int32_t ty, int32_t w, int32_t h, float scale, TileRect &rect)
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
    rect = {tx, ty, w, h, newsize, w * newsize, h * newsize};
    return ReadoutStatus::ok;
}

// The rectangle's nw x nh pixels at dest, rows destPitch bytes apart. The shrink makes sure scratch
// buffer 2 holds scratch2Need bytes, at least one strip, and a full-range shrink one strip of
// source rows more.
ReadoutStatus renderTileRect(const TileRect &tiles, byte_t *dest, ptrdiff_t destPitch, int32_t scratch2Need,
                             Expansion expansion)
{
    const SourceRect rect = sourceRect(tiles);
    ReplicateKernel *replicate =
        expansion == Expansion::replicate ? pick(replicateKernelsByLevel).replicate : nullptr;
    if (tiles.newsize == kTileSidePx) {
        copyRect(rect, dest, destPitch, replicate);
        return ReadoutStatus::ok;
    }
    // Scratch buffer 2 grows as the strips need it even where the halving does without it: native
    // code reads its size and pointer as part of the store.
    const int32_t wideBytes = replicate ? kStripRows * rect.widthPx * 4 : 0;
    if (!ensureScratch(tempBuffer2, tempSize2, scratch2Need + wideBytes))
        return ReadoutStatus::noMemory;
    const ShrinkKernels &kernels = pick(shrinkKernelsByLevel);
    if (2 * tiles.newsize == kTileSidePx) {
        halveRect(kernels, rect, tiles.nw, tiles.nh, dest, destPitch, replicate);
        return ReadoutStatus::ok;
    }
    // Both passes strip by strip; the height pass carries its state from one strip to the next,
    // so the bytes are those of the whole width pass followed by the whole height pass.
    HeightShrink height(kernels, tiles.nw, rect.heightPx, tiles.nh, dest, static_cast<int>(destPitch));
    for (int32_t r = 0; r < rect.heightPx; r += kStripRows) {
        shrinkRectWidth(kernels, rect, r, kStripRows, tiles.nw, tempBuffer2, replicate, tempBuffer2 + scratch2Need);
        height.feed(tempBuffer2, kStripRows, tiles.nw * 4);
    }
    return ReadoutStatus::ok;
}

} // namespace

int64_t tileRectSourceBytes(int32_t tx, int32_t ty, int32_t w, int32_t h)
{
    TileRect tiles;
    if (planTileRect(tx, ty, w, h, 1.0f, tiles) != ReadoutStatus::ok)
        return 0;
    return static_cast<int64_t>(tiles.nw) * tiles.nh * 4;
}

ReadoutStatus planTileString(int32_t tx, int32_t ty, int32_t w, int32_t h, float scale, TileRect &tiles)
{
    const ReadoutStatus status = planTileRect(tx, ty, w, h, scale, tiles);
    if (status != ReadoutStatus::ok)
        return status;
    return ensureScratch(tempBuffer1, tempSize1, tiles.nw * tiles.nh * 4) ? status : ReadoutStatus::noMemory;
}

ReadoutStatus renderTileString(const TileRect &tiles, byte_t *dest, Expansion expansion)
{
    // The intermediate buffer keeps the size of a whole width-shrunk rectangle, as it always has.
    return renderTileRect(tiles, dest, tiles.nw * 4, tiles.nw * tiles.h * 64, expansion);
}

ReadoutStatus readTileRectInto(int32_t tx, int32_t ty, int32_t w, int32_t h, float scale, const Canvas &canvas,
                               int32_t x, int32_t y, TileRect &done)
{
    TileRect tiles;
    const ReadoutStatus status = planTileRect(tx, ty, w, h, scale, tiles);
    if (status != ReadoutStatus::ok)
        return status;
    if (x < 0 || y < 0)
        return ReadoutStatus::placeOutOfRange;
    // 64-bit: the canvas is the application's and may be of any size.
    const int64_t rowPx = canvas.rowPx == kRowsAsWideAsResult ? tiles.nw : canvas.rowPx;
    const int64_t pitchBytes = rowPx * 4;
    const int64_t rows = pitchBytes ? canvas.sizeBytes / pitchBytes : 0;
    if (x + static_cast<int64_t>(tiles.nw) > rowPx || y + static_cast<int64_t>(tiles.nh) > rows)
        return ReadoutStatus::canvasTooSmall;
    byte_t *corner = canvas.bytes + y * pitchBytes + static_cast<int64_t>(x) * 4;
    const ReadoutStatus rendered = renderTileRect(tiles, corner, static_cast<ptrdiff_t>(pitchBytes), tiles.nw * kStripRows * 4,
                                                  canvas.expansion);
    if (rendered == ReadoutStatus::ok && canvas.order == PixelOrder::bgra)
        swapRedBlue(corner, static_cast<ptrdiff_t>(pitchBytes), tiles.nw, tiles.nh);
    if (rendered == ReadoutStatus::ok)
        done = tiles;
    return rendered;
}
