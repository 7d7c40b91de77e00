// SSE2 tile kernels. A full tile row (16 pixels) is 32 source bytes in, 64 bytes out; partial
// rows at the frame's edge take the portable path, which gives the same bytes.
#include "tilekernels.h"

#include "decodeloop.h"

#include <emmintrin.h>

namespace {

// Eight RGB565 words to eight pixels. In 16-bit lanes:
//   rg = R | G << 8 = (w >> 8) & 0xF8 | (w << 5) & 0xFC00,   ba = B | 0xFF00 = (w << 3) & 0xF8 | 0xFF00;
// the 16-bit interleave of rg and ba is then R, G, B, A in memory.
template <bool streamed> inline void expand8(__m128i words, uint32_t *dst)
{
    const __m128i r = _mm_and_si128(_mm_srli_epi16(words, 8), _mm_set1_epi16(0xF8));
    const __m128i g = _mm_and_si128(_mm_slli_epi16(words, 5), _mm_set1_epi16(static_cast<short>(0xFC00)));
    const __m128i b = _mm_and_si128(_mm_slli_epi16(words, 3), _mm_set1_epi16(0xF8));
    const __m128i rg = _mm_or_si128(r, g);
    const __m128i ba = _mm_or_si128(b, _mm_set1_epi16(static_cast<short>(0xFF00)));
    __m128i *out = reinterpret_cast<__m128i *>(dst);
    if (streamed) {
        _mm_stream_si128(out, _mm_unpacklo_epi16(rg, ba));
        _mm_stream_si128(out + 1, _mm_unpackhi_epi16(rg, ba));
    } else {
        _mm_storeu_si128(out, _mm_unpacklo_epi16(rg, ba));
        _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(rg, ba));
    }
}

template <bool streamed> inline void fillRows(uint32_t *dst, ptrdiff_t pitchPx, int rows, uint32_t pixel)
{
    const __m128i px = _mm_set1_epi32(static_cast<int>(pixel));
    for (int y = 0; y < rows; y++, dst += pitchPx)
        for (int x = 0; x < 16; x += 4) {
            if (streamed)
                _mm_stream_si128(reinterpret_cast<__m128i *>(dst + x), px);
            else
                _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + x), px);
        }
}

template <bool streamed> inline void copyRows(uint32_t *dst, ptrdiff_t pitchPx, int rows, const byte_t *src565)
{
    for (int y = 0; y < rows; y++, dst += pitchPx, src565 += 32) {
        expand8<streamed>(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src565)), dst);
        expand8<streamed>(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src565 + 16)), dst + 8);
    }
}

struct Sse2Tiles {
    static void fill(uint32_t *d, ptrdiff_t p, int rows, uint32_t px) { fillRows<false>(d, p, rows, px); }
    static void copy(uint32_t *d, ptrdiff_t p, int rows, const byte_t *s) { copyRows<false>(d, p, rows, s); }
    static void fillStreamed(uint32_t *d, ptrdiff_t p, int rows, uint32_t px) { fillRows<true>(d, p, rows, px); }
    static void copyStreamed(uint32_t *d, ptrdiff_t p, int rows, const byte_t *s) { copyRows<true>(d, p, rows, s); }
};

} // namespace

void fillTileSse2(uint32_t *dst, ptrdiff_t pitchPx, int cols, int rows, uint32_t pixel)
{
    fillTileWith<Sse2Tiles>(dst, pitchPx, cols, rows, pixel);
}

void copyTileSse2(uint32_t *dst, ptrdiff_t pitchPx, int cols, int rows, const byte_t *src565)
{
    copyTileWith<Sse2Tiles>(dst, pitchPx, cols, rows, src565);
}

int32_t decodeUnitsSse2(const byte_t *data, int32_t datalen, int32_t pos, bool saveLeftover, int64_t streamAfterBytes)
{
    return decodeUnits<Sse2Tiles>(data, datalen, pos, saveLeftover, streamAfterBytes);
}
