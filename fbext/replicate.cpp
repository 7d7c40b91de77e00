/*
 * The portable kernel runs replicatedPixel on one pixel at a time, and the table pairs each SIMD
 * level with its kernel, the last row repeating AVX2 without FBEXT_AVX512.
 */
#include "replicate.h"

#include <cstring>

void replicatePortable(byte_t *dest, const byte_t *src, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        uint32_t p;
        memcpy(&p, src + i * 4, 4);
        p = replicatedPixel(p);
        memcpy(dest + i * 4, &p, 4);
    }
}

constexpr ReplicateKernels replicateKernelsByLevel[kSimdLevels] = {
    {"portable", replicatePortable},
    {"sse2", replicateSse2},
    {"avx2", replicateAvx2},
#ifdef FBEXT_AVX512
    {"avx512", replicateAvx512},
#else
    {"avx2", replicateAvx2},
#endif
};
static_assert(hasEveryLevel(replicateKernelsByLevel), "a row for every level");
