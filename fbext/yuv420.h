// RGBA to 8-bit YUV 4:2:0: BT.709 matrix, limited ("TV") range, each chroma sample the average of
// its 2x2 block of pixels (centred siting, as in JPEG and MPEG-1).
//
// BT.709 because the pictures are computer screens: sRGB shares its primaries, and players take
// an untagged picture larger than SD for BT.709. Limited range because that is what every H.264
// and VP9 player expects of yuv420p.
//
// With Kr = 0.2126, Kb = 0.0722 and R, G, B a pixel's channel bytes (alpha is not read), in real
// numbers:
//   Y  = 16  + 219/255 * (Kr R + (1 - Kr - Kb) G + Kb B)
//   Cb = 128 + 224/255 * (B - Y') / (2 (1 - Kb))        Y' = Kr R + (1 - Kr - Kb) G + Kb B
//   Cr = 128 + 224/255 * (R - Y') / (2 (1 - Kr))        each over the block's mean R, G, B
// In integers, the coefficients scaled by 2^15 and rounded to the nearest (Cr's G toward zero, so
// that Cr's add up to 0 as well), every result rounded half up once:
//   Y  = (5983 R + 20127 G + 2032 B + (16 << 15) + (1 << 14)) >> 15
//   Cb = (-3298 SR - 11094 SG + 14392 SB + (128 << 17) + (1 << 16)) >> 17
//   Cr = (14392 SR - 13072 SG - 1320 SB + (128 << 17) + (1 << 16)) >> 17
// where SR, SG, SB are the sums of the block's four pixels. The Y coefficients add up to
// round(219/255 * 2^15) and the chroma ones to 0, so black is (16, 128, 128), white
// (235, 128, 128) and every grey has chroma 128 exactly. No result is more than 0.505 from the
// real formula's. Every sum stays positive and within 32 bits: Y below 2^23, the chroma sums (at
// most 4 * 255 a channel) between 2^21 and 2^25.
#pragma once

#include "simdlevel.h"
#include "vorn-basic.h"

#include <cstdint>

constexpr int kLumaR = 5983, kLumaG = 20127, kLumaB = 2032;
constexpr int kLumaShift = 15;
constexpr int kLumaOffset = (16 << kLumaShift) + (1 << (kLumaShift - 1));
constexpr int kCbR = -3298, kCbG = -11094, kCbB = 14392;
constexpr int kCrR = 14392, kCrG = -13072, kCrB = -1320;
constexpr int kChromaShift = 17;  // 15 for the coefficients, 2 for the sum of four pixels
constexpr int kChromaOffset = (128 << kChromaShift) + (1 << (kChromaShift - 1));

// One 32-bit lane of two signed 16-bit coefficients, low half first: what pmaddwd multiplies the
// lane's two 16-bit halves by.
constexpr int32_t coefficientPair(int low, int high)
{
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(low)) |
                                static_cast<uint32_t>(static_cast<uint16_t>(high)) << 16);
}

// Converts `blocks` 2x2 blocks side by side: the pixels 2i and 2i + 1 (4 bytes each, R G B A) of
// rows top and bottom become Y bytes 2i and 2i + 1 of yTop and yBottom and byte i of u and v.
// top may equal bottom (a picture's last row when its height is odd). Nothing beyond the blocks
// is read or written.
typedef void Yuv420RowPair(const byte_t *top, const byte_t *bottom, int blocks, byte_t *yTop, byte_t *yBottom,
                           byte_t *u, byte_t *v);
Yuv420RowPair yuv420RowPairPortable, yuv420RowPairSse2, yuv420RowPairAvx2, yuv420RowPairAvx512;

// One block from four pixels given apart, so that the picture's right and bottom edges can repeat
// their last column and row.
void yuv420Block(const byte_t *topLeft, const byte_t *topRight, const byte_t *bottomLeft,
                 const byte_t *bottomRight, byte_t *yTop, byte_t *yBottom, byte_t *u, byte_t *v);

struct Yuv420Kernels {
    const char *name;
    Yuv420RowPair *rowPair;
};

// The portable row is the reference; the vector rows give the same bytes.
extern const Yuv420Kernels yuv420KernelsByLevel[kSimdLevels];
