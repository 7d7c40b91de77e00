// Four pixels a register, the portable formula in 32-bit lanes.
#include "replicate.h"

#include <emmintrin.h>

void replicateSse2(byte_t *dest, const byte_t *src, size_t count)
{
    const __m128i lowRB = _mm_set1_epi32(0x00070007);
    const __m128i lowG = _mm_set1_epi32(0x00000300);
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i * 4));
        const __m128i rb = _mm_and_si128(_mm_srli_epi32(p, 5), lowRB);
        const __m128i g = _mm_and_si128(_mm_srli_epi32(p, 6), lowG);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dest + i * 4), _mm_or_si128(p, _mm_or_si128(rb, g)));
    }
    replicatePortable(dest + i * 4, src + i * 4, count - i);
}
