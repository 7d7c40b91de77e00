// SSE2 passes. A channel sum lives in a 16-bit lane, so one register holds two pixels:
//   width pass:  the same source column of two rows, sharing the width schedule
//   height pass: two neighbouring pixels of one row, sharing the row's step
// paddw wraps, pmulhuw keeps the high half and packuswb saturates the signed 16-bit value:
// exactly the lane operations the portable passes spell out.
#include "resize.h"

#include "halveboth.h"
#include "replicatelanes.h"
#include "shrinkmath.h"
#include "shrinkschedule.h"

#include <emmintrin.h>

namespace {

// floor((a + b) / 2) in every byte, without widening: a & b holds the common bits, (a ^ b) >> 1
// half of the others.
inline __m128i averageDown(__m128i a, __m128i b)
{
    const __m128i half = _mm_and_si128(_mm_srli_epi16(_mm_xor_si128(a, b), 1), _mm_set1_epi8(0x7F));
    return _mm_add_epi8(_mm_and_si128(a, b), half);
}

// Pixels 0-3 of a and 4-7 of b: the means of the pairs (0, 1), (2, 3), (4, 5) and (6, 7).
inline __m128i halvePairs(__m128i a, __m128i b)
{
    const __m128i a2 = _mm_shuffle_epi32(a, _MM_SHUFFLE(3, 1, 2, 0));  // p0 p2 p1 p3
    const __m128i b2 = _mm_shuffle_epi32(b, _MM_SHUFFLE(3, 1, 2, 0));  // p4 p6 p5 p7
    return averageDown(_mm_unpacklo_epi64(a2, b2), _mm_unpackhi_epi64(a2, b2));
}

struct Sse2Pixels {
    typedef __m128i Vector;
    static constexpr int kPixels = 4;
    static Vector load(const byte_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
    static void store(byte_t *p, Vector v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
    static Vector replicated(Vector v) { return replicatedLanes(v); }
    static Vector averageDown(Vector a, Vector b) { return ::averageDown(a, b); }
    static Vector halvePairs(Vector a, Vector b) { return ::halvePairs(a, b); }
};

// Two rows' column i, widened: lanes 0-3 the channels of row 0, lanes 4-7 those of row 1.
struct TwoRowColumns {
    __m128i column[4];
};

inline TwoRowColumns loadFourColumns(const byte_t *row0, const byte_t *row1)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row0));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row1));
    const __m128i lo = _mm_unpacklo_epi32(a, b);  // a0 b0 a1 b1
    const __m128i hi = _mm_unpackhi_epi32(a, b);  // a2 b2 a3 b3
    return {{_mm_unpacklo_epi8(lo, zero), _mm_unpackhi_epi8(lo, zero), _mm_unpacklo_epi8(hi, zero),
             _mm_unpackhi_epi8(hi, zero)}};
}

struct TwoRowShrink {
    __m128i sum = _mm_setzero_si128();
    __m128i factor;
    byte_t *out0;
    byte_t *out1;

    void emit(__m128i total)
    {
        const __m128i packed = _mm_packus_epi16(_mm_mulhi_epu16(total, factor), total);
        store32(out0, packed);
        store32(out1, _mm_srli_si128(packed, 4));
        out0 += 4;
        out1 += 4;
    }

    void take(__m128i v, ShrinkOp op, uint16_t w1)
    {
        if (op == ShrinkOp::whole) {
            sum = _mm_add_epi16(sum, v);
        } else if (op == ShrinkOp::wholeEnd) {
            emit(_mm_add_epi16(sum, v));
            sum = _mm_setzero_si128();
        } else {
            const __m128i first = _mm_mulhi_epu16(v, _mm_set1_epi16(static_cast<short>(w1)));
            emit(_mm_add_epi16(sum, first));
            sum = _mm_mulhi_epu16(v, _mm_set1_epi16(static_cast<short>(kWholePixel - w1)));
        }
    }
};

void shrinkXScheduled(const byte_t *srcptr, int srcwidth, int srcheight, int srcpitch, byte_t *destptr,
                      int destpitch, const WidthSchedule &schedule, uint16_t factor)
{
    for (int y = 0; y < srcheight; y += 2) {
        // An odd last row is paired with itself; both halves then store the same bytes.
        const int pair = y + 1 < srcheight ? 1 : 0;
        const byte_t *row0 = srcptr + static_cast<ptrdiff_t>(y) * srcpitch;
        const byte_t *row1 = row0 + pair * static_cast<ptrdiff_t>(srcpitch);
        TwoRowShrink shrink;
        shrink.factor = _mm_set1_epi16(static_cast<short>(factor));
        shrink.out0 = destptr + static_cast<ptrdiff_t>(y) * destpitch;
        shrink.out1 = shrink.out0 + pair * static_cast<ptrdiff_t>(destpitch);
        int i = 0;
        for (; i + 4 <= srcwidth; i += 4) {
            const TwoRowColumns columns = loadFourColumns(row0 + 4 * i, row1 + 4 * i);
            for (int j = 0; j < 4; j++)
                shrink.take(columns.column[j], schedule.op[i + j], schedule.w1[i + j]);
        }
        for (; i < srcwidth; i++) {
            const __m128i both = _mm_unpacklo_epi32(load32(row0 + 4 * i), load32(row1 + 4 * i));
            shrink.take(_mm_unpacklo_epi8(both, _mm_setzero_si128()), schedule.op[i], schedule.w1[i]);
        }
    }
}

// One source row into the line store, eight channel sums (two pixels) at a time.
inline void takeRowLanes(__m128i v, __m128i *line, ShrinkOp op, __m128i w1, __m128i w2, __m128i factor,
                         __m128i &outLanes)
{
    if (op == ShrinkOp::whole) {
        *line = _mm_add_epi16(*line, v);
    } else if (op == ShrinkOp::wholeEnd) {
        outLanes = _mm_mulhi_epu16(_mm_add_epi16(*line, v), factor);
        *line = _mm_setzero_si128();
    } else {
        outLanes = _mm_mulhi_epu16(_mm_add_epi16(*line, _mm_mulhi_epu16(v, w1)), factor);
        *line = _mm_mulhi_epu16(v, w2);
    }
}

} // namespace

byte_t *shrinkRowsSse2(HeightPassState &state, const byte_t *srcptr, int widthPx, int rows, int srcpitch,
                       byte_t *destptr, int destpitch)
{
    uint16_t *tempLine = state.line;
    __m128i *line = reinterpret_cast<__m128i *>(tempLine);
    const __m128i factor = _mm_set1_epi16(static_cast<short>(state.factor));
    const __m128i zero = _mm_setzero_si128();
    const int bytes = widthPx * 4;
    int y = 0;
    walkShrinkSchedule(rows, state.step, state.remainder, [&](ShrinkOp op, uint32_t w1) {
        const byte_t *src = srcptr + static_cast<ptrdiff_t>(y++) * srcpitch;
        const __m128i w1v = _mm_set1_epi16(static_cast<short>(w1));
        const __m128i w2v = _mm_set1_epi16(static_cast<short>(kWholePixel - w1));
        int c = 0;
        for (; c + 16 <= bytes; c += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + c));
            __m128i lo = zero, hi = zero;
            takeRowLanes(_mm_unpacklo_epi8(v, zero), line + c / 8, op, w1v, w2v, factor, lo);
            takeRowLanes(_mm_unpackhi_epi8(v, zero), line + c / 8 + 1, op, w1v, w2v, factor, hi);
            if (op != ShrinkOp::whole)
                _mm_storeu_si128(reinterpret_cast<__m128i *>(destptr + c), _mm_packus_epi16(lo, hi));
        }
        // The last one to three pixels, a pixel at a time in the low half of a lane group.
        for (; c < bytes; c += 4) {
            alignas(16) uint16_t lanes[8];
            _mm_store_si128(reinterpret_cast<__m128i *>(lanes), _mm_setzero_si128());
            memcpy(lanes, tempLine + c, 8);
            __m128i sums = _mm_load_si128(reinterpret_cast<const __m128i *>(lanes));
            __m128i out = zero;
            takeRowLanes(_mm_unpacklo_epi8(load32(src + c), zero), &sums, op, w1v, w2v, factor, out);
            _mm_store_si128(reinterpret_cast<__m128i *>(lanes), sums);
            memcpy(tempLine + c, lanes, 8);
            if (op != ShrinkOp::whole)
                store32(destptr + c, _mm_packus_epi16(out, out));
        }
        if (op != ShrinkOp::whole)
            destptr += destpitch;
    });
    return destptr;
}

void imageShrinkXSse2(const byte_t *srcptr, int srcwidth, int srcheight, int srcpitch, byte_t *destptr,
                      int destwidth, int destpitch)
{
    const ShrinkFactors f = shrinkFactors(srcwidth, destwidth);
    WidthSchedule schedule;
    buildSchedule(srcwidth, f.step, schedule);
    shrinkXScheduled(srcptr, srcwidth, srcheight, srcpitch, destptr, destpitch, schedule, f.factor);
}

// Width pass at exactly two source pixels per destination pixel.
void imageHalveXSse2(const byte_t *src, int, int rows, int srcpitch, byte_t *dest, int destwidth, int destpitch)
{
    for (int y = 0; y < rows; y++, src += srcpitch, dest += destpitch) {
        int k = 0;
        for (; k + 4 <= destwidth; k += 4)
            Sse2Pixels::store(dest + 4 * k, halvePairs(Sse2Pixels::load(src + 8 * k), Sse2Pixels::load(src + 8 * k + 16)));
        for (; k < destwidth; k++)
            for (int c = 0; c < 4; c++)
                dest[4 * k + c] = averageDown(src[8 * k + c], src[8 * k + 4 + c]);
    }
}

// Height pass at exactly two source rows per destination row.
void imageHalveYSse2(const byte_t *src, int widthPx, int, int srcpitch, byte_t *dest, int destheight, int destpitch)
{
    const int bytes = widthPx * 4;
    for (int k = 0; k < destheight; k++, dest += destpitch) {
        const byte_t *a = src + static_cast<ptrdiff_t>(2 * k) * srcpitch;
        const byte_t *b = a + srcpitch;
        int c = 0;
        for (; c + 16 <= bytes; c += 16) {
            const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + c));
            const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + c));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dest + c), averageDown(va, vb));
        }
        for (; c < bytes; c++)
            dest[c] = averageDown(a[c], b[c]);
    }
}

void halveBothSse2(const byte_t *src, ptrdiff_t srcpitch, byte_t *dest, int destwidth, int destheight,
                   ptrdiff_t destpitch)
{
    halveBothColumns<Sse2Pixels, false>(src, srcpitch, dest, destwidth, destheight, destpitch, halveBothPortable);
}

void halveBothReplicatedSse2(const byte_t *src, ptrdiff_t srcpitch, byte_t *dest, int destwidth, int destheight,
                             ptrdiff_t destpitch)
{
    halveBothColumns<Sse2Pixels, true>(src, srcpitch, dest, destwidth, destheight, destpitch,
                                       halveBothReplicatedPortable);
}
