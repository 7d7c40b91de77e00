// Sixteen pixels a register; the last 0 to 15 through a masked load and store, which touch
// nothing outside the mask.
#include "replicate.h"
#include "replicatelanes.h"

void replicateAvx512(byte_t *dest, const byte_t *src, size_t count)
{
    size_t i = 0;
    for (; i + 16 <= count; i += 16)
        _mm512_storeu_si512(dest + i * 4, replicatedLanes(_mm512_loadu_si512(src + i * 4)));
    if (i < count) {
        const __mmask16 mask = static_cast<__mmask16>((1u << (count - i)) - 1);
        _mm512_mask_storeu_epi32(dest + i * 4, mask, replicatedLanes(_mm512_maskz_loadu_epi32(mask, src + i * 4)));
    }
}
