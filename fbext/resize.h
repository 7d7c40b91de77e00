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

#include <cstddef>
#include <cstdint>

// One kernel signature for both axes: (src, srcwidth, srcheight, srcpitch, dest, destsize,
// destpitch), destsize being the width for the width pass and the height for the height pass.
typedef void ShrinkPass(const byte_t *, int, int, int, byte_t *, int, int);
ShrinkPass imageShrinkXPortable, imageShrinkYPortable;
ShrinkPass imageShrinkXSse2, imageHalveXSse2, imageHalveYSse2;
ShrinkPass imageShrinkXAvx2;
ShrinkPass imageHalveXAvx512, imageHalveYAvx512;

// Both axes at exactly two to one in one pass over the source, 2 * destwidth pixels by
// 2 * destheight rows: each destination byte the truncated mean of its two rows' truncated pair
// means, the bytes the width pass and then the height pass give, without the rows between them.
// The replicated twin reads every source pixel full range first (replicate.h), as a full-range
// shrink averages. destwidth and destheight >= 1; the images do not overlap.
typedef void HalveBoth(const byte_t *src, ptrdiff_t srcpitch, byte_t *dest, int destwidth, int destheight,
                       ptrdiff_t destpitch);
HalveBoth halveBothPortable, halveBothReplicatedPortable;
HalveBoth halveBothSse2, halveBothReplicatedSse2;
HalveBoth halveBothAvx2, halveBothReplicatedAvx2;
HalveBoth halveBothAvx512, halveBothReplicatedAvx512;

constexpr int kLineStorePx = 2048;  // columns of channel sums the height pass keeps

// The height pass between batches of source rows: where its schedule stands, and the line store
// of the open destination row's channel sums. Fresh (remainder = step, sums 0) it starts a pass.
struct HeightPassState {
    uint32_t step;
    uint16_t factor;
    uint32_t remainder;
    alignas(32) uint16_t line[kLineStorePx * 4];
    HeightPassState(int srcheight, int destheight);
    bool atRowBoundary() const { return remainder == step; }  // the sums are then all 0
};

// Takes `rows` more source rows of widthPx (<= kLineStorePx) pixels into the pass and writes
// every destination row they complete, from dest on, destpitch apart; returns where the next
// destination row goes.
typedef byte_t *ShrinkRows(HeightPassState &state, const byte_t *src, int widthPx, int rows, int srcpitch,
                           byte_t *dest, int destpitch);
ShrinkRows shrinkRowsPortable, shrinkRowsSse2, shrinkRowsAvx2;

// The portable row is the reference. Height passes see at most kLineStorePx columns at a time,
// vector width passes at most kMaxScheduledPx source pixels a row; the halving kernels serve
// src == 2 * dest exactly, halveBoth on both axes at once.
struct ShrinkKernels {
    const char *name;
    ShrinkPass *shrinkX;
    ShrinkRows *shrinkYRows;
    ShrinkPass *halveX;
    ShrinkPass *halveY;
    HalveBoth *halveBoth;
    HalveBoth *halveBothReplicated;
};

extern const ShrinkKernels shrinkKernelsByLevel[kSimdLevels];

// Rows are shrunk from srcwidth to destwidth pixels; srcheight rows are written.
void shrinkWidth(const ShrinkKernels &kernels, const byte_t *srcptr, int srcwidth, int srcheight, int srcpitch,
                 byte_t *destptr, int destwidth, int destpitch);
// Columns are shrunk from srcheight to destheight rows; srcwidth pixels per row are written.
void shrinkHeight(const ShrinkKernels &kernels, const byte_t *srcptr, int srcwidth, int srcheight, int srcpitch,
                  byte_t *destptr, int destheight, int destpitch);

// The height pass fed a batch of source rows at a time, so that a width pass can produce them a
// few at a time into a buffer that stays in cache: feeding the srcheight rows in order, in batches
// of any sizes, writes exactly what shrinkHeight writes for the whole image. widthPx is at most
// kLineStorePx.
class HeightShrink {
public:
    HeightShrink(const ShrinkKernels &kernels, int widthPx, int srcheight, int destheight, byte_t *destptr,
                 int destpitch);
    void feed(const byte_t *rows, int count, int pitch);

private:
    enum class Mode { nothing, copy, halve, shrink };
    static Mode modeFor(int widthPx, int srcheight, int destheight);
    const ShrinkKernels &kernels_;
    int widthPx_;
    Mode mode_;
    byte_t *dest_;
    int destpitch_;
    HeightPassState state_;
};

// The same with the kernels of this processor, or those FBEXT_SIMD names.
void imageShrinkX(const byte_t *srcptr, int srcwidth, int srcheight, int srcpitch, byte_t *destptr,
                  int destwidth, int destpitch);
void imageShrinkY(const byte_t *srcptr, int srcwidth, int srcheight, int srcpitch, byte_t *destptr,
                  int destheight, int destpitch);
