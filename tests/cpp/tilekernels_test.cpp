// The vector tile kernels against the portable reference, byte for byte.
#include "rgb565.h"
#include "tilekernels.h"

#include <gtest/gtest.h>
#include <random>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

TEST(Rgb565, ChannelsMoveToTheTopOfTheirBytes)
{
    // Each channel keeps its bits at the top of its byte and the low bits stay zero: five set bits
    // give 0xF8 and six give 0xFC. Red lands in the lowest byte, and alpha is 0xFF in each case
    // here.
    EXPECT_EQ(rgb565To888(0xFFFF), 0xFFF8FCF8u);
    EXPECT_EQ(rgb565To888(0xF800), 0xFF0000F8u);
    EXPECT_EQ(rgb565To888(0x07E0), 0xFF00FC00u);
    EXPECT_EQ(rgb565To888(0x001F), 0xFFF80000u);
    EXPECT_EQ(rgb565To888(0x0000), 0xFF000000u);
}

// A source of 512 bytes placed so that it ends exactly at an unreadable page, at an odd offset
// from the page start, to catch any over-read.
struct GuardedSource {
    byte_t *page = nullptr;
    long pageBytes = sysconf(_SC_PAGESIZE);
    GuardedSource()
    {
        page = static_cast<byte_t *>(mmap(nullptr, 2 * pageBytes, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(page + pageBytes, pageBytes, PROT_NONE);
    }
    ~GuardedSource() { munmap(page, 2 * pageBytes); }
    // With 4096-byte pages, 512 bytes start at page + 3584, so reading one byte too many touches
    // the PROT_NONE page and faults. The size must not exceed one page.
    byte_t *endingAtGuard(size_t bytes) { return page + pageBytes - bytes; }
};

TEST(TileKernels, VectorCopyMatchesPortableOnEveryTileShape)
{
    std::mt19937 random(7);
    GuardedSource guard;
    byte_t *src = guard.endingAtGuard(512);
    for (int i = 0; i < 512; i++)
        src[i] = static_cast<byte_t>(random());
    const ptrdiff_t pitchPx = 37;  // odd pitch: rows of the tile are not 16 pixels apart
    const TileKernels &portable = tileKernelsByLevel[0];
    // Level 0 is the reference itself, so the comparison starts at 1; where the CPU offers only
    // level 0, nothing is compared.
    for (int level = 1; level < levelsOnThisCpu(); level++) {
        const TileKernels *kernels = &tileKernelsByLevel[level];
        for (int cols = 1; cols <= 16; cols++) {
            for (int rows : {1, 7, 16}) {
                // The tile takes at most 16 of the 17 rows and 16 of the 37 columns. The rest
                // keeps the marker, so a write outside the tile breaks the equality even when the
                // tile itself is right.
                std::vector<uint32_t> expected(pitchPx * 17, 0xDEADBEEF), actual = expected;
                portable.copyTile(expected.data(), pitchPx, cols, rows, src);
                kernels->copyTile(actual.data(), pitchPx, cols, rows, src);
                ASSERT_EQ(actual, expected) << kernels->name << " cols " << cols << " rows " << rows;
            }
        }
    }
}

TEST(TileKernels, VectorFillMatchesPortableOnEveryTileShape)
{
    const ptrdiff_t pitchPx = 21;
    const TileKernels &portable = tileKernelsByLevel[0];
    for (int level = 1; level < levelsOnThisCpu(); level++) {
        const TileKernels *kernels = &tileKernelsByLevel[level];
        for (int cols = 1; cols <= 16; cols++) {
            for (int rows : {1, 16}) {
                std::vector<uint32_t> expected(pitchPx * 17, 0x01020304), actual = expected;
                // Starting one pixel in leaves a marker before the tile, which exposes a write too
                // far to the left.
                portable.fillTile(expected.data() + 1, pitchPx, cols, rows, 0xFFF8FCF8);
                kernels->fillTile(actual.data() + 1, pitchPx, cols, rows, 0xFFF8FCF8);
                ASSERT_EQ(actual, expected) << kernels->name << " cols " << cols;
            }
        }
    }
}

} // namespace
