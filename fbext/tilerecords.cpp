/*
 * Packs RGBA pixels into a run of variable-length tile records made of little-endian 16-bit words.
 * packFrameRecords allocates for the worst case, every tile raw, and packTileRecords walks the
 * tiles row by row. packTile appends each record at the end pointer the previous one returned, so
 * skipped tiles leave no gap.
 */
#include "tilerecords.h"

#include "alloc.h"
#include "decoder.h"
#include "framestore.h"

#include <cstdlib>

namespace {

constexpr int kTilePx = 16;
constexpr uint32_t kFlatBit = 0x4000;

// The pixel 0xAABBGGRR (bytes R G B A) to the word rrrrrggg gggbbbbb: the inverse of rgb565To888.
inline uint32_t packPixel(uint32_t p) { return (p & 0xF8u) << 8 | (p >> 5 & 0x7E0u) | (p >> 19 & 0x1Fu); }

inline byte_t *putLe16(byte_t *out, uint32_t word)
{
    out[0] = static_cast<byte_t>(word);
    out[1] = static_cast<byte_t>(word >> 8);
    return out + 2;
}

// One tile's record at out, its top-left pixel at (x0, y0); returns the end of what it wrote.
byte_t *packTile(const uint32_t *pixels, int32_t widthPx, int32_t heightPx, int32_t x0, int32_t y0,
                 uint32_t header, byte_t *out)
{
    uint32_t words[kTilePx * kTilePx];
    bool flat = true;
    for (int y = 0; y < kTilePx; y++) {
        const uint32_t *row = pixels + static_cast<int64_t>(y0 + y) * widthPx + x0;
        for (int x = 0; x < kTilePx; x++) {
            // Tested before row[x] is read, so no pixel outside the frame is touched. The zeros
            // that stand in for outside pixels count towards flatness: a partial tile of one
            // nonzero word becomes a raw record.
            const bool inside = y0 + y < heightPx && x0 + x < widthPx;
            const uint32_t word = inside ? packPixel(row[x]) : 0;
            words[y * kTilePx + x] = word;
            flat = flat && word == words[0];
        }
    }
    // Four bytes: the colour word, then the header with bit 14 set. A tile of 0xF800 at column 3,
    // row 2 has header 0x0103 and comes out as 00 F8 03 41.
    if (flat)
        return putLe16(putLe16(out, words[0]), header | kFlatBit);
    // A raw record is 516 bytes: a zero word, the header with bit 14 clear, then 256 pixel words.
    out = putLe16(putLe16(out, 0), header);
    for (uint32_t word : words)
        out = putLe16(out, word);
    return out;
}

} // namespace

int64_t packTileRecords(const uint32_t *pixels, int32_t widthPx, int32_t heightPx, int32_t tilesW, int32_t tilesH,
                        byte_t *out)
{
    byte_t *end = out;
    for (int32_t ty = 0; ty < tilesH; ty++) {
        for (int32_t tx = 0; tx < tilesW; tx++) {
            const int32_t x0 = tx * kTilePx, y0 = ty * kTilePx;
            // Reads the tile's top-left pixel, so tilesW and tilesH must not count tiles that
            // start outside the frame.
            if (pixels[static_cast<int64_t>(y0) * widthPx + x0] >> 24 == 0)
                continue;
            // Header word: bits 13-7 tile row, bits 6-0 tile column.
            const uint32_t header = static_cast<uint32_t>(tx & 0x7F) | static_cast<uint32_t>(ty & 0x7F) << 7;
            end = packTile(pixels, widthPx, heightPx, x0, y0, header, end);
        }
    }
    return end - out;
}

FrameRecords::~FrameRecords() { free(bytes); }

// Expects records without a buffer, since bytes is overwritten unfreed.
bool packFrameRecords(FrameRecords &records)
{
    records.bytes = static_cast<byte_t *>(
        moduleAlloc(static_cast<size_t>(tilesWidth) * tilesHeight * kRawRecordBytes, false));
    if (!records.bytes)
        return false;
    records.length = frameBuffer ? packTileRecords(frameBuffer, frameWidth, frameHeight, tilesWidth, tilesHeight,
                                                   records.bytes)
                                 : 0;
    return true;
}

int64_t frameRecordsSourceBytes() { return static_cast<int64_t>(frameWidth) * frameHeight * 4; }
