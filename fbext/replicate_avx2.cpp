// Eight pixels a register.
#include "replicate.h"
#include "replicatelanes.h"

void replicateAvx2(byte_t *dest, const byte_t *src, size_t count)
{
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i * 4));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dest + i * 4), replicatedLanes(p));
    }
    // The 0 to 7 pixels left go one by one, so nothing past count is touched: 19 pixels leave 3
    // here.
    replicatePortable(dest + i * 4, src + i * 4, count - i);
}
