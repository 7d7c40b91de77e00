// AVX-512 halving passes (exactly two pixels, or rows, to one), compiled for AVX-512 F, BW, DQ and
// VL and chosen only where the processor has it. Sixteen pixels a register; the ends of rows go
// through masked loads and stores, which touch nothing outside the mask. The other ratios keep
// the AVX2 passes: their schedules, not the register width, bound them.
//
// floor((a + b) / 2) in every byte: pavgb rounds up, so the low bit of a ^ b comes off again.
#include "resize.h"

#include "halveboth.h"
#include "replicatelanes.h"

#include <immintrin.h>

namespace {

constexpr int kXorAnd = 0x28;  // (A ^ B) & C for the operands A, B, C of vpternlogd

inline __m512i averageDown(__m512i a, __m512i b)
{
    return _mm512_sub_epi8(_mm512_avg_epu8(a, b), _mm512_ternarylogic_epi32(a, b, _mm512_set1_epi8(1), kXorAnd));
}

// The first n (0 to 16) of sixteen 32-bit lanes.
inline __mmask16 firstPixels(int n) { return static_cast<__mmask16>((1u << n) - 1); }

// The first n (0 to 64) of sixty-four bytes.
inline __mmask64 firstBytes(int n) { return n >= 64 ? ~__mmask64(0) : (__mmask64(1) << n) - 1; }

// Pixels 0-15 of a and 16-31 of b: the means of their sixteen pairs, in order.
inline __m512i halvePairs(__m512i a, __m512i b)
{
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    return averageDown(_mm512_permutex2var_epi32(a, even, b), _mm512_permutex2var_epi32(a, odd, b));
}

// The 32 source pixels of sixteen destination pixels of a row, of which only the first `left`
// (1 to 16) are wanted: nothing past their pairs is read.
template <bool replicated> inline __m512i halvedRow(const byte_t *src, int left)
{
    __m512i a, b;
    if (left == 16) {
        a = _mm512_loadu_si512(src);
        b = _mm512_loadu_si512(src + 64);
    } else {
        a = _mm512_maskz_loadu_epi32(firstPixels(left < 8 ? 2 * left : 16), src);
        b = _mm512_maskz_loadu_epi32(firstPixels(left > 8 ? 2 * left - 16 : 0), src + 64);
    }
    if (replicated) {
        a = replicatedLanes(a);
        b = replicatedLanes(b);
    }
    return halvePairs(a, b);
}

template <bool replicated>
void halveBothColumns(const byte_t *src, ptrdiff_t srcpitch, byte_t *dest, int destwidth, int destheight,
                      ptrdiff_t destpitch)
{
    for (int y = 0; y < destheight; y++) {
        const byte_t *a = src + 2 * y * srcpitch;
        const byte_t *b = a + srcpitch;
        byte_t *out = dest + y * destpitch;
        int k = 0;
        for (; k + 16 <= destwidth; k += 16) {
            prefetchRows(a + 8 * k, b + 8 * k);
            _mm512_storeu_si512(out + 4 * k, averageDown(halvedRow<replicated>(a + 8 * k, 16),
                                                         halvedRow<replicated>(b + 8 * k, 16)));
        }
        if (k < destwidth) {
            const int left = destwidth - k;
            _mm512_mask_storeu_epi32(out + 4 * k, firstPixels(left),
                                     averageDown(halvedRow<replicated>(a + 8 * k, left),
                                                 halvedRow<replicated>(b + 8 * k, left)));
        }
    }
}

} // namespace

void imageHalveXAvx512(const byte_t *src, int, int rows, int srcpitch, byte_t *dest, int destwidth, int destpitch)
{
    for (int y = 0; y < rows; y++, src += srcpitch, dest += destpitch) {
        int k = 0;
        for (; k + 16 <= destwidth; k += 16)
            _mm512_storeu_si512(dest + 4 * k, halvedRow<false>(src + 8 * k, 16));
        if (k < destwidth)  // 1 to 15 pixels out, twice as many in
            _mm512_mask_storeu_epi32(dest + 4 * k, firstPixels(destwidth - k), halvedRow<false>(src + 8 * k, destwidth - k));
    }
}

void halveBothAvx512(const byte_t *src, ptrdiff_t srcpitch, byte_t *dest, int destwidth, int destheight,
                     ptrdiff_t destpitch)
{
    halveBothColumns<false>(src, srcpitch, dest, destwidth, destheight, destpitch);
}

void halveBothReplicatedAvx512(const byte_t *src, ptrdiff_t srcpitch, byte_t *dest, int destwidth, int destheight,
                               ptrdiff_t destpitch)
{
    halveBothColumns<true>(src, srcpitch, dest, destwidth, destheight, destpitch);
}

void imageHalveYAvx512(const byte_t *src, int widthPx, int, int srcpitch, byte_t *dest, int destheight, int destpitch)
{
    const int bytes = widthPx * 4;
    for (int k = 0; k < destheight; k++, dest += destpitch) {
        const byte_t *a = src + static_cast<ptrdiff_t>(2 * k) * srcpitch;
        const byte_t *b = a + srcpitch;
        int c = 0;
        for (; c + 64 <= bytes; c += 64)
            _mm512_storeu_si512(dest + c, averageDown(_mm512_loadu_si512(a + c), _mm512_loadu_si512(b + c)));
        if (c < bytes) {
            const __mmask64 mask = firstBytes(bytes - c);
            const __m512i out = averageDown(_mm512_maskz_loadu_epi8(mask, a + c), _mm512_maskz_loadu_epi8(mask, b + c));
            _mm512_mask_storeu_epi8(dest + c, mask, out);
        }
    }
}
