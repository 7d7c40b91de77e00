// Grey conversion of 32-bit pixels in place: R, G and B become (R + G + B) / 3, rounded down;
// A is kept. The division is exact as (sum * 21846) >> 16 for every sum up to 765.
#pragma once

#include "simdlevel.h"

#include <cstddef>
#include <cstdint>

typedef void GreyscaleKernel(uint32_t *pixels, size_t count);
GreyscaleKernel greyscalePortable, greyscaleSse2, greyscaleAvx2;

struct GreyscaleKernels {
    const char *name;
    GreyscaleKernel *greyscale;
};

extern const GreyscaleKernels greyscaleKernelsByLevel[kSimdLevels];

// The kernel for this processor, or the one FBEXT_SIMD names.
void greyscalePixels(uint32_t *pixels, size_t count);
