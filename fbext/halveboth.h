// The loop of the shrink at one half on both axes (HalveBoth, resize.h), compiled once per
// instruction-set level with that level's register operations inlined.
//
// Lanes: struct with Vector, a register of kPixels 32-bit pixels, and static load(p) and
// store(p, v) (unaligned), replicated(v) (replicatelanes.h), averageDown(a, b) (floor of the
// mean in every byte) and halvePairs(a, b) (the means of the kPixels pairs that a then b hold,
// in order). The columns after the last whole register go to `rest`, a narrower level's kernel.
#pragma once

#include "resize.h"

// Internal linkage: every level's unit has its own copy, built for its instruction set.
namespace {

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
            const Vector top = Lanes::halvePairs(read(a + 8 * k), read(a + 8 * k + 4 * kStep));
            const Vector bottom = Lanes::halvePairs(read(b + 8 * k), read(b + 8 * k + 4 * kStep));
            Lanes::store(out + 4 * k, Lanes::averageDown(top, bottom));
        }
    }
    if (whole < destwidth)
        rest(src + 8 * whole, srcpitch, dest + 4 * whole, destwidth - whole, destheight, destpitch);
}

} // namespace
