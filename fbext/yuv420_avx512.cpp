// Thirty-two blocks (64 pixels of each row) a step; compiled for AVX-512 F, BW, DQ and VL and
// chosen only where the processor has it. The arithmetic is the SSE2 row's (see yuv420_sse2.cpp)
// on sixteen pixels a register, with two shortcuts: the R | B << 16 halves each pixel gives its Y
// are added across the two rows for the block sums as they are, and vpermt2d pairs neighbouring
// pixels in block order. The packs work within 128-bit quarters; one permutation puts their
// 32-bit groups back in order. The rest of a row goes to the AVX2 row.
#include "yuv420.h"

#include <immintrin.h>

namespace {

inline __m512i load16(const byte_t *p) { return _mm512_loadu_si512(p); }

// A pixel R G B A as the 16-bit halves R | B << 16 and G | A << 16.
struct Halves {
    __m512i redBlue, greenAlpha;
};

inline Halves halves(__m512i p)
{
    return {_mm512_and_si512(p, _mm512_set1_epi32(0x00FF00FF)), _mm512_srli_epi16(p, 8)};
}

inline __m512i weigh(const Halves &h, int cr, int cg, int cb, int offset, int shift)
{
    const __m512i rb = _mm512_madd_epi16(h.redBlue, _mm512_set1_epi32(coefficientPair(cr, cb)));
    const __m512i g = _mm512_madd_epi16(h.greenAlpha, _mm512_set1_epi32(coefficientPair(cg, 0)));
    return _mm512_srli_epi32(_mm512_add_epi32(_mm512_add_epi32(rb, g), _mm512_set1_epi32(offset)), shift);
}

inline __m512i luma16(const Halves &h) { return weigh(h, kLumaR, kLumaG, kLumaB, kLumaOffset, kLumaShift); }

// Packing four registers of sixteen 32-bit values to bytes within quarters leaves 32-bit group g
// of the result holding group 4 (g % 4) + g / 4 of the values: this puts them back.
inline __m512i inOrder(__m512i packed)
{
    return _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15), packed);
}

inline __m512i bytesOf(__m512i a, __m512i b, __m512i c, __m512i d)
{
    return inOrder(_mm512_packus_epi16(_mm512_packs_epi32(a, b), _mm512_packs_epi32(c, d)));
}

// Y of one row's 64 pixels, and its halves for the block sums.
inline __m512i lumaRow(const byte_t *row, Halves (&h)[4])
{
    __m512i y[4];
    for (int i = 0; i < 4; i++) {
        h[i] = halves(load16(row + 64 * i));
        y[i] = luma16(h[i]);
    }
    return bytesOf(y[0], y[1], y[2], y[3]);
}

// The sums of sixteen blocks, in block order, from the halves of their 32 pixels in both rows.
inline Halves blockSums(const Halves &top0, const Halves &top1, const Halves &bottom0, const Halves &bottom1)
{
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    const auto pairs = [&](__m512i a, __m512i b) {
        return _mm512_add_epi32(_mm512_permutex2var_epi32(a, even, b), _mm512_permutex2var_epi32(a, odd, b));
    };
    return {pairs(_mm512_add_epi32(top0.redBlue, bottom0.redBlue), _mm512_add_epi32(top1.redBlue, bottom1.redBlue)),
            pairs(_mm512_add_epi32(top0.greenAlpha, bottom0.greenAlpha),
                  _mm512_add_epi32(top1.greenAlpha, bottom1.greenAlpha))};
}

} // namespace

void yuv420RowPairAvx512(const byte_t *top, const byte_t *bottom, int blocks, byte_t *yTop, byte_t *yBottom,
                         byte_t *u, byte_t *v)
{
    int i = 0;
    for (; i + 32 <= blocks; i += 32, top += 256, bottom += 256, yTop += 64, yBottom += 64, u += 32, v += 32) {
        Halves t[4], b[4];
        _mm512_storeu_si512(yTop, lumaRow(top, t));
        _mm512_storeu_si512(yBottom, lumaRow(bottom, b));
        const Halves low = blockSums(t[0], t[1], b[0], b[1]), high = blockSums(t[2], t[3], b[2], b[3]);
        // Cb of blocks 0-15 and 16-31, then Cr: in order, all of Cb in the low half, all of Cr in the high.
        const __m512i both = bytesOf(weigh(low, kCbR, kCbG, kCbB, kChromaOffset, kChromaShift),
                                     weigh(high, kCbR, kCbG, kCbB, kChromaOffset, kChromaShift),
                                     weigh(low, kCrR, kCrG, kCrB, kChromaOffset, kChromaShift),
                                     weigh(high, kCrR, kCrG, kCrB, kChromaOffset, kChromaShift));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(u), _mm512_castsi512_si256(both));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(v), _mm512_extracti64x4_epi64(both, 1));
    }
    yuv420RowPairAvx2(top, bottom, blocks - i, yTop, yBottom, u, v);
}
