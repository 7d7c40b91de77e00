#include "simdlevel.h"

#include <cstdlib>
#include <cstring>

static SimdLevel bestLevel()
{
    __builtin_cpu_init();  // the processor model may not be filled in yet this early in a module's life
    return __builtin_cpu_supports("avx2") ? SimdLevel::avx2 : SimdLevel::sse2;
}

static SimdLevel detectLevel()
{
    const SimdLevel best = bestLevel();
    const char *forced = getenv("FBEXT_SIMD");
    if (!forced)
        return best;
    if (strcmp(forced, "portable") == 0)
        return SimdLevel::portable;
    if (strcmp(forced, "sse2") == 0)
        return SimdLevel::sse2;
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
