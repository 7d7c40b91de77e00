// Sixteen blocks (32 pixels of each row) a step; compiled for AVX2 and chosen only where the
// processor has it. The arithmetic is the SSE2 row's (see yuv420_sse2.cpp) on eight pixels a
// register. Packing and shuffling work within each 128-bit half, so the results come out with
// their 32-bit groups out of order and one cross-half permutation puts them back; the rest of a
// row (fewer than 16 blocks: a tile is 8) goes to the SSE2 row.
#include "yuv420.h"

#include <immintrin.h>

namespace {

inline __m256i load8(const byte_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }

inline __m256i redBlue(__m256i p) { return _mm256_and_si256(p, _mm256_set1_epi32(0x00FF00FF)); }
inline __m256i greenAlpha(__m256i p) { return redBlue(_mm256_srli_epi32(p, 8)); }

// The 32-bit groups 0 4 1 5 2 6 3 7 of a register, in order: undoes two rounds of packing within
// halves.
inline __m256i interleaveHalves(__m256i v)
{
    return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

inline __m256i luma8(__m256i p)
{
    const __m256i rb = _mm256_madd_epi16(redBlue(p), _mm256_set1_epi32(coefficientPair(kLumaR, kLumaB)));
    const __m256i g = _mm256_madd_epi16(greenAlpha(p), _mm256_set1_epi32(coefficientPair(kLumaG, 0)));
    const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(rb, g), _mm256_set1_epi32(kLumaOffset));
    return _mm256_srli_epi32(sum, kLumaShift);
}

// Y of 32 pixels as bytes. After the packs the groups of four pixels stand 0 2 4 6 1 3 5 7.
inline __m256i luma32(const byte_t *row)
{
    const __m256i low = _mm256_packs_epi32(luma8(load8(row)), luma8(load8(row + 32)));
    const __m256i high = _mm256_packs_epi32(luma8(load8(row + 64)), luma8(load8(row + 96)));
    return interleaveHalves(_mm256_packus_epi16(low, high));
}

// Lanes 2i and 2i + 1 of the sixteen in a (lanes 0-7) and b (lanes 8-15) added, within halves:
// the result holds the pairs 0 1 4 5 | 2 3 6 7.
inline __m256i addNeighbours(__m256i a, __m256i b)
{
    const __m256 fa = _mm256_castsi256_ps(a), fb = _mm256_castsi256_ps(b);
    const __m256i even = _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256i odd = _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm256_add_epi32(even, odd);
}

struct BlockSums {
    __m256i redBlue;     // SR | SB << 16 of eight blocks, in the order 0 1 4 5 | 2 3 6 7
    __m256i greenAlpha;  // SG | SA << 16
};

inline BlockSums blockSums8(const byte_t *top, const byte_t *bottom)
{
    const __m256i t0 = load8(top), t1 = load8(top + 32), b0 = load8(bottom), b1 = load8(bottom + 32);
    const __m256i rb0 = _mm256_add_epi32(redBlue(t0), redBlue(b0));
    const __m256i rb1 = _mm256_add_epi32(redBlue(t1), redBlue(b1));
    const __m256i ga0 = _mm256_add_epi32(greenAlpha(t0), greenAlpha(b0));
    const __m256i ga1 = _mm256_add_epi32(greenAlpha(t1), greenAlpha(b1));
    return {addNeighbours(rb0, rb1), addNeighbours(ga0, ga1)};
}

inline __m256i chroma8(const BlockSums &sums, int cr, int cg, int cb)
{
    const __m256i rb = _mm256_madd_epi16(sums.redBlue, _mm256_set1_epi32(coefficientPair(cr, cb)));
    const __m256i g = _mm256_madd_epi16(sums.greenAlpha, _mm256_set1_epi32(coefficientPair(cg, 0)));
    const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(rb, g), _mm256_set1_epi32(kChromaOffset));
    return _mm256_srli_epi32(sum, kChromaShift);
}

// One chroma plane's sixteen values as 16-bit lanes in block order. The packs leave pairs of
// blocks in the order 0 2 4 6 | 1 3 5 7 (pair k being blocks 2k and 2k + 1).
inline __m256i chroma16(const BlockSums &low, const BlockSums &high, int cr, int cg, int cb)
{
    return interleaveHalves(_mm256_packs_epi32(chroma8(low, cr, cg, cb), chroma8(high, cr, cg, cb)));
}

} // namespace

void yuv420RowPairAvx2(const byte_t *top, const byte_t *bottom, int blocks, byte_t *yTop, byte_t *yBottom,
                       byte_t *u, byte_t *v)
{
    int i = 0;
    for (; i + 16 <= blocks; i += 16, top += 128, bottom += 128, yTop += 32, yBottom += 32, u += 16, v += 16) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(yTop), luma32(top));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(yBottom), luma32(bottom));
        const BlockSums low = blockSums8(top, bottom), high = blockSums8(top + 64, bottom + 64);
        const __m256i cb = chroma16(low, high, kCbR, kCbG, kCbB), cr = chroma16(low, high, kCrR, kCrG, kCrB);
        // Cb 0-7, Cr 0-7 | Cb 8-15, Cr 8-15, then 64-bit groups 0 2 1 3: all of Cb, all of Cr.
        const __m256i both = _mm256_permute4x64_epi64(_mm256_packus_epi16(cb, cr), _MM_SHUFFLE(3, 1, 2, 0));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(u), _mm256_castsi256_si128(both));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(v), _mm256_extracti128_si256(both, 1));
    }
    yuv420RowPairSse2(top, bottom, blocks - i, yTop, yBottom, u, v);
}
