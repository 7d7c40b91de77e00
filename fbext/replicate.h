// The full-range readout of the frame's 32-bit pixels: each channel's low bits filled with copies
// of its top bits, as expanding RGB565 by bit replication gives them, so that white reads 255.
//   R' = R | R >> 5,  G' = G | G >> 6,  B' = B | B >> 5,  A' = A
// On the decoder's pixels (R and B multiples of 8, G of 4) that is r5 << 3 | r5 >> 2 and
// g6 << 2 | g6 >> 4; any other byte (a grey frame) goes through the same formula, which keeps 0
// at 0, the brightest value at 255 and the order of values.
#pragma once

#include "simdlevel.h"
#include "vorn-basic.h"

#include <cstddef>
#include <cstdint>

// count pixels from src to dest; the two may be the same memory, but may not otherwise overlap.
typedef void ReplicateKernel(byte_t *dest, const byte_t *src, size_t count);
ReplicateKernel replicatePortable, replicateSse2, replicateAvx2, replicateAvx512;

struct ReplicateKernels {
    const char *name;
    ReplicateKernel *replicate;
};

extern const ReplicateKernels replicateKernelsByLevel[kSimdLevels];

inline uint32_t replicatedPixel(uint32_t p)
{
    // Bits 5-7 of R and of B land in bits 0-2 of their bytes, bits 6-7 of G in bits 0-1 of its.
    return p | (p >> 5 & 0x00070007u) | (p >> 6 & 0x00000300u);
}
