// AVX2 passes, compiled for AVX2 and chosen only where the processor has it. Same lane
// arithmetic as the SSE2 passes, twice as wide:
//   width pass:  the same source column of four rows (a 4 x 4 transpose of 32-bit pixels)
//   height pass: eight neighbouring pixels of one row
#include "resize.h"

#include "halveboth.h"
#include "replicatelanes.h"
#include "shrinkmath.h"
#include "shrinkschedule.h"

#include <immintrin.h>

namespace {

// Shrinks four rows side by side, each run of four 16-bit lanes being one row's pixel. sum holds
// what the open destination pixel has gathered so far, so take must see the source columns from
// left to right, with factor and out set before the first.
struct FourRowShrink {
    __m256i sum = _mm256_setzero_si256();
    __m256i factor;
    byte_t *out[4];

    void emit(__m256i total)
    {
        // The pack works within each 128-bit half, so rows 0 and 1 land in the low eight bytes of
        // the lower half and rows 2 and 3 in those of the upper. The second operand only fills
        // bytes that are not stored.
        const __m256i packed = _mm256_packus_epi16(_mm256_mulhi_epu16(total, factor), total);
        const __m128i rows01 = _mm256_castsi256_si128(packed);
        const __m128i rows23 = _mm256_extracti128_si256(packed, 1);
        store32(out[0], rows01);
        store32(out[1], _mm_srli_si128(rows01, 4));
        store32(out[2], rows23);
        store32(out[3], _mm_srli_si128(rows23, 4));
        for (byte_t *&row : out)
            row += 4;
    }

    // From 3 pixels to 2 the factor is 43690. With sum 90, v 90 and w1 32768, the split adds 45,
    // emits 135 * 43690 >> 16 = 89 and leaves the other 45 to start the next pixel.
    void take(__m256i v, ShrinkOp op, uint16_t w1)
    {
        if (op == ShrinkOp::whole) {
            sum = _mm256_add_epi16(sum, v);
        } else if (op == ShrinkOp::wholeEnd) {
            // The closing pixel is added unweighted: a 16-bit weight stops at 65535, which would
            // turn 255 into 254.
            emit(_mm256_add_epi16(sum, v));
            sum = _mm256_setzero_si256();
        } else {
            const __m256i first = _mm256_mulhi_epu16(v, _mm256_set1_epi16(static_cast<short>(w1)));
            emit(_mm256_add_epi16(sum, first));
            sum = _mm256_mulhi_epu16(v, _mm256_set1_epi16(static_cast<short>(kWholePixel - w1)));
        }
    }
};

void shrinkXScheduled(const byte_t *srcptr, int srcwidth, int srcheight, int srcpitch, byte_t *destptr,
                      int destpitch, const WidthSchedule &schedule, uint16_t factor)
{
    // Six rows make two rounds, the second over rows 4, 5, 5 and 5.
    for (int y = 0; y < srcheight; y += 4) {
        // Rows past the last one repeat it; their stores then write the last row's bytes again.
        const byte_t *row[4];
        FourRowShrink shrink;
        shrink.factor = _mm256_set1_epi16(static_cast<short>(factor));
        for (int r = 0; r < 4; r++) {
            const int source = y + r < srcheight ? y + r : srcheight - 1;
            row[r] = srcptr + static_cast<ptrdiff_t>(source) * srcpitch;
            shrink.out[r] = destptr + static_cast<ptrdiff_t>(source) * destpitch;
        }
        int i = 0;
        for (; i + 4 <= srcwidth; i += 4) {
            const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row[0] + 4 * i));
            const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row[1] + 4 * i));
            const __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row[2] + 4 * i));
            const __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row[3] + 4 * i));
            const __m128i t0 = _mm_unpacklo_epi32(r0, r1);  // a0 b0 a1 b1
            const __m128i t1 = _mm_unpacklo_epi32(r2, r3);  // c0 d0 c1 d1
            const __m128i t2 = _mm_unpackhi_epi32(r0, r1);  // a2 b2 a3 b3
            const __m128i t3 = _mm_unpackhi_epi32(r2, r3);  // c2 d2 c3 d3
            const __m128i column[4] = {_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1),
                                       _mm_unpacklo_epi64(t2, t3), _mm_unpackhi_epi64(t2, t3)};
            for (int j = 0; j < 4; j++)
                shrink.take(_mm256_cvtepu8_epi16(column[j]), schedule.op[i + j], schedule.w1[i + j]);
        }
        // The last 0 to 3 columns are gathered four bytes a row, as a 16-byte load would read past
        // the row's pixels.
        for (; i < srcwidth; i++) {
            const __m128i ab = _mm_unpacklo_epi32(load32(row[0] + 4 * i), load32(row[1] + 4 * i));
            const __m128i cd = _mm_unpacklo_epi32(load32(row[2] + 4 * i), load32(row[3] + 4 * i));
            shrink.take(_mm256_cvtepu8_epi16(_mm_unpacklo_epi64(ab, cd)), schedule.op[i], schedule.w1[i]);
        }
    }
}

// Adds sixteen channels of one source row to their sums in line, which must be 32-byte aligned.
// outLanes is set only when a destination row closes; on whole it keeps the caller's value.
inline void takeRowLanes(__m256i v, __m256i *line, ShrinkOp op, __m256i w1, __m256i w2, __m256i factor,
                         __m256i &outLanes)
{
    if (op == ShrinkOp::whole) {
        _mm256_store_si256(line, _mm256_add_epi16(_mm256_load_si256(line), v));
    } else if (op == ShrinkOp::wholeEnd) {
        outLanes = _mm256_mulhi_epu16(_mm256_add_epi16(_mm256_load_si256(line), v), factor);
        _mm256_store_si256(line, _mm256_setzero_si256());
    } else {
        const __m256i first = _mm256_mulhi_epu16(v, w1);
        outLanes = _mm256_mulhi_epu16(_mm256_add_epi16(_mm256_load_si256(line), first), factor);
        _mm256_store_si256(line, _mm256_mulhi_epu16(v, w2));
    }
}

// floor((a + b) / 2) in every byte: pavgb rounds up, so the low bit of a ^ b comes off again.
inline __m256i averageDown(__m256i a, __m256i b)
{
    // For 3 and 4 pavgb gives 4 and the low bit of 3 ^ 4 takes 1 off, leaving 3; for 3 and 5 it
    // gives 4 and nothing comes off.
    return _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1)));
}

// Pixels 0-7 of a and 8-15 of b: the means of their eight pairs, in order.
inline __m256i halvePairs(__m256i a, __m256i b)
{
    const __m256i split = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const __m256i a2 = _mm256_permutevar8x32_epi32(a, split);  // p0 p2 p4 p6 | p1 p3 p5 p7
    const __m256i b2 = _mm256_permutevar8x32_epi32(b, split);  // p8 ... p14 | p9 ... p15
    // 0x20 joins the low halves into p0 p2 ... p14 and 0x31 the high halves into p1 p3 ... p15, so
    // lane n averages pixels 2n and 2n + 1.
    return averageDown(_mm256_permute2x128_si256(a2, b2, 0x20), _mm256_permute2x128_si256(a2, b2, 0x31));
}

struct Avx2Pixels {
    typedef __m256i Vector;
    static constexpr int kPixels = 8;
    static Vector load(const byte_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
    static void store(byte_t *p, Vector v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }
    static Vector replicated(Vector v) { return replicatedLanes(v); }
    // The :: matters: without it the name would find this member, which would then call itself
    // without end.
    static Vector averageDown(Vector a, Vector b) { return ::averageDown(a, b); }
    static Vector halvePairs(Vector a, Vector b) { return ::halvePairs(a, b); }
};

} // namespace

void halveBothAvx2(const byte_t *src, ptrdiff_t srcpitch, byte_t *dest, int destwidth, int destheight,
                   ptrdiff_t destpitch)
{
    halveBothColumns<Avx2Pixels, false>(src, srcpitch, dest, destwidth, destheight, destpitch, halveBothSse2);
}

void halveBothReplicatedAvx2(const byte_t *src, ptrdiff_t srcpitch, byte_t *dest, int destwidth, int destheight,
                             ptrdiff_t destpitch)
{
    halveBothColumns<Avx2Pixels, true>(src, srcpitch, dest, destwidth, destheight, destpitch,
                                       halveBothReplicatedSse2);
}

// The open destination row's sums stay in state.line between calls, so the next batch needs the
// same state and widthPx, and the rows must come in order.
byte_t *shrinkRowsAvx2(HeightPassState &state, const byte_t *srcptr, int widthPx, int rows, int srcpitch,
                       byte_t *destptr, int destpitch)
{
    // Taken in whole 32-byte groups: the last group's spare lanes hold sums of nothing.
    uint16_t *tempLine = state.line;
    const __m256i factor = _mm256_set1_epi16(static_cast<short>(state.factor));
    const int bytes = widthPx * 4;
    int y = 0;
    walkShrinkSchedule(rows, state.step, state.remainder, [&](ShrinkOp op, uint32_t w1) {
        const byte_t *src = srcptr + static_cast<ptrdiff_t>(y++) * srcpitch;
        const __m256i w1v = _mm256_set1_epi16(static_cast<short>(w1));
        const __m256i w2v = _mm256_set1_epi16(static_cast<short>(kWholePixel - w1));
        // Nine pixels are 36 bytes: one full group, then one of 4 bytes and 28 zeros. Rounding up
        // stays inside state.line, whose 8192 sums are a multiple of 32.
        for (int c = 0; c < bytes; c += 32) {
            // A short last group is staged through a zeroed block, so nothing past the row is read
            // or written.
            const int count = bytes - c < 32 ? bytes - c : 32;
            alignas(32) byte_t staged[32] = {};
            const byte_t *from = src + c;
            if (count < 32) {
                memcpy(staged, from, static_cast<size_t>(count));
                from = staged;
            }
            const __m128i lo8 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
            const __m128i hi8 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + 16));
            // c counts channels, and a group's 32 sums fill two registers: line takes the first
            // 16, line + 1 the rest.
            __m256i *line = reinterpret_cast<__m256i *>(tempLine + c);
            __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
            takeRowLanes(_mm256_cvtepu8_epi16(lo8), line, op, w1v, w2v, factor, lo);
            takeRowLanes(_mm256_cvtepu8_epi16(hi8), line + 1, op, w1v, w2v, factor, hi);
            if (op == ShrinkOp::whole)
                continue;
            // The pack interleaves the halves as lo, hi, lo, hi in 64-bit pieces; swapping the
            // middle two puts the 32 bytes back in column order.
            const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), _MM_SHUFFLE(3, 1, 2, 0));
            if (count == 32) {
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(destptr + c), packed);
            } else {
                // staged can take the output because its input is already in lo8 and hi8.
                _mm256_store_si256(reinterpret_cast<__m256i *>(staged), packed);
                memcpy(destptr + c, staged, static_cast<size_t>(count));
            }
        }
        // The step comes after the last group, since all groups of a source row write to the same
        // destination row.
        if (op != ShrinkOp::whole)
            destptr += destpitch;
    });
    return destptr;
}

void imageShrinkXAvx2(const byte_t *srcptr, int srcwidth, int srcheight, int srcpitch, byte_t *destptr,
                      int destwidth, int destpitch)
{
    const ShrinkFactors f = shrinkFactors(srcwidth, destwidth);
    WidthSchedule schedule;
    // One schedule serves all rows, as it depends only on the widths. shrinkWidth keeps srcwidth
    // within kMaxScheduledPx by sending wider rows to the portable pass.
    buildSchedule(srcwidth, f.step, schedule);
    shrinkXScheduled(srcptr, srcwidth, srcheight, srcpitch, destptr, destpitch, schedule, f.factor);
}
