#include "greyscale.h"

#include "simdlevel.h"

void greyscalePortable(uint32_t *pixels, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        const uint32_t p = pixels[i];
        const uint32_t grey = ((p & 0xFF) + (p >> 8 & 0xFF) + (p >> 16 & 0xFF)) / 3;
        pixels[i] = (p & 0xFF000000u) | grey << 16 | grey << 8 | grey;
    }
}

void greyscalePixels(uint32_t *pixels, size_t count)
{
    switch (simdLevel()) {
    case SimdLevel::avx2:
        return greyscaleAvx2(pixels, count);
    case SimdLevel::sse2:
        return greyscaleSse2(pixels, count);
    default:
        return greyscalePortable(pixels, count);
    }
}
