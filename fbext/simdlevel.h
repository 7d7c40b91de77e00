// One run-time choice of instruction set for every SIMD kernel family.
// FBEXT_SIMD=portable|sse2|avx2 forces a level (never above what the processor has), so tests and
// benchmarks can compare the portable reference with the vector code in one build.
//
// Each family keeps one table of its kernels, a row per level in this order, the portable row
// first; pick() gives the row in use and levelsOnThisCpu() how many rows this processor can run.
#pragma once

enum class SimdLevel { portable, sse2, avx2 };
constexpr int kSimdLevels = 3;

SimdLevel simdLevel();

// The levels this processor runs, portable up: 2 or 3, whatever FBEXT_SIMD says.
int levelsOnThisCpu();

template <typename Kernels> const Kernels &pick(const Kernels (&byLevel)[kSimdLevels])
{
    return byLevel[static_cast<int>(simdLevel())];
}
