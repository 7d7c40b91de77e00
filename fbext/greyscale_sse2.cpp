// Four pixels a register. In each 32-bit lane (A B G R from the top):
//   sum  = R + G + B                      at most 765, in the lane's low 16 bits
//   grey = pmulhuw(sum, 21846)            (sum * 21846) >> 16 = sum / 3
//   out  = A << 24 | grey * 0x010101
#include "greyscale.h"

#include <emmintrin.h>

void greyscaleSse2(uint32_t *pixels, size_t count)
{
    const __m128i byteMask = _mm_set1_epi32(0xFF);
    const __m128i alphaMask = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    const __m128i third = _mm_set1_epi32(21846);
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        __m128i *at = reinterpret_cast<__m128i *>(pixels + i);
        const __m128i p = _mm_loadu_si128(at);
        const __m128i r = _mm_and_si128(p, byteMask);
        const __m128i g = _mm_and_si128(_mm_srli_epi32(p, 8), byteMask);
        const __m128i b = _mm_and_si128(_mm_srli_epi32(p, 16), byteMask);
        const __m128i grey = _mm_mulhi_epu16(_mm_add_epi32(_mm_add_epi32(r, g), b), third);
        const __m128i rgb = _mm_or_si128(_mm_or_si128(grey, _mm_slli_epi32(grey, 8)), _mm_slli_epi32(grey, 16));
        _mm_storeu_si128(at, _mm_or_si128(rgb, _mm_and_si128(p, alphaMask)));
    }
    greyscalePortable(pixels + i, count - i);
}
