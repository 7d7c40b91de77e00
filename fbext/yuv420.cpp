/*
 * Converts RGBA to YUV 4:2:0 in scalar code and holds the table that gives each SIMD level its
 * row-pair converter. yuv420RowPairPortable hands each 2x2 block to yuv420Block, which computes
 * four lumas, then one chroma pair from the block's channel sums.
 */
#include "yuv420.h"

namespace {

inline byte_t lumaOf(const byte_t *p)
{
    return static_cast<byte_t>((kLumaR * p[0] + kLumaG * p[1] + kLumaB * p[2] + kLumaOffset) >> kLumaShift);
}

inline byte_t chromaOf(int cr, int cg, int cb, int sumR, int sumG, int sumB)
{
    // The shift also divides the four-pixel sums by 4, so rounding happens only once. For white
    // the weighted sums cancel, leaving 16842752 >> 17 = 128.
    return static_cast<byte_t>((cr * sumR + cg * sumG + cb * sumB + kChromaOffset) >> kChromaShift);
}

} // namespace

void yuv420Block(const byte_t *topLeft, const byte_t *topRight, const byte_t *bottomLeft,
                 const byte_t *bottomRight, byte_t *yTop, byte_t *yBottom, byte_t *u, byte_t *v)
{
    yTop[0] = lumaOf(topLeft);
    yTop[1] = lumaOf(topRight);
    yBottom[0] = lumaOf(bottomLeft);
    yBottom[1] = lumaOf(bottomRight);
    const int sumR = topLeft[0] + topRight[0] + bottomLeft[0] + bottomRight[0];
    const int sumG = topLeft[1] + topRight[1] + bottomLeft[1] + bottomRight[1];
    const int sumB = topLeft[2] + topRight[2] + bottomLeft[2] + bottomRight[2];
    *u = chromaOf(kCbR, kCbG, kCbB, sumR, sumG, sumB);
    *v = chromaOf(kCrR, kCrG, kCrB, sumR, sumG, sumB);
}

void yuv420RowPairPortable(const byte_t *top, const byte_t *bottom, int blocks, byte_t *yTop, byte_t *yBottom,
                           byte_t *u, byte_t *v)
{
    for (int i = 0; i < blocks; i++, top += 8, bottom += 8, yTop += 2, yBottom += 2)
        yuv420Block(top, top + 4, bottom, bottom + 4, yTop, yBottom, u + i, v + i);
}

// Indexed by SIMD level. Without FBEXT_AVX512 the last row repeats AVX2, so the table keeps its
// length and yuv420RowPairAvx512 is not referenced.
constexpr Yuv420Kernels yuv420KernelsByLevel[kSimdLevels] = {
    {"portable", yuv420RowPairPortable},
    {"sse2", yuv420RowPairSse2},
    {"avx2", yuv420RowPairAvx2},
#ifdef FBEXT_AVX512
    {"avx512", yuv420RowPairAvx512},
#else
    {"avx2", yuv420RowPairAvx2},
#endif
};
static_assert(hasEveryLevel(yuv420KernelsByLevel), "a row for every level");
