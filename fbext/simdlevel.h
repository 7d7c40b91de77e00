// One run-time choice of instruction set for every SIMD kernel family.
// FBEXT_SIMD=portable|sse2|avx2|avx512 forces a level (never above what the processor has), so
// tests and benchmarks can compare the portable reference with the vector code in one build.
// avx512 stands for AVX-512 F, BW, DQ and VL together.
//
// Each family keeps one table of its kernels, a row per level in this order, the portable row
// first; pick() gives the row in use and levelsOnThisCpu() how many rows this processor can run.
// A family without kernels of its own for a level repeats the row below it.
#pragma once

enum class SimdLevel { portable, sse2, avx2, avx512 };
constexpr int kSimdLevels = 4;

SimdLevel simdLevel();

// The levels this processor runs, portable up: 2 to 4, whatever FBEXT_SIMD says.
int levelsOnThisCpu();

template <typename Kernels> const Kernels &pick(const Kernels (&byLevel)[kSimdLevels])
{
    return byLevel[static_cast<int>(simdLevel())];
}

// Whether a family's table has a row for every level: C++ fills a table declared with the bound
// but given a row too few with a null row, which pick() would hand out on that level.
template <typename Kernels> constexpr bool hasEveryLevel(const Kernels (&byLevel)[kSimdLevels])
{
    for (const Kernels &row : byLevel)
        if (row.name == nullptr)
            return false;
    return true;
}
