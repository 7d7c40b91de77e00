/*
 * Greys pixels in place through the kernel picked from a table with one row per SIMD level. The
 * vector kernels hand their leftover pixels to the portable loop.
 */
#include "greyscale.h"

void greyscalePortable(uint32_t *pixels, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        const uint32_t p = pixels[i];
        // Bytes 10, 20 and 32 sum to 62 and give 20.
        const uint32_t grey = ((p & 0xFF) + (p >> 8 & 0xFF) + (p >> 16 & 0xFF)) / 3;
        pixels[i] = (p & 0xFF000000u) | grey << 16 | grey << 8 | grey;
    }
}

constexpr GreyscaleKernels greyscaleKernelsByLevel[kSimdLevels] = {
    {"portable", greyscalePortable},
    {"sse2", greyscaleSse2},
    {"avx2", greyscaleAvx2},
    {"avx2", greyscaleAvx2},  // no AVX-512 twin: bound by memory at AVX2's width already
};
static_assert(hasEveryLevel(greyscaleKernelsByLevel), "a row for every level");

void greyscalePixels(uint32_t *pixels, size_t count) { pick(greyscaleKernelsByLevel).greyscale(pixels, count); }
