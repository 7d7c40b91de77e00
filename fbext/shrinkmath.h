// The scalar pieces of the area-averaging arithmetic, shared by the portable passes and by the
// schedules of the vector ones.
#pragma once

#include "resize.h"
#include "vorn-basic.h"

#include <cstdint>
#include <cstring>

// Internal linkage: these are compiled into units built for different instruction sets, and a
// shared inline copy could hand AVX2 code to a processor without it.
namespace {

constexpr uint32_t kWholePixel = 65536;  // 1.0 in 16.16
constexpr int kMaxScheduledPx = 4096;    // capacity of the vector width passes' schedule

struct ShrinkFactors {
    uint32_t step;    // source pixels (rows) per destination pixel (row), 16.16
    uint16_t factor;  // F: low 16 bits of the reciprocal
};

inline ShrinkFactors shrinkFactors(int src, int dest)
{
    // 64-bit products, truncated to 32 bits, give the 32-bit divisions' results wherever
    // src * 65536 fits (src <= 32767), without undefined overflow elsewhere.
    const int64_t step = static_cast<int64_t>(src) * kWholePixel / dest;
    const int64_t reciprocal = static_cast<int64_t>(dest) * kWholePixel / src;
    return {static_cast<uint32_t>(step), static_cast<uint16_t>(reciprocal)};
}

// Exactly two source pixels per destination pixel: F = 32768, each output the truncated mean of
// a pair, which the halving kernels compute without widening.
inline bool isHalving(ShrinkFactors f) { return f.step == 2 * kWholePixel && f.factor == kWholePixel / 2; }

// floor((a + b) / 2): a halving pass's output byte.
inline byte_t averageDown(byte_t a, byte_t b) { return static_cast<byte_t>((a + b) >> 1); }

inline uint16_t weightedPart(uint32_t v, uint32_t weight) { return static_cast<uint16_t>((v * weight) >> 16); }

inline byte_t emitChannel(uint16_t sum, uint16_t factor)
{
    const int16_t scaled = static_cast<int16_t>((static_cast<uint32_t>(sum) * factor) >> 16);
    return static_cast<byte_t>(scaled < 0 ? 0 : scaled > 255 ? 255 : scaled);
}

// How the pass treats one source pixel (row), in order:
//   whole      adds it to the open sum
//   wholeEnd   adds it and emits: the destination pixel ends at its far edge
//   split      emits the open sum plus its part w1 = remainder; its part 65536 - w1 opens the next
enum class ShrinkOp : uint8_t { whole, wholeEnd, split };

// Walks `count` source pixels (rows) of a pass whose schedule stands at `remainder`, calling
// visit(op, w1) for each and leaving `remainder` where the next one starts: a pass fed in batches
// walks exactly the schedule of one pass over all of them.
template <typename Visit> inline void walkShrinkSchedule(int count, uint32_t step, uint32_t &remainder, Visit &&visit)
{
    for (int i = 0; i < count; i++) {
        if (remainder >= kWholePixel) {
            remainder -= kWholePixel;
            if (remainder == 0) {
                visit(ShrinkOp::wholeEnd, 0u);
                remainder = step;
            } else {
                visit(ShrinkOp::whole, 0u);
            }
        } else {
            const uint32_t w1 = remainder;
            visit(ShrinkOp::split, w1);
            remainder = step - (kWholePixel - w1);
        }
    }
}

// One whole pass over `src` source pixels (rows).
template <typename Visit> inline void walkShrinkSchedule(int src, uint32_t step, Visit &&visit)
{
    uint32_t remainder = step;
    walkShrinkSchedule(src, step, remainder, visit);
}

// The reference step for one channel: source value v joins the open sum; where a destination
// pixel ends, its value is written to out and the next sum opens.
inline void shrinkStep(ShrinkOp op, uint32_t w1, uint16_t factor, uint32_t v, uint16_t &sum, byte_t &out)
{
    if (op == ShrinkOp::split) {
        out = emitChannel(static_cast<uint16_t>(sum + weightedPart(v, w1)), factor);
        sum = weightedPart(v, kWholePixel - w1);
    } else {
        sum = static_cast<uint16_t>(sum + v);
        if (op == ShrinkOp::wholeEnd) {
            out = emitChannel(sum, factor);
            sum = 0;
        }
    }
}

inline void copyRows(const byte_t *src, int widthPx, int rows, int srcpitch, byte_t *dest, int destpitch)
{
    for (int y = 0; y < rows; y++)
        memcpy(dest + static_cast<ptrdiff_t>(y) * destpitch, src + static_cast<ptrdiff_t>(y) * srcpitch,
               static_cast<size_t>(widthPx) * 4);
}

} // namespace
