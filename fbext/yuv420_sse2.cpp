// Eight blocks (16 pixels of each row) a step. A 32-bit lane holds one pixel, A B G R from the top;
// masking with 0x00FF00FF splits it into two 16-bit halves that pmaddwd multiplies and adds:
//   p        & 0x00FF00FF  ->  R | B << 16      pmaddwd by (kLumaR, kLumaB): R kLumaR + B kLumaB
//   (p >> 8) & 0x00FF00FF  ->  G | A << 16      pmaddwd by (kLumaG, 0):      G kLumaG
// For chroma the halves of the two rows' pixels are added first, then those of neighbouring lanes,
// which gives the block sums SR | SB << 16 and SG | SA << 16 (at most 1020 a half: no carry from
// the low half into the high one), and pmaddwd applies the chroma coefficients to those.
#include "yuv420.h"

#include <emmintrin.h>

namespace {

inline __m128i load4(const byte_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

inline __m128i redBlue(__m128i p) { return _mm_and_si128(p, _mm_set1_epi32(0x00FF00FF)); }
inline __m128i greenAlpha(__m128i p) { return redBlue(_mm_srli_epi32(p, 8)); }

// Y of four pixels, one 32-bit lane each.
inline __m128i luma4(__m128i p)
{
    const __m128i rb = _mm_madd_epi16(redBlue(p), _mm_set1_epi32(coefficientPair(kLumaR, kLumaB)));
    const __m128i g = _mm_madd_epi16(greenAlpha(p), _mm_set1_epi32(coefficientPair(kLumaG, 0)));
    const __m128i sum = _mm_add_epi32(_mm_add_epi32(rb, g), _mm_set1_epi32(kLumaOffset));
    return _mm_srli_epi32(sum, kLumaShift);
}

// Y of sixteen pixels as bytes; the values (16 to 235) pass both packs unchanged.
inline __m128i luma16(const byte_t *row)
{
    const __m128i low = _mm_packs_epi32(luma4(load4(row)), luma4(load4(row + 16)));
    const __m128i high = _mm_packs_epi32(luma4(load4(row + 32)), luma4(load4(row + 48)));
    return _mm_packus_epi16(low, high);
}

// Lanes i of a and b added for i = 0, 1, 2, 3 of the result: neighbouring lanes 2i and 2i + 1 of
// the eight in a (lanes 0-3) and b (lanes 4-7).
inline __m128i addNeighbours(__m128i a, __m128i b)
{
    const __m128 fa = _mm_castsi128_ps(a), fb = _mm_castsi128_ps(b);
    const __m128i even = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm_add_epi32(even, odd);
}

struct BlockSums {
    __m128i redBlue;     // SR | SB << 16 of four blocks
    __m128i greenAlpha;  // SG | SA << 16
};

// The sums of four blocks: pixels 0-7 of both rows.
inline BlockSums blockSums4(const byte_t *top, const byte_t *bottom)
{
    const __m128i t0 = load4(top), t1 = load4(top + 16), b0 = load4(bottom), b1 = load4(bottom + 16);
    const __m128i rb0 = _mm_add_epi32(redBlue(t0), redBlue(b0)), rb1 = _mm_add_epi32(redBlue(t1), redBlue(b1));
    const __m128i ga0 = _mm_add_epi32(greenAlpha(t0), greenAlpha(b0));
    const __m128i ga1 = _mm_add_epi32(greenAlpha(t1), greenAlpha(b1));
    return {addNeighbours(rb0, rb1), addNeighbours(ga0, ga1)};
}

inline __m128i chroma4(const BlockSums &sums, int cr, int cg, int cb)
{
    const __m128i rb = _mm_madd_epi16(sums.redBlue, _mm_set1_epi32(coefficientPair(cr, cb)));
    const __m128i g = _mm_madd_epi16(sums.greenAlpha, _mm_set1_epi32(coefficientPair(cg, 0)));
    const __m128i sum = _mm_add_epi32(_mm_add_epi32(rb, g), _mm_set1_epi32(kChromaOffset));
    return _mm_srli_epi32(sum, kChromaShift);
}

} // namespace

void yuv420RowPairSse2(const byte_t *top, const byte_t *bottom, int blocks, byte_t *yTop, byte_t *yBottom,
                       byte_t *u, byte_t *v)
{
    int i = 0;
    for (; i + 8 <= blocks; i += 8, top += 64, bottom += 64, yTop += 16, yBottom += 16, u += 8, v += 8) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(yTop), luma16(top));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(yBottom), luma16(bottom));
        const BlockSums low = blockSums4(top, bottom), high = blockSums4(top + 32, bottom + 32);
        const __m128i cb = _mm_packs_epi32(chroma4(low, kCbR, kCbG, kCbB), chroma4(high, kCbR, kCbG, kCbB));
        const __m128i cr = _mm_packs_epi32(chroma4(low, kCrR, kCrG, kCrB), chroma4(high, kCrR, kCrG, kCrB));
        const __m128i both = _mm_packus_epi16(cb, cr);  // 8 Cb bytes, then 8 Cr bytes
        _mm_storel_epi64(reinterpret_cast<__m128i *>(u), both);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(v), _mm_srli_si128(both, 8));
    }
    yuv420RowPairPortable(top, bottom, blocks - i, yTop, yBottom, u, v);
}
