// The portable passes, written lane by lane as the 4 x 16-bit arithmetic defines them, and the
// run-time choice of the passes the readout uses.
#include "resize.h"

#include "shrinkmath.h"
#include "simdlevel.h"

void imageShrinkXPortable(const byte_t *srcptr, int srcwidth, int srcheight, int srcpitch, byte_t *destptr,
                          int destwidth, int destpitch)
{
    if (destwidth > srcwidth)
        destwidth = srcwidth;
    if (destwidth < 1 || srcheight < 1)
        return;
    if (destwidth == srcwidth) {
        copyRows(srcptr, srcwidth, srcheight, srcpitch, destptr, destpitch);
        return;
    }
    const ShrinkFactors f = shrinkFactors(srcwidth, destwidth);
    for (int y = 0; y < srcheight; y++) {
        const byte_t *src = srcptr + static_cast<ptrdiff_t>(y) * srcpitch;
        byte_t *out = destptr + static_cast<ptrdiff_t>(y) * destpitch;
        uint16_t sum[4] = {0, 0, 0, 0};
        walkShrinkSchedule(srcwidth, f.step, [&](ShrinkOp op, uint32_t w1) {
            for (int c = 0; c < 4; c++) {
                const uint32_t v = src[c];
                if (op == ShrinkOp::split) {
                    out[c] = emitChannel(static_cast<uint16_t>(sum[c] + weightedPart(v, w1)), f.factor);
                    sum[c] = weightedPart(v, kWholePixel - w1);
                } else {
                    sum[c] = static_cast<uint16_t>(sum[c] + v);
                    if (op == ShrinkOp::wholeEnd) {
                        out[c] = emitChannel(sum[c], f.factor);
                        sum[c] = 0;
                    }
                }
            }
            if (op != ShrinkOp::whole)
                out += 4;
            src += 4;
        });
    }
}

// One strip of at most kLineStorePx columns; columns are independent, so wider images are shrunk
// strip by strip with the same result a wider line store would give.
static void shrinkYStripPortable(const byte_t *srcptr, int widthPx, int srcheight, int srcpitch, byte_t *destptr,
                                 int destpitch, ShrinkFactors f)
{
    uint16_t tempLine[kLineStorePx * 4] = {};
    const int channels = widthPx * 4;
    int y = 0;
    walkShrinkSchedule(srcheight, f.step, [&](ShrinkOp op, uint32_t w1) {
        const byte_t *src = srcptr + static_cast<ptrdiff_t>(y++) * srcpitch;
        for (int c = 0; c < channels; c++) {
            const uint32_t v = src[c];
            if (op == ShrinkOp::split) {
                destptr[c] = emitChannel(static_cast<uint16_t>(tempLine[c] + weightedPart(v, w1)), f.factor);
                tempLine[c] = weightedPart(v, kWholePixel - w1);
            } else {
                tempLine[c] = static_cast<uint16_t>(tempLine[c] + v);
                if (op == ShrinkOp::wholeEnd) {
                    destptr[c] = emitChannel(tempLine[c], f.factor);
                    tempLine[c] = 0;
                }
            }
        }
        if (op != ShrinkOp::whole)
            destptr += destpitch;
    });
}

void imageShrinkYPortable(const byte_t *srcptr, int srcwidth, int srcheight, int srcpitch, byte_t *destptr,
                          int destheight, int destpitch)
{
    if (destheight > srcheight)
        destheight = srcheight;
    if (destheight < 1 || srcwidth < 1)
        return;
    if (destheight == srcheight) {
        copyRows(srcptr, srcwidth, srcheight, srcpitch, destptr, destpitch);
        return;
    }
    const ShrinkFactors f = shrinkFactors(srcheight, destheight);
    for (int x = 0; x < srcwidth; x += kLineStorePx) {
        const int strip = srcwidth - x < kLineStorePx ? srcwidth - x : kLineStorePx;
        shrinkYStripPortable(srcptr + x * 4, strip, srcheight, srcpitch, destptr + x * 4, destpitch, f);
    }
}

void imageShrinkX(const byte_t *srcptr, int srcwidth, int srcheight, int srcpitch, byte_t *destptr,
                  int destwidth, int destpitch)
{
    switch (simdLevel()) {
    case SimdLevel::avx2:
        return imageShrinkXAvx2(srcptr, srcwidth, srcheight, srcpitch, destptr, destwidth, destpitch);
    case SimdLevel::sse2:
        return imageShrinkXSse2(srcptr, srcwidth, srcheight, srcpitch, destptr, destwidth, destpitch);
    default:
        return imageShrinkXPortable(srcptr, srcwidth, srcheight, srcpitch, destptr, destwidth, destpitch);
    }
}

void imageShrinkY(const byte_t *srcptr, int srcwidth, int srcheight, int srcpitch, byte_t *destptr,
                  int destheight, int destpitch)
{
    switch (simdLevel()) {
    case SimdLevel::avx2:
        return imageShrinkYAvx2(srcptr, srcwidth, srcheight, srcpitch, destptr, destheight, destpitch);
    case SimdLevel::sse2:
        return imageShrinkYSse2(srcptr, srcwidth, srcheight, srcpitch, destptr, destheight, destpitch);
    default:
        return imageShrinkYPortable(srcptr, srcwidth, srcheight, srcpitch, destptr, destheight, destpitch);
    }
}
