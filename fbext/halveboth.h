// The loop of the shrink at one half on both axes (HalveBoth, resize.h), compiled once per
// instruction-set level with that level's register operations inlined.
//
// Lanes: struct with Vector, a register of kPixels 32-bit pixels, and static load(p) and
// store(p, v) (unaligned), replicated(v) (replicatelanes.h), averageDown(a, b) (floor of the
// mean in every byte) and halvePairs(a, b) (the means of the kPixels pairs that a then b hold,
// in order). The columns after the last whole register go to `rest`, a narrower level's kernel.
#pragma once

#include "resize.h"

#include <xmmintrin.h>

// Internal linkage: every level's unit has its own copy, built for its instruction set.
namespace {

// How far ahead of the loads both source rows are prefetched. Reading two rows at a time, these
// loops keep fewer misses in flight than the hardware's prefetcher gets one row's stream: with
// the frame out of the last-level cache the SSE2 and AVX2 loops took 1.5x and 1.1x the time of
// the two passes they replace, with 2 KiB ahead 1.0x and 0.7x (AVX-512: no worse either way).
constexpr int kPrefetchBytes = 2048;

// A hint only: it never faults, so it may point past the source's end.
inline void prefetchRows(const byte_t *a, const byte_t *b)
{
    _mm_prefetch(reinterpret_cast<const char *>(a + kPrefetchBytes), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char *>(b + kPrefetchBytes), _MM_HINT_T0);
}

template <typename Lanes, bool replicated>
void halveBothColumns(const byte_t *src, ptrdiff_t srcpitch, byte_t *dest, int destwidth, int destheight,
                      ptrdiff_t destpitch, HalveBoth *rest)
{
    typedef typename Lanes::Vector Vector;
    const auto read = [](const byte_t *p) {
        const Vector v = Lanes::load(p);
        return replicated ? Lanes::replicated(v) : v;
    };
    constexpr int kStep = Lanes::kPixels;
    const int whole = destwidth - destwidth % kStep;
    for (int y = 0; y < destheight; y++) {
        const byte_t *a = src + 2 * y * srcpitch;
        const byte_t *b = a + srcpitch;
        byte_t *out = dest + y * destpitch;
        for (int k = 0; k < whole; k += kStep) {
            prefetchRows(a + 8 * k, b + 8 * k);
            const Vector top = Lanes::halvePairs(read(a + 8 * k), read(a + 8 * k + 4 * kStep));
            const Vector bottom = Lanes::halvePairs(read(b + 8 * k), read(b + 8 * k + 4 * kStep));
            Lanes::store(out + 4 * k, Lanes::averageDown(top, bottom));
        }
    }
    if (whole < destwidth)
        rest(src + 8 * whole, srcpitch, dest + 4 * whole, destwidth - whole, destheight, destpitch);
}

} // namespace
