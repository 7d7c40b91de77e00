// Eight pixels a register, the portable formula in 32-bit lanes.
#include "replicate.h"

#include <immintrin.h>

void replicateAvx2(byte_t *dest, const byte_t *src, size_t count)
{
    const __m256i lowRB = _mm256_set1_epi32(0x00070007);
    const __m256i lowG = _mm256_set1_epi32(0x00000300);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i * 4));
        const __m256i rb = _mm256_and_si256(_mm256_srli_epi32(p, 5), lowRB);
        const __m256i g = _mm256_and_si256(_mm256_srli_epi32(p, 6), lowG);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dest + i * 4), _mm256_or_si256(p, _mm256_or_si256(rb, g)));
    }
    replicatePortable(dest + i * 4, src + i * 4, count - i);
}
