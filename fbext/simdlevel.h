// One run-time choice of instruction set for every SIMD kernel family.
// FBEXT_SIMD=portable|sse2|avx2 forces a level (never above what the processor has), so tests and
// benchmarks can compare the portable reference with the vector code in one build.
#pragma once

enum class SimdLevel { portable, sse2, avx2 };

SimdLevel simdLevel();
