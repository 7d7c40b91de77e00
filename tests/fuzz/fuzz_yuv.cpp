// RGBA to yuv420p, every level against the portable one byte for byte, on arbitrary image sizes,
// rectangles and pitches; every byte a rectangle writes is the whole image's conversion's, and
// no other byte changes.
//   input: [width] [height] [x] [y] [w] [h] [pitch pad, to-the-edge bits] [pixels...]
#include "yuvpicture.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr byte_t kUnwritten = 0;  // no Y, Cb or Cr value is below 16

struct Planes {
    std::vector<byte_t> y, u, v;
    int yPitch, cPitch;
    Planes(int w, int h, int pad)
        : y(static_cast<size_t>(w + w % 2 + pad) * (h + h % 2), kUnwritten),
          u(static_cast<size_t>((w + 1) / 2 + pad) * ((h + 1) / 2), kUnwritten), v(u.size(), kUnwritten),
          yPitch(w + w % 2 + pad), cPitch((w + 1) / 2 + pad)
    {
    }
    YuvPlanes lent()
    {
        return {{y.data(), static_cast<int64_t>(y.size()), yPitch},
                {u.data(), static_cast<int64_t>(u.size()), cPitch},
                {v.data(), static_cast<int64_t>(v.size()), cPitch}};
    }
    bool operator==(const Planes &o) const { return y == o.y && u == o.u && v == o.v; }
};

bool writtenAsWhole(const std::vector<byte_t> &part, const std::vector<byte_t> &whole)
{
    for (size_t i = 0; i < part.size(); i++)
        if (part[i] != kUnwritten && part[i] != whole[i])
            return false;
    return true;
}

// Bytes [x0, x1) of rows [y0, y1) of a plane written, all others not.
bool writesExactly(const std::vector<byte_t> &plane, int pitch, int x0, int x1, int y0, int y1)
{
    for (size_t i = 0; i < plane.size(); i++) {
        const int x = static_cast<int>(i % pitch), y = static_cast<int>(i / pitch);
        if ((plane[i] != kUnwritten) != (x >= x0 && x < x1 && y >= y0 && y < y1))
            return false;
    }
    return true;
}

// The rectangle rounded out to whole 2x2 blocks.
bool writesItsBlocks(const Planes &got, PixelRect rect, int width, int height)
{
    const int w = rect.w == kToTheEdge ? width - rect.x : rect.w, h = rect.h == kToTheEdge ? height - rect.y : rect.h;
    const int bx0 = rect.x / 2, by0 = rect.y / 2;
    const int bx1 = w && h ? (rect.x + w + 1) / 2 : bx0, by1 = w && h ? (rect.y + h + 1) / 2 : by0;
    return writesExactly(got.y, got.yPitch, 2 * bx0, 2 * bx1, 2 * by0, 2 * by1) &&
           writesExactly(got.u, got.cPitch, bx0, bx1, by0, by1) && writesExactly(got.v, got.cPitch, bx0, bx1, by0, by1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 8)
        return 0;
    const int width = 1 + data[0], height = 1 + data[1] % 24;
    PixelRect rect;
    rect.x = data[2] % (width + 1);
    rect.y = data[3] % (height + 1);
    rect.w = data[6] & 0x10 ? kToTheEdge : data[4] % (width - rect.x + 1);
    rect.h = data[6] & 0x20 ? kToTheEdge : data[5] % (height - rect.y + 1);
    const int pad = data[6] % 8;
    std::vector<byte_t> rgba(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < rgba.size(); i++)
        rgba[i] = data[7 + i % (size - 7)];
    const RgbaImage image = {rgba.data(), width, height};

    Planes whole(width, height, pad);
    if (convertToYuvPicture(yuv420KernelsByLevel[0], image, whole.lent(), {0, 0, kToTheEdge, kToTheEdge}) !=
        YuvPictureStatus::ok)
        abort();
    Planes expected(width, height, pad);
    for (int level = 0; level < levelsOnThisCpu(); level++) {
        Planes got(width, height, pad);
        if (convertToYuvPicture(yuv420KernelsByLevel[level], image, got.lent(), rect) != YuvPictureStatus::ok)
            abort();
        if (level == 0) {
            expected = got;
            if (!writtenAsWhole(got.y, whole.y) || !writtenAsWhole(got.u, whole.u) || !writtenAsWhole(got.v, whole.v) ||
                !writesItsBlocks(got, rect, width, height)) {
                fprintf(stderr, "fuzz: a rectangle's conversion is not the whole image's blocks: %dx%d, rect %d,%d %dx%d\n",
                        width, height, rect.x, rect.y, rect.w, rect.h);
                abort();
            }
        } else if (!(got == expected)) {
            fprintf(stderr, "fuzz: %s differs from portable: %dx%d, rect %d,%d %dx%d\n",
                    yuv420KernelsByLevel[level].name, width, height, rect.x, rect.y, rect.w, rect.h);
            abort();
        }
    }
    return 0;
}
