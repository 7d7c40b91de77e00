/*
 * Checks the kernels that widen decoded RGB565 pixels to full range. The first test covers all
 * 65536 words against a separate formula written from the 565 fields. The second feeds arbitrary
 * bytes, for which that formula has no answer, so the portable kernel becomes the reference after
 * being matched to the single-pixel function.
 */
#include "guarded_buffer.h"
#include "replicate.h"
#include "rgb565.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

// What bit replication makes of one RGB565 word, channel by channel.
uint32_t replicated565(uint32_t word)
{
    // The top bits of each field refill its empty low bits, so 31 becomes 248 | 7 = 255 and 0
    // stays 0. Word 0x8410 has fields 16, 32 and 16, which give 132, 130 and 132, packed as
    // 0xFF848284.
    const uint32_t r5 = word >> 11, g6 = word >> 5 & 0x3F, b5 = word & 0x1F;
    const uint32_t r = r5 << 3 | r5 >> 2, g = g6 << 2 | g6 >> 4, b = b5 << 3 | b5 >> 2;
    return 0xFF000000u | b << 16 | g << 8 | r;
}

std::vector<uint32_t> replicatedBy(ReplicateKernel *kernel, const std::vector<uint32_t> &pixels)
{
    // The kernel takes its count in pixels, not bytes; a separate output leaves the input intact
    // for the next kernel.
    std::vector<uint32_t> out(pixels.size());
    kernel(reinterpret_cast<byte_t *>(out.data()), reinterpret_cast<const byte_t *>(pixels.data()), pixels.size());
    return out;
}

TEST(Replicate, EveryDecodedPixelReadsAsBitReplication)
{
    std::vector<uint32_t> decoded(65536), expected(65536);
    for (uint32_t word = 0; word < 65536; word++) {
        decoded[word] = rgb565To888(word);
        expected[word] = replicated565(word);
    }
    EXPECT_EQ(expected[0xFFFF], 0xFFFFFFFFu);  // white is 255, 255, 255
    // Level 0 is included here because the expected values do not come from the portable kernel.
    for (int level = 0; level < levelsOnThisCpu(); level++)
        EXPECT_EQ(replicatedBy(replicateKernelsByLevel[level].replicate, decoded), expected)
            << replicateKernelsByLevel[level].name;
}

TEST(Replicate, VectorKernelsMatchPortableOnAnyBytesAndCountsAtAPageEnd)
{
    // Any byte in any channel, alpha included (a grey or tampered frame), and counts around the
    // vector widths, the source and destination each ending at an unmapped page; also in place.
    std::mt19937 random(31);
    for (size_t count : {1u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 33u, 1921u}) {
        std::vector<uint32_t> source(count);
        for (uint32_t &p : source)
            p = random();
        const std::vector<uint32_t> expected = replicatedBy(replicatePortable, source);
        for (size_t i = 0; i < count; i++)
            ASSERT_EQ(expected[i], replicatedPixel(source[i]));
        for (int level = 1; level < levelsOnThisCpu(); level++) {
            const ReplicateKernels &kernels = replicateKernelsByLevel[level];
            GuardedBuffer src(count * 4), dest(count * 4);
            memcpy(src.data(), source.data(), count * 4);
            kernels.replicate(dest.data(), src.data(), count);
            ASSERT_EQ(memcmp(dest.data(), expected.data(), count * 4), 0) << kernels.name << " " << count;
            // This run must come last, as it overwrites the source; a kernel that reads a pixel
            // again after storing it would differ here.
            kernels.replicate(src.data(), src.data(), count);
            ASSERT_EQ(memcmp(src.data(), expected.data(), count * 4), 0) << kernels.name << " in place " << count;
        }
    }
}

} // namespace
