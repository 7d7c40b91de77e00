// The decoder's loop over the units of a buffer, compiled once per instruction-set level with
// that level's tile kernels inlined: a flat tile is a few stores, so a call through a table per
// tile would cost as much as the tile itself.
//
// Tiles kernels: struct with static fill(dst, pitchPx, rows, pixel) and copy(dst, pitchPx, rows,
// src565) for whole 16-column tiles, and fillStreamed / copyStreamed, the same with non-temporal
// stores of whole cache lines (their caller has checked that each row is one aligned line).
// Partial tiles at the frame's right edge take the portable kernels.
#pragma once

#include "decoder.h"
#include "framestore.h"
#include "littleendian.h"
#include "rgb565.h"
#include "tilekernels.h"

#include <cstring>
#include <emmintrin.h>

// Internal linkage: every level's unit has its own copy, built for its instruction set.
namespace {

constexpr uintptr_t kCacheLineBytes = 64;

// The stream is read once, front to back, while a tile's rows are stored 16 rows apart. Left to
// the hardware, the source of a raw tile was often still in memory when its rows were expanded:
// the samples sat on the loads, and with a stream out of the cache the decode took 1.2x a memcpy
// of the frame at AVX-512, 1.5x at AVX2. Each raw record therefore asks for the lines 4 KiB on
// (2 to 8 KiB did about as well; 1 KiB was late at SSE2 and AVX2), nine lines being a whole
// record wherever it starts, so that the windows of consecutive records leave no gap. Never past
// the buffer's end.
constexpr int32_t kPrefetchAheadBytes = 4096;
constexpr int32_t kPrefetchSpanBytes = 9 * static_cast<int32_t>(kCacheLineBytes);

inline void prefetchAhead(const byte_t *from, int32_t remaining)
{
    if (remaining < kPrefetchAheadBytes + kPrefetchSpanBytes)
        return;
    for (int32_t at = kPrefetchAheadBytes; at < kPrefetchAheadBytes + kPrefetchSpanBytes;
         at += static_cast<int32_t>(kCacheLineBytes))
        _mm_prefetch(reinterpret_cast<const char *>(from + at), _MM_HINT_T0);
}

template <typename Tiles>
int32_t decodeUnits(const byte_t *data, int32_t datalen, int32_t pos, bool saveLeftover, int64_t streamAfterBytes)
{
    const int32_t origLen = datalen;
    int32_t remaining = datalen - pos;
    // The store's shape, held in locals: the map's byte stores may alias any global, which would
    // otherwise be read again for every tile. The decoder changes none of them.
    uint32_t *const frame = frameBuffer;
    uint8_t *const changed = changedArray;
    const int32_t width = frameWidth, height = frameHeight, gridW = tilesWidth, gridH = tilesHeight;
    const ptrdiff_t pitchPx = width;
    const int32_t wholeColumns = width / kTileSidePx;  // tiles 0 .. wholeColumns - 1 are 16 wide
    int32_t unit = hackhack;  // the unit examined last, stored to hackhack on the way out
    // Streaming pays only once this call has written more than the cache holds (the pixels written
    // first would be evicted by the later ones anyway), and only where every tile row is one whole
    // aligned cache line.
    const bool lineRows = (reinterpret_cast<uintptr_t>(frame) | static_cast<uintptr_t>(pitchPx) * 4) %
                              kCacheLineBytes == 0;
    int64_t budget = lineRows ? streamAfterBytes : INT64_MAX;
    bool streamed = false;

    while (remaining >= kFlatRecordBytes) {
        const uint32_t color = readLe16(data + pos);
        const uint32_t hdr = readLe16(data + pos + 2);
        unit = pos;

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
            hackhack = unit;
            if (streamed)
                _mm_sfence();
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
        if (tx >= gridW || ty >= gridH) {
            statsBogus++;
            if (!flat) {
                pos += kRawPixelBytes;
                remaining -= kRawPixelBytes;
            }
            continue;
        }
        if (hdr & kHdrFirstTile)
            HasFirstTile = 1;

        const int32_t y0 = ty * kTileSidePx;
        const int rows = height - y0 < kTileSidePx ? height - y0 : kTileSidePx;
        uint32_t *origin = frame + y0 * pitchPx + tx * kTileSidePx;
        const bool whole = tx < wholeColumns;
        const bool stream = whole && budget < 0;
        budget -= rows * kTileSidePx * 4;
        if (flat) {
            const uint32_t pixel = rgb565To888(color);
            if (stream)
                Tiles::fillStreamed(origin, pitchPx, rows, pixel);
            else if (whole)
                Tiles::fill(origin, pitchPx, rows, pixel);
            else
                fillTilePortable(origin, pitchPx, width - tx * kTileSidePx, rows, pixel);
        } else {
            const byte_t *src = data + pos;
            prefetchAhead(src, remaining);
            if (stream)
                Tiles::copyStreamed(origin, pitchPx, rows, src);
            else if (whole)
                Tiles::copy(origin, pitchPx, rows, src);
            else
                copyTilePortable(origin, pitchPx, width - tx * kTileSidePx, rows, src);
            pos += kRawPixelBytes;
            remaining -= kRawPixelBytes;
        }
        streamed |= stream;
        changed[ty * gridW + tx] = 1;
    }
    hackhack = unit;

    // Non-temporal stores are weakly ordered: fenced before the frame is read by anyone else.
    if (streamed)
        _mm_sfence();
    resetCarryOver();
    return origLen - remaining;
}

// A level's entry points, from its Tiles: whole tiles through them, partial ones through the
// portable kernels.
template <typename Tiles> void fillTileWith(uint32_t *dst, ptrdiff_t pitchPx, int cols, int rows, uint32_t pixel)
{
    if (cols != kTileSidePx)
        fillTilePortable(dst, pitchPx, cols, rows, pixel);
    else
        Tiles::fill(dst, pitchPx, rows, pixel);
}

template <typename Tiles> void copyTileWith(uint32_t *dst, ptrdiff_t pitchPx, int cols, int rows, const byte_t *src565)
{
    if (cols != kTileSidePx)
        copyTilePortable(dst, pitchPx, cols, rows, src565);
    else
        Tiles::copy(dst, pitchPx, rows, src565);
}

} // namespace
