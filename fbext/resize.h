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
// Preconditions the caller keeps: sizes >= 1, dest < src <= 32767, src <= 257 * dest, and the
// images do not overlap. Outside them: a destination size below 1 writes nothing, and one equal
// to the source size (whose factor of one the 16-bit F cannot hold) copies the rows unchanged.
// Pitches are in bytes; only the first 4 * width bytes of each row are touched.
#pragma once

#include "vorn-basic.h"

#include <cstdint>

// Rows are shrunk from srcwidth to destwidth pixels; srcheight rows are written.
void imageShrinkX(const byte_t *srcptr, int srcwidth, int srcheight, int srcpitch, byte_t *destptr,
                  int destwidth, int destpitch);
// Columns are shrunk from srcheight to destheight rows; srcwidth pixels per row are written.
void imageShrinkY(const byte_t *srcptr, int srcwidth, int srcheight, int srcpitch, byte_t *destptr,
                  int destheight, int destpitch);

// The same passes with a chosen instruction set; the portable pair is the reference.
typedef void ShrinkPass(const byte_t *, int, int, int, byte_t *, int, int);
ShrinkPass imageShrinkXPortable, imageShrinkYPortable;
ShrinkPass imageShrinkXSse2, imageShrinkYSse2;
ShrinkPass imageShrinkXAvx2, imageShrinkYAvx2;
