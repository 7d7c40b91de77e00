// Eight pixels a register; compiled for AVX2 and chosen only where the processor has it.
// In each 32-bit lane (A B G R from the top):
//   sum  = R + G + B                      at most 765, in the lane's low 16 bits
//   grey = pmulhuw(sum, 21846)            (sum * 21846) >> 16 = sum / 3
//   out  = A << 24 | grey * 0x010101
#include "greyscale.h"

#include <immintrin.h>

void greyscaleAvx2(uint32_t *pixels, size_t count)
{
    const __m256i byteMask = _mm256_set1_epi32(0xFF);
    const __m256i alphaMask = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    const __m256i third = _mm256_set1_epi32(21846);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m256i *at = reinterpret_cast<__m256i *>(pixels + i);
        const __m256i p = _mm256_loadu_si256(at);
        const __m256i r = _mm256_and_si256(p, byteMask);
        const __m256i g = _mm256_and_si256(_mm256_srli_epi32(p, 8), byteMask);
        const __m256i b = _mm256_and_si256(_mm256_srli_epi32(p, 16), byteMask);
        const __m256i grey = _mm256_mulhi_epu16(_mm256_add_epi32(_mm256_add_epi32(r, g), b), third);
        const __m256i rgb = _mm256_or_si256(_mm256_or_si256(grey, _mm256_slli_epi32(grey, 8)), _mm256_slli_epi32(grey, 16));
        _mm256_storeu_si256(at, _mm256_or_si256(rgb, _mm256_and_si256(p, alphaMask)));
    }
    greyscalePortable(pixels + i, count - i);
}
