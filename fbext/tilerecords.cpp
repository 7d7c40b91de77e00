#include "tilerecords.h"

#include "alloc.h"
#include "framestore.h"

#include <cstdlib>

namespace {

constexpr int kTilePx = 16;
constexpr uint32_t kFlatBit = 0x4000;

// Pixel bytes R G B A to the word rrrrrggg gggbbbbb: the inverse of rgb565To888.
inline uint32_t packPixel(const byte_t *p) { return (p[0] & 0xF8u) << 8 | (p[1] & 0xFCu) << 3 | p[2] >> 3; }

inline byte_t *putLe16(byte_t *out, uint32_t word)
{
    out[0] = static_cast<byte_t>(word);
    out[1] = static_cast<byte_t>(word >> 8);
    return out + 2;
}

// One tile's record at out; returns the end of what it wrote.
byte_t *packTile(const byte_t *tile, int64_t pitchBytes, uint32_t header, byte_t *out)
{
    uint32_t words[kTilePx * kTilePx];
    bool flat = true;
    for (int y = 0; y < kTilePx; y++) {
        const byte_t *row = tile + y * pitchBytes;
        for (int x = 0; x < kTilePx; x++) {
            words[y * kTilePx + x] = packPixel(row + 4 * x);
            flat = flat && words[y * kTilePx + x] == words[0];
        }
    }
    if (flat)
        return putLe16(putLe16(out, words[0]), header | kFlatBit);
    out = putLe16(putLe16(out, 0), header);
    for (uint32_t word : words)
        out = putLe16(out, word);
    return out;
}

} // namespace

int64_t packTileRecords(const byte_t *rgba, int32_t tilesW, int32_t tilesH, byte_t *out)
{
    const int64_t pitchBytes = static_cast<int64_t>(tilesW) * kTilePx * 4;
    byte_t *end = out;
    for (int32_t ty = 0; ty < tilesH; ty++) {
        for (int32_t tx = 0; tx < tilesW; tx++) {
            const byte_t *tile = rgba + ty * kTilePx * pitchBytes + tx * kTilePx * 4;
            if (tile[3] == 0)
                continue;
            // Header word: bits 13-7 tile row, bits 6-0 tile column.
            const uint32_t header = static_cast<uint32_t>(tx & 0x7F) | static_cast<uint32_t>(ty & 0x7F) << 7;
            end = packTile(tile, pitchBytes, header, end);
        }
    }
    return end - out;
}

FrameRecords::~FrameRecords() { free(bytes); }

ReadoutStatus packFrameRecords(FrameRecords &records)
{
    TileImage image;
    const ReadoutStatus status = readTileRect(0, 0, tilesWidth, tilesHeight, 1.0f, image);
    if (status != ReadoutStatus::ok)
        return status;
    records.bytes = static_cast<byte_t *>(
        moduleAlloc(static_cast<size_t>(tilesWidth) * tilesHeight * kRawRecordBytes, false));
    if (!records.bytes)
        return ReadoutStatus::noMemory;
    records.length = packTileRecords(image.bytes, tilesWidth, tilesHeight, records.bytes);
    return ReadoutStatus::ok;
}
