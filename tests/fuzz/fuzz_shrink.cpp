// The shrink passes, vector against portable, byte for byte, on arbitrary images and sizes within
// their preconditions; the height pass also fed in batches, as the fused shrink feeds it, of sizes
// taken from the pixel bytes; and both axes halved at once, as read and replicated, on the image's
// whole pairs of rows and columns.
//   input: [src: 2 bytes] [dest: 2 bytes] [other size] [pitch pads] [pixels...]
#include "resize.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Runs each kernel level this CPU offers over one image built from the input and aborts on the
// first byte that differs from what level 0 wrote. The input picks a width or a height pass, and
// its pixel bytes are repeated until the image is full. Output buffers start as 0xA5 and are
// compared whole, pitch padding included, so a level that writes padding which level 0 leaves
// alone is caught too. The height pass is then repeated through HeightShrink and held to the same
// expected bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // At least one pixel byte must follow the six header bytes, as size - 6 is a divisor below.
    if (size < 7)
        return 0;
    const int src = 2 + (data[0] | data[1] << 8) % 2100;
    // Rounds src / 257 up, so src is at most 257 times dest. For src 2101 this is 9, for src 2 it
    // is 1. It stays below src, so the modulus on the next line is at least 1 and dest lands
    // between minDest and src - 1.
    const int minDest = (src + 256) / 257;
    const int dest = minDest + (data[2] | data[3] << 8) % (src - minDest);
    const int other = 1 + data[4] % 24;
    const int pad = (data[5] % 4) * 4;
    const bool widthPass = data[5] & 0x10;
    const int srcwidth = widthPass ? src : other, srcheight = widthPass ? other : src;
    const int destwidth = widthPass ? dest : other, destheight = widthPass ? other : dest;
    const int srcpitch = srcwidth * 4 + pad, destpitch = destwidth * 4 + pad;
    std::vector<byte_t> image(static_cast<size_t>(srcpitch) * srcheight);
    for (size_t i = 0; i < image.size(); i++)
        image[i] = data[6 + i % (size - 6)];

    // An odd last row or column is left out: a width of 5 halves to 2. A side of 1 halves to 0,
    // which skips this check.
    const int halfwidth = srcwidth / 2, halfheight = srcheight / 2, halfpitch = halfwidth * 4 + pad;
    if (halfwidth > 0 && halfheight > 0) {
        for (const bool replicated : {false, true}) {
            std::vector<byte_t> halved;
            for (int level = 0; level < levelsOnThisCpu(); level++) {
                const ShrinkKernels &kernels = shrinkKernelsByLevel[level];
                std::vector<byte_t> out(static_cast<size_t>(halfpitch) * halfheight, 0xA5);
                (replicated ? kernels.halveBothReplicated : kernels.halveBoth)(image.data(), srcpitch, out.data(),
                                                                               halfwidth, halfheight, halfpitch);
                if (halved.empty()) {
                    halved = out;
                } else if (out != halved) {
                    fprintf(stderr, "fuzz: %s halving of both axes differs: %dx%d\n", kernels.name, srcwidth, srcheight);
                    abort();
                }
            }
        }
    }

    std::vector<byte_t> expected;
    for (int level = 0; level < levelsOnThisCpu(); level++) {
        const ShrinkKernels &kernels = shrinkKernelsByLevel[level];
        std::vector<byte_t> out(static_cast<size_t>(destpitch) * destheight, 0xA5);
        if (widthPass)
            shrinkWidth(kernels, image.data(), srcwidth, srcheight, srcpitch, out.data(), destwidth, destpitch);
        else
            shrinkHeight(kernels, image.data(), srcwidth, srcheight, srcpitch, out.data(), destheight, destpitch);
        if (expected.empty()) {
            expected = out;
        } else if (out != expected) {
            fprintf(stderr, "fuzz: vector shrink differs: src %d, dest %d, other %d\n", src, dest, other);
            abort();
        }
        if (widthPass || srcwidth > kLineStorePx)
            continue;
        // Refilled, so that a row the batches miss cannot pass on bytes left by the run in one
        // piece.
        std::fill(out.begin(), out.end(), 0xA5);
        HeightShrink height(kernels, srcwidth, srcheight, destheight, out.data(), destpitch);
        // A batch has 1 to 24 rows, so y advances each time; the last is cut to the rows left.
        for (int y = 0, b = 0; y < srcheight; b++) {
            const int rows = std::min(srcheight - y, 1 + data[6 + b % (size - 6)] % 24);
            height.feed(image.data() + static_cast<ptrdiff_t>(y) * srcpitch, rows, srcpitch);
            y += rows;
        }
        if (out != expected) {
            fprintf(stderr, "fuzz: %s height pass in batches differs: src %d, dest %d, other %d\n", kernels.name,
                    src, dest, other);
            abort();
        }
    }
    return 0;
}
