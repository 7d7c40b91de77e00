// AVX2 tile kernels, compiled for AVX2 and chosen only on processors that have it.
// A tile row's sixteen RGB565 words are one register. In 16-bit lanes, as in the SSE2 kernels:
//   rg = R | G << 8 = (w >> 8) & 0xF8 | (w << 5) & 0xFC00,   ba = B | 0xFF00 = (w << 3) & 0xF8 | 0xFF00,
// and the 16-bit interleave of rg and ba is the pixels, R, G, B, A in memory. The interleave
// works within 128-bit halves, so the words' 64-bit quarters are put in the order 0, 2, 1, 3
// first: the low interleave is then pixels 0-7 and the high one 8-15. Half the instructions of
// widening each word to 32 bits first.
#include "tilekernels.h"

#include "decodeloop.h"

#include <immintrin.h>

namespace {

inline void expand16(__m256i words, __m256i &lo, __m256i &hi)
{
    const __m256i w = _mm256_permute4x64_epi64(words, 0xD8);  // quarters 0, 2, 1, 3
    const __m256i r = _mm256_and_si256(_mm256_srli_epi16(w, 8), _mm256_set1_epi16(0xF8));
    const __m256i g = _mm256_and_si256(_mm256_slli_epi16(w, 5), _mm256_set1_epi16(static_cast<short>(0xFC00)));
    const __m256i b = _mm256_and_si256(_mm256_slli_epi16(w, 3), _mm256_set1_epi16(0xF8));
    const __m256i rg = _mm256_or_si256(r, g);
    const __m256i ba = _mm256_or_si256(b, _mm256_set1_epi16(static_cast<short>(0xFF00)));
    lo = _mm256_unpacklo_epi16(rg, ba);
    hi = _mm256_unpackhi_epi16(rg, ba);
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
        __m256i lo, hi;
        expand16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(src565)), lo, hi);
        store2<streamed>(dst, lo, hi);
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
