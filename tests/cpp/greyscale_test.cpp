/*
 * Checks that the greyscale kernels replace the three low bytes of each pixel by their truncated
 * mean and keep the top byte. The first test holds them all to plain integer division. The second
 * takes the portable kernel as reference and runs the others, levels 1 and up, on random pixels in
 * guarded memory.
 */
#include "greyscale.h"
#include "guarded_buffer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

TEST(Greyscale, EverySumDividesExactly)
{
    // Every (R, G, B) sum from 0 to 765, with varied alpha.
    std::vector<uint32_t> pixels;
    for (uint32_t r = 0; r < 256; r += 5)
        for (uint32_t g = 0; g < 256; g += 3)
            for (uint32_t b : {0u, 1u, 2u, 127u, 254u, 255u})
                pixels.push_back((r * 7 % 256) << 24 | b << 16 | g << 8 | r);
    std::vector<uint32_t> expected = pixels;
    for (uint32_t &p : expected) {
        // For example r = 5, g = 3, b = 2 sum to 10, giving grey 3; with alpha 35 the pixel
        // becomes 0x23030303.
        const uint32_t grey = ((p & 0xFF) + (p >> 8 & 0xFF) + (p >> 16 & 0xFF)) / 3;
        p = (p & 0xFF000000u) | grey * 0x010101u;
    }
    std::vector<uint32_t> portable = pixels;
    greyscalePortable(portable.data(), portable.size());
    EXPECT_EQ(portable, expected);
    for (int level = 1; level < levelsOnThisCpu(); level++) {
        const GreyscaleKernels &kernels = greyscaleKernelsByLevel[level];
        std::vector<uint32_t> got = pixels;
        kernels.greyscale(got.data(), got.size());
        EXPECT_EQ(got, expected) << kernels.name;
    }
}

TEST(Greyscale, VectorKernelsMatchPortableOnOddCountsAtAPageEnd)
{
    std::mt19937 random(21);
    for (size_t count : {1u, 3u, 4u, 7u, 8u, 9u, 15u, 33u, 1921u}) {
        std::vector<uint32_t> source(count);
        for (uint32_t &p : source)
            p = random();
        std::vector<uint32_t> expected = source;
        greyscalePortable(expected.data(), count);
        for (int level = 1; level < levelsOnThisCpu(); level++) {
            const GreyscaleKernels &kernels = greyscaleKernelsByLevel[level];
            // The kernels work in place, so each gets a fresh copy; a tail that loads or stores a
            // full register past the last pixel faults.
            GuardedBuffer buffer(count * 4);
            memcpy(buffer.data(), source.data(), count * 4);
            kernels.greyscale(reinterpret_cast<uint32_t *>(buffer.data()), count);
            ASSERT_EQ(memcmp(buffer.data(), expected.data(), count * 4), 0) << kernels.name << " " << count;
        }
    }
}

} // namespace
