// Four pixels a register.
#include "replicate.h"
#include "replicatelanes.h"

void replicateSse2(byte_t *dest, const byte_t *src, size_t count)
{
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i * 4));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dest + i * 4), replicatedLanes(p));
    }
    // At most 3 pixels are left, as when count is 7; a full register here would run past the end.
    replicatePortable(dest + i * 4, src + i * 4, count - i);
}
