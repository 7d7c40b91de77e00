#include "pixelorder.h"

#include <cstring>

// One portable loop: the compiler turns it into vector shifts and masks, and the pixels it works
// on were written just before, so they are in cache.
void swapRedBlue(byte_t *rows, ptrdiff_t pitchBytes, int32_t widthPx, int32_t heightPx)
{
    for (int32_t r = 0; r < heightPx; r++) {
        byte_t *row = rows + r * pitchBytes;
        for (int32_t i = 0; i < widthPx; i++) {
            uint32_t px;
            memcpy(&px, row + i * 4, 4);
            px = (px & 0xFF00FF00u) | ((px >> 16) & 0xFFu) | ((px & 0xFFu) << 16);
            memcpy(row + i * 4, &px, 4);
        }
    }
}
