// AVX2 tile kernels, compiled for AVX2 and chosen only on processors that have it.
// Eight RGB565 words are widened to eight 32-bit lanes and each channel is shifted into its byte:
//   R = (w >> 8) & 0xF8,  G = (w << 5) & 0xFC00,  B = (w << 19) & 0xF80000,  A = 0xFF000000.
#include "tilekernels.h"

#include "decodeloop.h"

#include <immintrin.h>

namespace {

inline __m256i expand8(__m128i words)
{
    const __m256i w = _mm256_cvtepu16_epi32(words);
    const __m256i r = _mm256_and_si256(_mm256_srli_epi32(w, 8), _mm256_set1_epi32(0xF8));
    const __m256i g = _mm256_and_si256(_mm256_slli_epi32(w, 5), _mm256_set1_epi32(0xFC00));
    const __m256i b = _mm256_and_si256(_mm256_slli_epi32(w, 19), _mm256_set1_epi32(0xF80000));
    const __m256i a = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    return _mm256_or_si256(_mm256_or_si256(r, g), _mm256_or_si256(b, a));
}

template <bool streamed> inline void store2(uint32_t *dst, __m256i lo, __m256i hi)
{
    __m256i *out = reinterpret_cast<__m256i *>(dst);
    if (streamed) {
        _mm256_stream_si256(out, lo);
        _mm256_stream_si256(out + 1, hi);
    } else {
        _mm256_storeu_si256(out, lo);
        _mm256_storeu_si256(out + 1, hi);
    }
}

template <bool streamed> inline void fillRows(uint32_t *dst, ptrdiff_t pitchPx, int rows, uint32_t pixel)
{
    const __m256i px = _mm256_set1_epi32(static_cast<int>(pixel));
    for (int y = 0; y < rows; y++, dst += pitchPx)
        store2<streamed>(dst, px, px);
}

template <bool streamed> inline void copyRows(uint32_t *dst, ptrdiff_t pitchPx, int rows, const byte_t *src565)
{
    for (int y = 0; y < rows; y++, dst += pitchPx, src565 += 32) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src565));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src565 + 16));
        store2<streamed>(dst, expand8(lo), expand8(hi));
    }
}

struct Avx2Tiles {
    static void fill(uint32_t *d, ptrdiff_t p, int rows, uint32_t px) { fillRows<false>(d, p, rows, px); }
    static void copy(uint32_t *d, ptrdiff_t p, int rows, const byte_t *s) { copyRows<false>(d, p, rows, s); }
    static void fillStreamed(uint32_t *d, ptrdiff_t p, int rows, uint32_t px) { fillRows<true>(d, p, rows, px); }
    static void copyStreamed(uint32_t *d, ptrdiff_t p, int rows, const byte_t *s) { copyRows<true>(d, p, rows, s); }
};

} // namespace

void fillTileAvx2(uint32_t *dst, ptrdiff_t pitchPx, int cols, int rows, uint32_t pixel)
{
    fillTileWith<Avx2Tiles>(dst, pitchPx, cols, rows, pixel);
}

void copyTileAvx2(uint32_t *dst, ptrdiff_t pitchPx, int cols, int rows, const byte_t *src565)
{
    copyTileWith<Avx2Tiles>(dst, pitchPx, cols, rows, src565);
}

int32_t decodeUnitsAvx2(const byte_t *data, int32_t datalen, int32_t pos, bool saveLeftover, int64_t streamAfterBytes)
{
    return decodeUnits<Avx2Tiles>(data, datalen, pos, saveLeftover, streamAfterBytes);
}
