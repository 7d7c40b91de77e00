// AVX2 tile kernels, compiled for AVX2 and chosen only on processors that have it.
// Eight RGB565 words are widened to eight 32-bit lanes and each channel is shifted into its byte:
//   R = (w >> 8) & 0xF8,  G = (w << 5) & 0xFC00,  B = (w << 19) & 0xF80000,  A = 0xFF000000.
#include "tilekernels.h"

#include <immintrin.h>

static inline __m256i expand8(__m128i words)
{
    const __m256i w = _mm256_cvtepu16_epi32(words);
    const __m256i r = _mm256_and_si256(_mm256_srli_epi32(w, 8), _mm256_set1_epi32(0xF8));
    const __m256i g = _mm256_and_si256(_mm256_slli_epi32(w, 5), _mm256_set1_epi32(0xFC00));
    const __m256i b = _mm256_and_si256(_mm256_slli_epi32(w, 19), _mm256_set1_epi32(0xF80000));
    const __m256i a = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    return _mm256_or_si256(_mm256_or_si256(r, g), _mm256_or_si256(b, a));
}

void fillTileAvx2(uint32_t *dst, ptrdiff_t pitchPx, int cols, int rows, uint32_t pixel)
{
    if (cols != 16) {
        fillTilePortable(dst, pitchPx, cols, rows, pixel);
        return;
    }
    const __m256i px = _mm256_set1_epi32(static_cast<int>(pixel));
    for (int y = 0; y < rows; y++, dst += pitchPx) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), px);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 8), px);
    }
}

void copyTileAvx2(uint32_t *dst, ptrdiff_t pitchPx, int cols, int rows, const byte_t *src565)
{
    if (cols != 16) {
        copyTilePortable(dst, pitchPx, cols, rows, src565);
        return;
    }
    for (int y = 0; y < rows; y++, dst += pitchPx, src565 += 32) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src565));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src565 + 16));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), expand8(lo));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 8), expand8(hi));
    }
}
