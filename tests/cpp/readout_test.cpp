// The readout's shrink, both passes fused strip by strip, against the portable width pass over the
// whole zero-padded rectangle followed by the portable height pass; written into a canvas that
// ends at an unmapped page; as the frame stands and full range (replicated before the shrink).
#include "framestore.h"
#include "guarded_buffer.h"
#include "readout.h"
#include "replicate.h"
#include "resize.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

// The rectangle of tiles as the shrink sees it: frame pixels, full range when replicated, 0
// outside the frame.
std::vector<byte_t> paddedRect(int tx, int ty, int w, int h, Expansion expansion)
{
    const int widthPx = w * 16, heightPx = h * 16;
    std::vector<byte_t> rect(static_cast<size_t>(widthPx) * heightPx * 4, 0);
    for (int y = 0; y < heightPx; y++)
        for (int x = 0; x < widthPx; x++) {
            const int fx = tx * 16 + x, fy = ty * 16 + y;
            if (fx < frameWidth && fy < frameHeight) {
                const uint32_t px = frameBuffer[fy * frameWidth + fx];
                const uint32_t read = expansion == Expansion::replicate ? replicatedPixel(px) : px;
                memcpy(&rect[(static_cast<size_t>(y) * widthPx + x) * 4], &read, 4);
            }
        }
    return rect;
}

std::vector<byte_t> twoPassReference(int tx, int ty, int w, int h, int newsize, Expansion expansion)
{
    const ShrinkKernels &portable = shrinkKernelsByLevel[0];
    const int widthPx = w * 16, heightPx = h * 16, nw = w * newsize, nh = h * newsize;
    const std::vector<byte_t> rect = paddedRect(tx, ty, w, h, expansion);
    std::vector<byte_t> narrow(static_cast<size_t>(nw) * heightPx * 4), out(static_cast<size_t>(nw) * nh * 4);
    shrinkWidth(portable, rect.data(), widthPx, heightPx, widthPx * 4, narrow.data(), nw, nw * 4);
    shrinkHeight(portable, narrow.data(), nw, heightPx, nw * 4, out.data(), nh, nw * 4);
    return out;
}

TEST(Readout, FusedShrinkGivesTheTwoPassBytesIntoResultAndCanvas)
{
    struct Rect {
        int tx, ty, w, h;
    };
    struct Frame {
        int width, height;
        std::vector<Rect> rects;
    };
    // 100 x 100 pixels: 7 x 7 tiles, the last column and row partial; 96 x 48, whose whole frame
    // at full size is one contiguous block.
    const Frame frames[] = {
        {100, 100, {{0, 0, 1, 1}, {1, 2, 5, 1}, {0, 0, 7, 7}, {5, 4, 2, 3}, {6, 6, 1, 1}}},
        {96, 48, {{0, 0, 6, 3}, {0, 1, 6, 2}}},
    };
    for (const Frame &frame : frames)
    for (const Rect r : frame.rects)
    for (const Expansion expansion : {Expansion::shift, Expansion::replicate}) {
        ASSERT_EQ(createFrameStore(frame.width, frame.height), StoreStatus::ok);
        std::mt19937 random(21);
        for (int i = 0; i < frame.width * frame.height; i++)
            frameBuffer[i] = static_cast<uint32_t>(random());
        // 16: the full-size copy, which the pass of equal sizes in the reference gives too.
        for (int newsize = 1; newsize <= 16; newsize++) {
            const std::vector<byte_t> expected = twoPassReference(r.tx, r.ty, r.w, r.h, newsize, expansion);
            const char *named = expansion == Expansion::replicate ? " replicated" : " shifted";
            const float scale = static_cast<float>(newsize) / 16.0f;
            TileRect planned;
            ASSERT_EQ(planTileString(r.tx, r.ty, r.w, r.h, scale, planned), ReadoutStatus::ok);
            GuardedBuffer result(expected.size());  // as toRGBString's result, which ends where the pixels do
            ASSERT_EQ(renderTileString(planned, result.data(), expansion), ReadoutStatus::ok);
            ASSERT_EQ(std::vector<byte_t>(result.data(), result.data() + result.size()), expected)
                << "result, tiles " << r.tx << "," << r.ty << " " << r.w << "x" << r.h << " newsize " << newsize
                << named;

            // Placed at (3, 1) in a canvas 3 pixels wider and 1 row taller than the result, in
            // either byte order: BGRA is RGBA with the first and third byte of each pixel swapped.
            const int nw = r.w * newsize, nh = r.h * newsize, rowPx = nw + 3;
            for (const PixelOrder order : {PixelOrder::rgba, PixelOrder::bgra}) {
                GuardedBuffer canvas(static_cast<size_t>(rowPx) * (nh + 1) * 4);
                memset(canvas.data(), 0xA5, canvas.size());
                TileRect done;
                const Canvas target = {canvas.data(), static_cast<int64_t>(canvas.size()), rowPx, order, expansion};
                ASSERT_EQ(readTileRectInto(r.tx, r.ty, r.w, r.h, scale, target, 3, 1, done), ReadoutStatus::ok);
                for (int y = 0; y < nh + 1; y++)
                    for (int x = 0; x < rowPx; x++)
                        for (int c = 0; c < 4; c++) {
                            const bool inside = x >= 3 && y >= 1;
                            const int from = order == PixelOrder::bgra && c != 1 && c != 3 ? 2 - c : c;
                            const byte_t want =
                                inside ? expected[(static_cast<size_t>(y - 1) * nw + (x - 3)) * 4 + from] : 0xA5;
                            ASSERT_EQ(canvas.data()[(static_cast<size_t>(y) * rowPx + x) * 4 + c], want)
                                << "canvas pixel " << x << "," << y << " newsize " << newsize
                                << (order == PixelOrder::bgra ? " BGRA" : " RGBA") << named;
                        }
            }
        }
    }
    createFrameStore(0, 0);
}

} // namespace
