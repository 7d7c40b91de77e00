// Area-averaging shrink of 32-bit images in 16.16 fixed point, one axis per pass.
//
// Every destination pixel is the average of the source pixels, and fractions of pixels, that its
// area covers. The four bytes of a pixel go through the same arithmetic as four unsigned 16-bit
// lanes, and every step truncates:
//   step   = (src * 65536) / dest          source pixels per destination pixel, 16.16
//   F      = ((dest * 65536) / src) & 0xFFFF
//   part   = (v * w) >> 16                 the weighted part of channel v for weight w < 65536
//   sum    = whole pixels + parts, modulo 65536 (no wrap while src <= 257 * dest: 257 * 255 = 65535)
//   out    = (sum * F) >> 16, packed to a byte with unsigned saturation of the signed 16-bit value
// The readout shrinks width first, then height: both passes truncate, so the order is part of the
// result.
//
// The dispatchers below take any sizes: a destination size below 1 (or an empty other axis)
// writes nothing, and one at or above the source size (whose factor of one the 16-bit F cannot
// hold) copies the rows unchanged. The kernels are handed only what is left: sizes >= 1,
// dest < src <= 32767, src <= 257 * dest, images that do not overlap.
// Pitches are in bytes; only the first 4 * width bytes of each row are touched.
#pragma once

#include "simdlevel.h"
#include "vorn-basic.h"

#include <cstdint>

// One kernel signature for both axes: (src, srcwidth, srcheight, srcpitch, dest, destsize,
// destpitch), destsize being the width for the width pass and the height for the height pass.
typedef void ShrinkPass(const byte_t *, int, int, int, byte_t *, int, int);
ShrinkPass imageShrinkXPortable, imageShrinkYPortable;
ShrinkPass imageShrinkXSse2, imageShrinkYSse2, imageHalveXSse2, imageHalveYSse2;
ShrinkPass imageShrinkXAvx2, imageShrinkYAvx2;

// The portable row is the reference. Height passes see at most kLineStorePx columns at a time,
// vector width passes at most kMaxScheduledPx source pixels a row; the halving kernels serve
// src == 2 * dest exactly.
struct ShrinkKernels {
    const char *name;
    ShrinkPass *shrinkX;
    ShrinkPass *shrinkY;
    ShrinkPass *halveX;
    ShrinkPass *halveY;
};

extern const ShrinkKernels shrinkKernelsByLevel[kSimdLevels];

// Rows are shrunk from srcwidth to destwidth pixels; srcheight rows are written.
void shrinkWidth(const ShrinkKernels &kernels, const byte_t *srcptr, int srcwidth, int srcheight, int srcpitch,
                 byte_t *destptr, int destwidth, int destpitch);
// Columns are shrunk from srcheight to destheight rows; srcwidth pixels per row are written.
void shrinkHeight(const ShrinkKernels &kernels, const byte_t *srcptr, int srcwidth, int srcheight, int srcpitch,
                  byte_t *destptr, int destheight, int destpitch);

// The same with the kernels of this processor, or those FBEXT_SIMD names.
void imageShrinkX(const byte_t *srcptr, int srcwidth, int srcheight, int srcpitch, byte_t *destptr,
                  int destwidth, int destpitch);
void imageShrinkY(const byte_t *srcptr, int srcwidth, int srcheight, int srcpitch, byte_t *destptr,
                  int destheight, int destpitch);
