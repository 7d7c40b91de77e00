// replicatedPixel (replicate.h) on every 32-bit lane of a register, for the kernels that read
// full range on the way into other work. Each width is defined only in units built for it.
#pragma once

#include <immintrin.h>

// Internal linkage: these are compiled into units built for different instruction sets, and a
// shared inline copy could hand AVX2 code to a processor without it.
namespace {

inline __m128i replicatedLanes(__m128i p)
{
    const __m128i rb = _mm_and_si128(_mm_srli_epi32(p, 5), _mm_set1_epi32(0x00070007));
    const __m128i g = _mm_and_si128(_mm_srli_epi32(p, 6), _mm_set1_epi32(0x00000300));
    return _mm_or_si128(p, _mm_or_si128(rb, g));
}

#ifdef __AVX2__
inline __m256i replicatedLanes(__m256i p)
{
    const __m256i rb = _mm256_and_si256(_mm256_srli_epi32(p, 5), _mm256_set1_epi32(0x00070007));
    const __m256i g = _mm256_and_si256(_mm256_srli_epi32(p, 6), _mm256_set1_epi32(0x00000300));
    return _mm256_or_si256(p, _mm256_or_si256(rb, g));
}
#endif

#ifdef __AVX512F__
inline __m512i replicatedLanes(__m512i p)
{
    constexpr int kOrAnd = 0xF8;  // A | (B & C) for the operands A, B, C of vpternlogd
    const __m512i rb = _mm512_ternarylogic_epi32(p, _mm512_srli_epi32(p, 5), _mm512_set1_epi32(0x00070007), kOrAnd);
    return _mm512_ternarylogic_epi32(rb, _mm512_srli_epi32(p, 6), _mm512_set1_epi32(0x00000300), kOrAnd);
}
#endif

} // namespace
