// The width pass's schedule, worked out once per call and shared by every row, and the 32-bit
// pixel loads and stores of the vector passes.
#pragma once

#include "shrinkmath.h"

#include <cstring>
#include <emmintrin.h>

// Internal linkage: these are compiled into units built for different instruction sets, and a
// shared inline copy could hand AVX2 code to a processor without it.
namespace {

struct WidthSchedule {
    ShrinkOp op[kMaxScheduledPx];
    uint16_t w1[kMaxScheduledPx];
};

inline void buildSchedule(int src, uint32_t step, WidthSchedule &schedule)
{
    int i = 0;
    walkShrinkSchedule(src, step, [&](ShrinkOp op, uint32_t w1) {
        schedule.op[i] = op;
        schedule.w1[i] = static_cast<uint16_t>(w1);
        i++;
    });
}

inline __m128i load32(const byte_t *p)
{
    int32_t v;
    memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

inline void store32(byte_t *p, __m128i v)
{
    const int32_t word = _mm_cvtsi128_si32(v);
    memcpy(p, &word, 4);
}

} // namespace
