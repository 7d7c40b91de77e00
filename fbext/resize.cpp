// The portable passes, written lane by lane as the 4 x 16-bit arithmetic defines them; the
// table of kernels by level; and the two dispatchers, the one place that deals with sizes
// outside the kernels' preconditions.
#include "resize.h"

#include "replicate.h"
#include "shrinkmath.h"

void imageShrinkXPortable(const byte_t *srcptr, int srcwidth, int srcheight, int srcpitch, byte_t *destptr,
                          int destwidth, int destpitch)
{
    const ShrinkFactors f = shrinkFactors(srcwidth, destwidth);
    for (int y = 0; y < srcheight; y++) {
        const byte_t *src = srcptr + static_cast<ptrdiff_t>(y) * srcpitch;
        byte_t *out = destptr + static_cast<ptrdiff_t>(y) * destpitch;
        uint16_t sum[4] = {0, 0, 0, 0};
        walkShrinkSchedule(srcwidth, f.step, [&](ShrinkOp op, uint32_t w1) {
            for (int c = 0; c < 4; c++)
                shrinkStep(op, w1, f.factor, src[c], sum[c], out[c]);
            if (op != ShrinkOp::whole)
                out += 4;
            src += 4;
        });
    }
}

HeightPassState::HeightPassState(int srcheight, int destheight) : line{}
{
    const ShrinkFactors f = shrinkFactors(srcheight, destheight);
    step = f.step;
    factor = f.factor;
    remainder = f.step;
}

byte_t *shrinkRowsPortable(HeightPassState &state, const byte_t *srcptr, int widthPx, int rows, int srcpitch,
                           byte_t *destptr, int destpitch)
{
    const int channels = widthPx * 4;
    int y = 0;
    walkShrinkSchedule(rows, state.step, state.remainder, [&](ShrinkOp op, uint32_t w1) {
        const byte_t *src = srcptr + static_cast<ptrdiff_t>(y++) * srcpitch;
        for (int c = 0; c < channels; c++)
            shrinkStep(op, w1, state.factor, src[c], state.line[c], destptr[c]);
        if (op != ShrinkOp::whole)
            destptr += destpitch;
    });
    return destptr;
}

void imageShrinkYPortable(const byte_t *srcptr, int srcwidth, int srcheight, int srcpitch, byte_t *destptr,
                          int destheight, int destpitch)
{
    HeightPassState state(srcheight, destheight);
    shrinkRowsPortable(state, srcptr, srcwidth, srcheight, srcpitch, destptr, destpitch);
}

namespace {

template <bool replicated>
void halveBothPixels(const byte_t *src, ptrdiff_t srcpitch, byte_t *dest, int destwidth, int destheight,
                     ptrdiff_t destpitch)
{
    for (int y = 0; y < destheight; y++, dest += destpitch) {
        const byte_t *a = src + 2 * y * srcpitch;
        const byte_t *b = a + srcpitch;
        for (int k = 0; k < destwidth; k++) {
            uint32_t quad[4];  // the pair in row a, then the pair in row b
            memcpy(quad, a + 8 * k, 8);
            memcpy(quad + 2, b + 8 * k, 8);
            if (replicated)
                for (uint32_t &p : quad)
                    p = replicatedPixel(p);
            byte_t in[16];
            memcpy(in, quad, 16);
            for (int c = 0; c < 4; c++)
                dest[4 * k + c] = averageDown(averageDown(in[c], in[4 + c]), averageDown(in[8 + c], in[12 + c]));
        }
    }
}

} // namespace

void halveBothPortable(const byte_t *src, ptrdiff_t srcpitch, byte_t *dest, int destwidth, int destheight,
                       ptrdiff_t destpitch)
{
    halveBothPixels<false>(src, srcpitch, dest, destwidth, destheight, destpitch);
}

void halveBothReplicatedPortable(const byte_t *src, ptrdiff_t srcpitch, byte_t *dest, int destwidth, int destheight,
                                 ptrdiff_t destpitch)
{
    halveBothPixels<true>(src, srcpitch, dest, destwidth, destheight, destpitch);
}

// The vector kernels at exactly two pixels to one are bound by memory once the picture is out of
// cache, not so while it is in: AVX2 keeps the SSE2 ones, AVX-512 has its own.
constexpr ShrinkKernels shrinkKernelsByLevel[kSimdLevels] = {
    {"portable", imageShrinkXPortable, shrinkRowsPortable, imageShrinkXPortable, imageShrinkYPortable,
     halveBothPortable, halveBothReplicatedPortable},
    {"sse2", imageShrinkXSse2, shrinkRowsSse2, imageHalveXSse2, imageHalveYSse2, halveBothSse2,
     halveBothReplicatedSse2},
    {"avx2", imageShrinkXAvx2, shrinkRowsAvx2, imageHalveXSse2, imageHalveYSse2, halveBothAvx2,
     halveBothReplicatedAvx2},
#ifdef FBEXT_AVX512
    {"avx512", imageShrinkXAvx2, shrinkRowsAvx2, imageHalveXAvx512, imageHalveYAvx512, halveBothAvx512,
     halveBothReplicatedAvx512},
#else
    {"avx2", imageShrinkXAvx2, shrinkRowsAvx2, imageHalveXSse2, imageHalveYSse2, halveBothAvx2,
     halveBothReplicatedAvx2},
#endif
};
static_assert(hasEveryLevel(shrinkKernelsByLevel), "a row for every level");

namespace {

// Deals with the sizes the kernels are not given, for either axis: srcsize and dest along the
// shrunk axis, across the other. False when the pass is already done.
bool kernelNeeded(const byte_t *srcptr, int srcwidth, int srcheight, int srcpitch, byte_t *destptr, int destpitch,
                  int srcsize, int across, int &dest)
{
    if (dest > srcsize)
        dest = srcsize;
    if (dest < 1 || across < 1)
        return false;
    if (dest == srcsize) {
        copyRows(srcptr, srcwidth, srcheight, srcpitch, destptr, destpitch);
        return false;
    }
    return true;
}

} // namespace

void shrinkWidth(const ShrinkKernels &kernels, const byte_t *srcptr, int srcwidth, int srcheight, int srcpitch,
                 byte_t *destptr, int destwidth, int destpitch)
{
    if (!kernelNeeded(srcptr, srcwidth, srcheight, srcpitch, destptr, destpitch, srcwidth, srcheight, destwidth))
        return;
    // Rows wider than the vector passes can schedule take the portable pass.
    const ShrinkKernels &use = srcwidth > kMaxScheduledPx ? shrinkKernelsByLevel[0] : kernels;
    ShrinkPass *pass = isHalving(shrinkFactors(srcwidth, destwidth)) ? use.halveX : use.shrinkX;
    pass(srcptr, srcwidth, srcheight, srcpitch, destptr, destwidth, destpitch);
}

void shrinkHeight(const ShrinkKernels &kernels, const byte_t *srcptr, int srcwidth, int srcheight, int srcpitch,
                  byte_t *destptr, int destheight, int destpitch)
{
    if (!kernelNeeded(srcptr, srcwidth, srcheight, srcpitch, destptr, destpitch, srcheight, srcwidth, destheight))
        return;
    const bool halving = isHalving(shrinkFactors(srcheight, destheight));
    // Columns are independent, so strips of one line store's width give the result a wider
    // line store would.
    for (int x = 0; x < srcwidth; x += kLineStorePx) {
        const int strip = srcwidth - x < kLineStorePx ? srcwidth - x : kLineStorePx;
        if (halving) {
            kernels.halveY(srcptr + x * 4, strip, srcheight, srcpitch, destptr + x * 4, destheight, destpitch);
        } else {
            HeightPassState state(srcheight, destheight);
            kernels.shrinkYRows(state, srcptr + x * 4, strip, srcheight, srcpitch, destptr + x * 4, destpitch);
        }
    }
}

HeightShrink::Mode HeightShrink::modeFor(int widthPx, int srcheight, int destheight)
{
    if (destheight > srcheight)
        destheight = srcheight;
    if (destheight < 1 || widthPx < 1)
        return Mode::nothing;
    if (destheight == srcheight)
        return Mode::copy;
    return isHalving(shrinkFactors(srcheight, destheight)) ? Mode::halve : Mode::shrink;
}

// A pass with nothing to compute keeps a valid schedule of one row to one.
HeightShrink::HeightShrink(const ShrinkKernels &kernels, int widthPx, int srcheight, int destheight, byte_t *destptr,
                           int destpitch)
    : kernels_(kernels), widthPx_(widthPx), mode_(modeFor(widthPx, srcheight, destheight)), dest_(destptr),
      destpitch_(destpitch), state_(mode_ == Mode::nothing ? 1 : srcheight,
                                    mode_ == Mode::nothing ? 1 : destheight > srcheight ? srcheight : destheight)
{
}

void HeightShrink::feed(const byte_t *rows, int count, int pitch)
{
    switch (mode_) {
    case Mode::nothing:
        return;
    case Mode::copy:
        copyRows(rows, widthPx_, count, pitch, dest_, destpitch_);
        dest_ += static_cast<ptrdiff_t>(count) * destpitch_;
        return;
    case Mode::halve:
        // Whole pairs from a pair boundary need no state; anything else goes through the schedule,
        // which meets a pair boundary again after the next odd batch.
        if (state_.atRowBoundary() && count % 2 == 0) {
            kernels_.halveY(rows, widthPx_, count, pitch, dest_, count / 2, destpitch_);
            dest_ += static_cast<ptrdiff_t>(count / 2) * destpitch_;
            return;
        }
        break;
    case Mode::shrink:
        break;
    }
    dest_ = kernels_.shrinkYRows(state_, rows, widthPx_, count, pitch, dest_, destpitch_);
}

void imageShrinkX(const byte_t *srcptr, int srcwidth, int srcheight, int srcpitch, byte_t *destptr,
                  int destwidth, int destpitch)
{
    shrinkWidth(pick(shrinkKernelsByLevel), srcptr, srcwidth, srcheight, srcpitch, destptr, destwidth, destpitch);
}

void imageShrinkY(const byte_t *srcptr, int srcwidth, int srcheight, int srcpitch, byte_t *destptr,
                  int destheight, int destpitch)
{
    shrinkHeight(pick(shrinkKernelsByLevel), srcptr, srcwidth, srcheight, srcpitch, destptr, destheight, destpitch);
}
