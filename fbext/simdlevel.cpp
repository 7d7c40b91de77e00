#include "simdlevel.h"

#include <cstdlib>
#include <cstring>

static SimdLevel bestLevel()
{
    __builtin_cpu_init();  // the processor model may not be filled in yet this early in a module's life
#ifdef FBEXT_AVX512
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"))
        return SimdLevel::avx512;
#endif
    return __builtin_cpu_supports("avx2") ? SimdLevel::avx2 : SimdLevel::sse2;
}

static SimdLevel detectLevel()
{
    const SimdLevel best = bestLevel();
    const char *forced = getenv("FBEXT_SIMD");
    if (!forced)
        return best;
    static const char *const names[kSimdLevels] = {"portable", "sse2", "avx2", "avx512"};
    for (int i = 0; i < static_cast<int>(best); i++)
        if (strcmp(forced, names[i]) == 0)
            return static_cast<SimdLevel>(i);
    return best;
}

// Decided once per process, on first use. A plain variable rather than a function-local static:
// the guarded initialisation of the latter would drag the C++ runtime's locking into the module.
static bool levelKnown;
static SimdLevel level;

SimdLevel simdLevel()
{
    if (!levelKnown) {
        level = detectLevel();
        levelKnown = true;
    }
    return level;
}

int levelsOnThisCpu() { return static_cast<int>(bestLevel()) + 1; }
