// The decoder's loop at every level, with and without streaming stores, against the portable
// loop: the same frame, changed-tile map, counters and consumed length, byte for byte.
#include "decoder.h"
#include "framestore.h"
#include "tilekernels.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

void appendWord(std::vector<byte_t> &out, uint32_t word)
{
    out.push_back(static_cast<byte_t>(word));
    out.push_back(static_cast<byte_t>(word >> 8));
}

// Flat and raw tiles anywhere in (and a few past) the grid, padding markers, and a raw record
// cut by the end.
std::vector<byte_t> randomStream(std::mt19937 &random, int tilesW, int tilesH, int records)
{
    std::vector<byte_t> out;
    for (int i = 0; i < records; i++) {
        const uint32_t kind = random() % 16;
        if (kind == 0) {
            appendWord(out, 0xFFFF);
            appendWord(out, 0xFFFF);
            continue;
        }
        const uint32_t tx = random() % (tilesW + 1), ty = random() % (tilesH + 1);
        const bool flat = kind < 9;
        appendWord(out, random() & 0xFFFF);
        appendWord(out, (kind == 1 ? kHdrFirstTile : 0) | (flat ? kHdrFlat : 0) | ty << kHdrTyShift | tx);
        if (!flat)
            for (int w = 0; w < 256; w++)
                appendWord(out, random() & 0xFFFF);
    }
    appendWord(out, 0x1234);
    appendWord(out, 0);  // raw, 2 bytes of its pixels follow
    appendWord(out, 0x5678);
    return out;
}

struct Decoded {
    std::vector<uint32_t> frame;
    std::vector<uint8_t> changed;
    int32_t consumed;
    uint32_t padding, bogus;
    int32_t firstTile;
    bool operator==(const Decoded &) const = default;
};

Decoded decodeWith(DecodeUnits *decode, const std::vector<byte_t> &stream, int64_t streamAfterBytes)
{
    clearFrameStore(frameWidth, frameHeight);
    statsPadding = statsBogus = 0;
    HasFirstTile = 0;
    const int32_t consumed = decode(stream.data(), static_cast<int32_t>(stream.size()), 0, false, streamAfterBytes);
    return {std::vector<uint32_t>(frameBuffer, frameBuffer + static_cast<size_t>(frameWidth) * frameHeight),
            std::vector<uint8_t>(changedArray, changedArray + mapEntryCount()),
            consumed,
            statsPadding,
            statsBogus,
            HasFirstTile};
}

// Sizes: the largest frame (every row a whole cache line), partial tile columns and rows, a
// pitch that keeps rows off cache lines, one pixel.
struct FrameCase {
    int32_t allocW, allocH, w, h;
};
const FrameCase kFrames[] = {{1920, 1600, 1920, 1600}, {64, 40, 64, 40}, {100, 37, 100, 37},
                             {100, 100, 90, 90},       {48, 20, 40, 20}, {1, 1, 1, 1}};

TEST(DecodeLoop, EveryLevelStreamedOrNotGivesThePortableResult)
{
    std::mt19937 random(11);
    for (const FrameCase &size : kFrames) {
        ASSERT_EQ(createFrameStore(size.allocW, size.allocH), StoreStatus::ok);
        ASSERT_EQ(clearFrameStore(size.w, size.h), StoreStatus::ok);
        const std::vector<byte_t> stream = randomStream(random, tilesWidth, tilesHeight, 3000);
        const Decoded expected = decodeWith(decodeUnitsPortable, stream, INT64_MAX);
        for (int level = 1; level < levelsOnThisCpu(); level++) {
            const TileKernels &kernels = tileKernelsByLevel[level];
            // Streaming from the first tile, after one tile, part way, never.
            for (int64_t after : {int64_t(-1), int64_t(0), int64_t(200000), INT64_MAX}) {
                ASSERT_TRUE(decodeWith(kernels.decode, stream, after) == expected)
                    << kernels.name << " " << size.w << "x" << size.h << " streaming after " << after;
            }
        }
    }
    createFrameStore(0, 0);
}

TEST(DecodeLoop, TileRowsOfAWholeTileWideFrameAreCacheLines)
{
    for (int32_t w : {16, 1920}) {
        ASSERT_EQ(createFrameStore(w, 16), StoreStatus::ok);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(frameBuffer) % 64, 0u) << w;
    }
    createFrameStore(0, 0);
}

} // namespace
