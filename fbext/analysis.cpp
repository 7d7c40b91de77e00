#include "analysis.h"

#include "framestore.h"
#include "greyscale.h"

void frameToGreyscale(bool markChanged)
{
    const size_t pixels = static_cast<size_t>(frameWidth) * static_cast<size_t>(frameHeight);
    if (pixels)
        greyscalePixels(frameBuffer, pixels);
    if (markChanged)
        markAllTilesChanged();
}

static inline bool isBlack(uint32_t pixel) { return (pixel & kBlackMask) == 0; }

bool_t isBlackLine(int32_t y, int32_t w)
{
    const uint32_t *row = frameBuffer + static_cast<ptrdiff_t>(y) * frameWidth;
    for (int32_t x = 0; x < w; x++)
        if (!isBlack(row[x]))
            return 0;
    return 1;
}

bool_t isBlackColumn(int32_t x, int32_t h)
{
    for (int32_t y = 0; y < h; y++)
        if (!isBlack(frameBuffer[static_cast<ptrdiff_t>(y) * frameWidth + x]))
            return 0;
    return 1;
}

// Counts black lines from one edge: line(i) tests the i-th line from that edge. A scan stops at
// the first line that is not black, after 75 lines, or when the area has no more lines.
template <typename LineIsBlack> static int32_t scanEdge(int32_t lines, LineIsBlack &&lineIsBlack)
{
    const int32_t limit = lines < kMaxBorderLines ? lines : kMaxBorderLines;
    int32_t count = 0;
    while (count < limit && lineIsBlack(count))
        count++;
    return count;
}

// A border that reaches its scan's limit on either side (75 lines, or every line of a smaller
// area) reads as no border on both sides of that axis: a wholly black picture has no borders.
static void zeroFullAxis(int32_t &first, int32_t &second, int32_t lines)
{
    const int32_t limit = lines < kMaxBorderLines ? lines : kMaxBorderLines;
    if (first == limit || second == limit)
        first = second = 0;
}

// The application names the area; pixels outside the frame are never read. False when it is empty.
static bool cutToFrame(int32_t &w, int32_t &h)
{
    if (w > frameWidth)
        w = frameWidth;
    if (h > frameHeight)
        h = frameHeight;
    return w > 0 && h > 0;
}

BlackEdges measureBlackEdges(int32_t w, int32_t h)
{
    if (!cutToFrame(w, h))
        return {0, 0, 0, 0};
    BlackEdges edges;
    edges.top = scanEdge(h, [&](int32_t i) { return isBlackLine(i, w); });
    edges.bottom = scanEdge(h, [&](int32_t i) { return isBlackLine(h - 1 - i, w); });
    edges.left = scanEdge(w, [&](int32_t i) { return isBlackColumn(i, h); });
    edges.right = scanEdge(w, [&](int32_t i) { return isBlackColumn(w - 1 - i, h); });
    zeroFullAxis(edges.top, edges.bottom, h);
    zeroFullAxis(edges.left, edges.right, w);
    return edges;
}

int64_t blackEdgesWorkBytes(int32_t w, int32_t h)
{
    if (!cutToFrame(w, h))
        return 0;
    const int64_t rows = h < kMaxBorderLines ? h : kMaxBorderLines;
    const int64_t cols = w < kMaxBorderLines ? w : kMaxBorderLines;
    return (2 * rows * w + 2 * cols * h) * 4;
}
