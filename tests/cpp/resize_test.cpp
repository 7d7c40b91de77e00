// The shrink passes: the defined arithmetic on known values, and the vector passes against the
// portable reference byte for byte.
#include "guarded_buffer.h"
#include "replicate.h"
#include "resize.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

// Each level's kernels behind the dispatchers, which every caller goes through.
struct Implementation {
    const ShrinkKernels &kernels;
    const char *name = kernels.name;

    void x(const byte_t *src, int srcwidth, int srcheight, int srcpitch, byte_t *dest, int destwidth,
           int destpitch) const
    {
        shrinkWidth(kernels, src, srcwidth, srcheight, srcpitch, dest, destwidth, destpitch);
    }
    void y(const byte_t *src, int srcwidth, int srcheight, int srcpitch, byte_t *dest, int destheight,
           int destpitch) const
    {
        shrinkHeight(kernels, src, srcwidth, srcheight, srcpitch, dest, destheight, destpitch);
    }
};

std::vector<Implementation> implementations()
{
    std::vector<Implementation> list;
    for (int level = 0; level < levelsOnThisCpu(); level++)
        list.push_back({shrinkKernelsByLevel[level]});
    return list;
}

const std::vector<byte_t> kWorkedRow = {10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255, 100, 110, 120, 255};
const std::vector<byte_t> kWorkedResult = {17, 27, 36, 254, 54, 64, 74, 254, 91, 101, 111, 254};

TEST(Shrink, WorkedExampleAlongARowAndDownAColumn)
{
    for (const Implementation &impl : implementations()) {
        std::vector<byte_t> out(12, 0);
        impl.x(kWorkedRow.data(), 4, 1, 16, out.data(), 3, 12);
        EXPECT_EQ(out, kWorkedResult) << impl.name << " width pass";
        std::fill(out.begin(), out.end(), 0);
        impl.y(kWorkedRow.data(), 1, 4, 4, out.data(), 3, 4);
        EXPECT_EQ(out, kWorkedResult) << impl.name << " height pass";
    }
}

TEST(Shrink, WholePixelRatiosGiveTruncatedMeans)
{
    std::vector<byte_t> row(16 * 4);
    for (size_t i = 0; i < row.size(); i++)
        row[i] = static_cast<byte_t>(i * 37 % 256);
    for (const Implementation &impl : implementations()) {
        for (int dest : {8, 4, 2, 1}) {
            const int ratio = 16 / dest;
            std::vector<byte_t> out(static_cast<size_t>(dest) * 4);
            impl.x(row.data(), 16, 1, 64, out.data(), dest, dest * 4);
            for (int k = 0; k < dest; k++) {
                for (int c = 0; c < 4; c++) {
                    int sum = 0;
                    for (int i = 0; i < ratio; i++)
                        sum += row[static_cast<size_t>((k * ratio + i) * 4 + c)];
                    EXPECT_EQ(out[static_cast<size_t>(k * 4 + c)], sum / ratio) << impl.name << " to " << dest;
                }
            }
        }
    }
}

TEST(Shrink, DestinationsAtOrAboveTheSourceSizeCopy)
{
    for (const Implementation &impl : implementations()) {
        std::vector<byte_t> out(16, 0);
        impl.x(kWorkedRow.data(), 4, 1, 16, out.data(), 9, 16);
        EXPECT_EQ(out, kWorkedRow) << impl.name;
        std::fill(out.begin(), out.end(), 0);
        impl.y(kWorkedRow.data(), 1, 4, 4, out.data(), 4, 4);
        EXPECT_EQ(out, kWorkedRow) << impl.name;
    }
}

struct PassCase {
    int srcwidth, srcheight, dest;
    int srcPadBytes, destPadBytes;  // pitch beyond the row
    int srcOffset;                  // bytes from an aligned start: odd addresses included
};

// The height pass fed as a fused shrink feeds it: batches of source rows of random sizes, odd ones
// included, each from its own buffer (so that no batch can reach into the next).
void feedInBatches(const ShrinkKernels &kernels, const byte_t *src, const PassCase &c, int srcpitch, byte_t *dest,
                   int destpitch, std::mt19937 &random)
{
    HeightShrink height(kernels, c.srcwidth, c.srcheight, c.dest, dest, destpitch);
    for (int y = 0; y < c.srcheight;) {
        const int rows = std::min(c.srcheight - y, 1 + static_cast<int>(random() % 20));
        GuardedBuffer batch(static_cast<size_t>(srcpitch) * (rows - 1) + c.srcwidth * 4);
        memcpy(batch.data(), src + static_cast<ptrdiff_t>(y) * srcpitch, batch.size());
        height.feed(batch.data(), rows, srcpitch);
        y += rows;
    }
}

// Runs one pass of every implementation on the same random source and compares the whole
// destination, the gaps between rows included. Both buffers end at an unmapped page. The height
// pass also runs fed in batches.
void comparePass(bool widthPass, const PassCase &c, std::mt19937 &random)
{
    const int destwidth = widthPass ? c.dest : c.srcwidth;
    const int destheight = widthPass ? c.srcheight : c.dest;
    const int srcpitch = c.srcwidth * 4 + c.srcPadBytes;
    const int destpitch = destwidth * 4 + c.destPadBytes;
    const size_t srcBytes = static_cast<size_t>(srcpitch) * (c.srcheight - 1) + c.srcwidth * 4 + c.srcOffset;
    const size_t destBytes = static_cast<size_t>(destpitch) * (destheight - 1) + destwidth * 4;
    GuardedBuffer src(srcBytes);
    for (size_t i = 0; i < srcBytes; i++)
        src.data()[i] = static_cast<byte_t>(random());
    std::vector<byte_t> expected;
    for (const Implementation &impl : implementations()) {
        GuardedBuffer dest(destBytes);
        memset(dest.data(), 0xA5, destBytes);
        if (widthPass)
            impl.x(src.data() + c.srcOffset, c.srcwidth, c.srcheight, srcpitch, dest.data(), c.dest, destpitch);
        else
            impl.y(src.data() + c.srcOffset, c.srcwidth, c.srcheight, srcpitch, dest.data(), c.dest, destpitch);
        std::vector<byte_t> got(dest.data(), dest.data() + destBytes);
        if (expected.empty())
            expected = got;
        else
            ASSERT_EQ(got, expected) << impl.name << (widthPass ? " width" : " height") << " pass, src "
                                     << c.srcwidth << "x" << c.srcheight << " to " << c.dest;
        if (widthPass || c.srcwidth > kLineStorePx)
            continue;
        memset(dest.data(), 0xA5, destBytes);
        feedInBatches(impl.kernels, src.data() + c.srcOffset, c, srcpitch, dest.data(), destpitch, random);
        ASSERT_EQ(std::vector<byte_t>(dest.data(), dest.data() + destBytes), expected)
            << impl.name << " height pass in batches, src " << c.srcwidth << "x" << c.srcheight << " to " << c.dest;
    }
}

TEST(Shrink, VectorPassesMatchPortableOnEveryTileShrink)
{
    std::mt19937 random(11);
    for (int newsize = 1; newsize <= 15; newsize++) {
        for (int tilesWide : {1, 2, 7, 120}) {
            for (int tilesHigh : {1, 3}) {
                const PassCase width = {16 * tilesWide, 16 * tilesHigh, newsize * tilesWide, 12, 8, 1};
                comparePass(true, width, random);
                const PassCase height = {newsize * tilesWide, 16 * tilesHigh, newsize * tilesHigh, 4, 0, 3};
                comparePass(false, height, random);
            }
        }
    }
}

TEST(Shrink, VectorPassesMatchPortableOnRandomSizes)
{
    std::mt19937 random(12);
    for (int round = 0; round < 300; round++) {
        const int src = 2 + static_cast<int>(random() % (round % 10 == 0 ? 2047 : 80));
        const int minDest = (src + 256) / 257;
        const int dest = minDest + static_cast<int>(random() % static_cast<unsigned>(src - minDest));
        const int other = 1 + static_cast<int>(random() % 9);
        const int pad = static_cast<int>(random() % 3) * 4;
        const int offset = static_cast<int>(random() % 4);
        comparePass(true, {src, other, dest, pad, pad, offset}, random);
        comparePass(false, {other * 3, src, dest, pad, 0, offset}, random);
    }
}

// Two to one takes the halving kernels, whose ends of rows are their own code: every remainder of
// every register width, at every byte offset of the source.
TEST(Shrink, HalvingMatchesPortableAtEveryWidth)
{
    std::mt19937 random(13);
    for (int dest = 1; dest <= 70; dest++) {
        const int offset = dest % 4;
        comparePass(true, {2 * dest, 3, dest, 4 * (dest % 3), 4, offset}, random);
        comparePass(false, {dest, 6, 3, 4 * (dest % 3), 0, offset}, random);
    }
}

// Both axes halved in one pass give the portable width pass followed by the portable height pass,
// on the source as it stands or replicated to full range first: every remainder of every register
// width, at odd source addresses, row gaps in both images left alone, the last source and
// destination bytes right before an unmapped page.
TEST(Shrink, HalvingBothAxesAtOnceGivesTheTwoPasses)
{
    std::mt19937 random(14);
    const ShrinkKernels &portable = shrinkKernelsByLevel[0];
    for (int destwidth = 1; destwidth <= 70; destwidth++) {
        for (int destheight : {1, 2, 5}) {
            const int offset = destwidth % 4, srcPad = 4 * (destwidth % 3), destPad = 8 * (destheight % 2);
            const int srcwidth = 2 * destwidth, srcheight = 2 * destheight;
            const int srcpitch = srcwidth * 4 + srcPad, destpitch = destwidth * 4 + destPad;
            const size_t srcBytes = static_cast<size_t>(srcpitch) * (srcheight - 1) + srcwidth * 4;
            const size_t destBytes = static_cast<size_t>(destpitch) * (destheight - 1) + destwidth * 4;
            GuardedBuffer src(srcBytes + offset);
            for (size_t i = 0; i < src.size(); i++)
                src.data()[i] = static_cast<byte_t>(random());
            byte_t *const source = src.data() + offset;
            for (const bool replicated : {false, true}) {
                std::vector<byte_t> read(source, source + srcBytes);
                if (replicated)
                    for (int y = 0; y < srcheight; y++)
                        replicatePortable(&read[static_cast<size_t>(y) * srcpitch], &read[static_cast<size_t>(y) * srcpitch],
                                          srcwidth);
                std::vector<byte_t> narrow(static_cast<size_t>(destwidth) * srcheight * 4);
                std::vector<byte_t> expected(destBytes, 0xA5);
                shrinkWidth(portable, read.data(), srcwidth, srcheight, srcpitch, narrow.data(), destwidth, destwidth * 4);
                shrinkHeight(portable, narrow.data(), destwidth, srcheight, destwidth * 4, expected.data(), destheight,
                             destpitch);
                for (int level = 0; level < levelsOnThisCpu(); level++) {
                    const ShrinkKernels &kernels = shrinkKernelsByLevel[level];
                    GuardedBuffer dest(destBytes);
                    memset(dest.data(), 0xA5, destBytes);
                    (replicated ? kernels.halveBothReplicated : kernels.halveBoth)(source, srcpitch, dest.data(),
                                                                                   destwidth, destheight, destpitch);
                    ASSERT_EQ(std::vector<byte_t>(dest.data(), dest.data() + destBytes), expected)
                        << kernels.name << (replicated ? " replicated " : " ") << destwidth << "x" << destheight;
                }
            }
        }
    }
}

TEST(Shrink, HeightPassCoversTheWholeLineStoreAndBeyond)
{
    std::mt19937 random(13);
    for (int width : {2047, 2048, 2049, 3000})
        comparePass(false, {width, 16, 5, 0, 4, 1}, random);
}

} // namespace
