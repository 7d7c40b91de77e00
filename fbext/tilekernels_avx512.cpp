// AVX-512 tile kernels, compiled for AVX-512 (F, BW, DQ, VL) and chosen only on processors that
// have it. A tile row is one register: sixteen RGB565 words widened to sixteen 32-bit lanes,
// each channel shifted into its byte as in the AVX2 kernels; R | A and G | B each take one
// ternary-logic step ((a & mask) | b).
#include "tilekernels.h"

#include "decodeloop.h"

#include <immintrin.h>

namespace {

constexpr int kAndOr = 0xEA;  // (A & B) | C for the operands A, B, C of vpternlogd

inline __m512i expand16(__m256i words)
{
    const __m512i w = _mm512_cvtepu16_epi32(words);
    const __m512i ra = _mm512_ternarylogic_epi32(_mm512_srli_epi32(w, 8), _mm512_set1_epi32(0xF8),
                                                 _mm512_set1_epi32(static_cast<int>(0xFF000000u)), kAndOr);
    const __m512i gra = _mm512_ternarylogic_epi32(_mm512_slli_epi32(w, 5), _mm512_set1_epi32(0xFC00), ra, kAndOr);
    return _mm512_ternarylogic_epi32(_mm512_slli_epi32(w, 19), _mm512_set1_epi32(0xF80000), gra, kAndOr);
}

template <bool streamed> inline void storeRow(uint32_t *dst, __m512i v)
{
    if (streamed)
        _mm512_stream_si512(reinterpret_cast<__m512i *>(dst), v);
    else
        _mm512_storeu_si512(dst, v);
}

template <bool streamed> inline void fillRows(uint32_t *dst, ptrdiff_t pitchPx, int rows, uint32_t pixel)
{
    const __m512i px = _mm512_set1_epi32(static_cast<int>(pixel));
    for (int y = 0; y < rows; y++, dst += pitchPx)
        storeRow<streamed>(dst, px);
}

template <bool streamed> inline void copyRows(uint32_t *dst, ptrdiff_t pitchPx, int rows, const byte_t *src565)
{
    for (int y = 0; y < rows; y++, dst += pitchPx, src565 += 32)
        storeRow<streamed>(dst, expand16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(src565))));
}

struct Avx512Tiles {
    static void fill(uint32_t *d, ptrdiff_t p, int rows, uint32_t px) { fillRows<false>(d, p, rows, px); }
    static void copy(uint32_t *d, ptrdiff_t p, int rows, const byte_t *s) { copyRows<false>(d, p, rows, s); }
    static void fillStreamed(uint32_t *d, ptrdiff_t p, int rows, uint32_t px) { fillRows<true>(d, p, rows, px); }
    static void copyStreamed(uint32_t *d, ptrdiff_t p, int rows, const byte_t *s) { copyRows<true>(d, p, rows, s); }
};

} // namespace

void fillTileAvx512(uint32_t *dst, ptrdiff_t pitchPx, int cols, int rows, uint32_t pixel)
{
    fillTileWith<Avx512Tiles>(dst, pitchPx, cols, rows, pixel);
}

void copyTileAvx512(uint32_t *dst, ptrdiff_t pitchPx, int cols, int rows, const byte_t *src565)
{
    copyTileWith<Avx512Tiles>(dst, pitchPx, cols, rows, src565);
}

int32_t decodeUnitsAvx512(const byte_t *data, int32_t datalen, int32_t pos, bool saveLeftover,
                          int64_t streamAfterBytes)
{
    return decodeUnits<Avx512Tiles>(data, datalen, pos, saveLeftover, streamAfterBytes);
}
