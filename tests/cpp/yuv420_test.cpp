// RGBA to yuv420p: the portable rows against BT.709 itself, the vector rows against the portable
// ones byte for byte, and the picture's edges against an image padded by hand.
#include "guarded_buffer.h"
#include "yuv420.h"
#include "yuvpicture.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

typedef std::vector<byte_t> Bytes;

// A row pair's output through one level's kernel.
struct RowPairOut {
    // A block is two by two pixels: it gives two Y values in each row but only one U and one V.
    Bytes yTop, yBottom, u, v;
    explicit RowPairOut(int blocks) : yTop(2 * blocks), yBottom(2 * blocks), u(blocks), v(blocks) {}
    bool operator==(const RowPairOut &o) const
    {
        return yTop == o.yTop && yBottom == o.yBottom && u == o.u && v == o.v;
    }
};

RowPairOut convertRowPair(const Yuv420Kernels &kernels, const Bytes &top, const Bytes &bottom)
{
    // Eight bytes are two RGBA pixels, the width of one block, so 1296 pixels make 648 blocks. The
    // bottom row must be at least as long as the top one, since only the top's size is looked at.
    const int blocks = static_cast<int>(top.size() / 8);
    RowPairOut out(blocks);
    kernels.rowPair(top.data(), bottom.data(), blocks, out.yTop.data(), out.yBottom.data(), out.u.data(),
                    out.v.data());
    return out;
}

Bytes randomPixels(std::mt19937 &random, size_t pixels)
{
    // Alpha is random as well, so a kernel that let it leak into a result would be noticed. The
    // generator advances with each call, so with a fixed seed the order of calls decides the
    // pixels.
    Bytes bytes(pixels * 4);
    for (byte_t &b : bytes)
        b = static_cast<byte_t>(random());
    return bytes;
}

// BT.709 limited range in real numbers, over the mean of the pixels given.
struct RealYuv {
    double y, cb, cr;
};

RealYuv bt709(double r, double g, double b)
{
    // Pure red (255, 0, 0) has luma 54.2, which gives y = 62.6, cb = 102.3 and cr = 240. The
    // divisors 2 * (1 - kb) and 2 * (1 - kr) scale the colour differences to half the input range
    // either way, so cb and cr run from 16 to 240.
    const double kr = 0.2126, kb = 0.0722, luma = kr * r + (1 - kr - kb) * g + kb * b;
    return {16 + 219.0 / 255 * luma, 128 + 224.0 / 255 * (b - luma) / (2 * (1 - kb)),
            128 + 224.0 / 255 * (r - luma) / (2 * (1 - kr))};
}

TEST(Yuv420, PrimariesAndGreysTakeTheirBt709Values)
{
    struct Row {
        byte_t r, g, b;
        byte_t y, cb, cr;
    };
    // BT.709 limited range, rounded to the nearest integer.
    const Row rows[] = {
        {0, 0, 0, 16, 128, 128},         {255, 255, 255, 235, 128, 128}, {128, 128, 128, 126, 128, 128},
        {255, 0, 0, 63, 102, 240},       {0, 255, 0, 173, 42, 26},       {0, 0, 255, 32, 240, 118},
        {0, 255, 255, 188, 154, 16},     {255, 0, 255, 78, 214, 230},    {255, 255, 0, 219, 16, 138},
    };
    const int blocks = 16 + 8 + 3;  // every level's widest step, its narrower one and the portable tail
    for (const Row &row : rows) {
        Bytes pixels;
        // The colour is constant while alpha changes from pixel to pixel, wrapping at 256, so the
        // uniform output expected below also shows that alpha is ignored.
        for (int i = 0; i < 2 * blocks; i++)
            pixels.insert(pixels.end(), {row.r, row.g, row.b, static_cast<byte_t>(i * 37)});
        for (int level = 0; level < levelsOnThisCpu(); level++) {
            // The same pixels serve as both rows, so each block has a single colour. Its mean is
            // that colour, which lets the chroma be compared with the table, and both Y rows must
            // come out equal.
            const RowPairOut out = convertRowPair(yuv420KernelsByLevel[level], pixels, pixels);
            const char *name = yuv420KernelsByLevel[level].name;
            EXPECT_EQ(out.yTop, Bytes(2 * blocks, row.y)) << name << " " << int(row.r) << "," << int(row.g);
            EXPECT_EQ(out.yBottom, out.yTop) << name;
            EXPECT_EQ(out.u, Bytes(blocks, row.cb)) << name << " " << int(row.r) << "," << int(row.g);
            EXPECT_EQ(out.v, Bytes(blocks, row.cr)) << name << " " << int(row.r) << "," << int(row.g);
        }
    }
}

// Blocks of random and of extreme pixels: every combination of the channel values 0, 1, 127,
// 128, 254 and 255 (alpha included) appears in every position of a block.
std::vector<Bytes> testRows(std::mt19937 &random)
{
    const byte_t extremes[] = {0, 1, 127, 128, 254, 255};
    Bytes all;
    for (byte_t r : extremes)
        for (byte_t g : extremes)
            for (byte_t b : extremes)
                for (byte_t a : extremes)
                    all.insert(all.end(), {r, g, b, a});
    // Six values in four channels give 6 * 6 * 6 * 6 pixels, an even number, so the row splits
    // into whole blocks. The random rows take the same length because the tests pair these rows
    // with one another.
    const size_t pixels = all.size() / 4;  // 1296
    // The second row is reversed byte by byte, not pixel by pixel: (r, g, b, a) becomes (a, b, g,
    // r) at the mirrored place, which moves a pixel from the left of its block to the right.
    std::vector<Bytes> rows = {all, Bytes(all.rbegin(), all.rend()), randomPixels(random, pixels),
                               randomPixels(random, pixels)};
    // The extremes shifted by one pixel, so that each meets other neighbours in its block.
    rows.push_back(Bytes(all.begin() + 4, all.end()));
    // The first pixel goes to the end, which keeps the row as long as the others.
    rows.back().insert(rows.back().end(), all.begin(), all.begin() + 4);
    return rows;
}

// A rounding fault shows only at some sums: every colour once in each of 256 row pairs, the
// bottom rows' in a scattered order so that the blocks' sums take most values, alpha varied.
template <typename Check> void forEveryColour(Check check)
{
    // Both buffers are reused for each of the 256 calls, so check must finish with them before it
    // returns.
    Bytes top(65536 * 4), bottom(65536 * 4);
    for (uint32_t r = 0; r < 256; r++) {
        for (uint32_t gb = 0; gb < 65536; gb++) {
            // The multiplier is odd, so multiplying modulo 2^24 maps the 24-bit colours one to
            // one: the bottom rows also hold each colour exactly once over the whole run. For r =
            // 0 and gb = 1 the result is 0x3779B1, the pixel (55, 121, 177). The arithmetic must
            // stay unsigned, as the product is meant to wrap.
            const uint32_t scattered = ((r << 16 | gb) * 2654435761u) & 0xFFFFFF;
            const byte_t tops[] = {byte_t(r), byte_t(gb >> 8), byte_t(gb), byte_t(gb * 7)};
            const byte_t bottoms[] = {byte_t(scattered >> 16), byte_t(scattered >> 8), byte_t(scattered),
                                      byte_t(gb >> 3)};
            memcpy(&top[gb * 4], tops, 4);
            memcpy(&bottom[gb * 4], bottoms, 4);
        }
        check(top, bottom);
    }
}

// The largest distance of a row pair's results from the real formula's.
double worstDistance(const Bytes &top, const Bytes &bottom)
{
    // Only level 0 is measured against the real formula. The other levels are tied to it by the
    // byte-for-byte tests, so they need no tolerance of their own.
    const RowPairOut out = convertRowPair(yuv420KernelsByLevel[0], top, bottom);
    double worst = 0;
    for (size_t i = 0; i < out.u.size(); i++) {
        // The pixels and their Y values are listed in the same order, top left, top right, bottom
        // left, bottom right, so that index k means the same pixel in both arrays.
        const byte_t *p[] = {&top[8 * i], &top[8 * i + 4], &bottom[8 * i], &bottom[8 * i + 4]};
        const byte_t *ys[] = {&out.yTop[2 * i], &out.yTop[2 * i + 1], &out.yBottom[2 * i], &out.yBottom[2 * i + 1]};
        double r = 0, g = 0, b = 0;
        for (int k = 0; k < 4; k++) {
            worst = std::max(worst, std::fabs(*ys[k] - bt709(p[k][0], p[k][1], p[k][2]).y));
            // Y is checked for each pixel, chroma once for the block: the four RGB values are
            // averaged first and the formula is applied to their mean.
            r += p[k][0] / 4.0, g += p[k][1] / 4.0, b += p[k][2] / 4.0;
        }
        const RealYuv mean = bt709(r, g, b);
        worst = std::max({worst, std::fabs(out.u[i] - mean.cb), std::fabs(out.v[i] - mean.cr)});
    }
    return worst;
}

TEST(Yuv420, PortableRowsStayWithinHalfALevelOfTheRealFormula)
{
    std::mt19937 random(5);
    const std::vector<Bytes> rows = testRows(random);
    double worst = 0;
    for (size_t t = 0; t < rows.size(); t++)
        worst = std::max(worst, worstDistance(rows[t], rows[(t + 1) % rows.size()]));
    forEveryColour([&](const Bytes &top, const Bytes &bottom) { worst = std::max(worst, worstDistance(top, bottom)); });
    // Rounding to the nearest integer errs by at most 0.5; the other 0.005 is the room left for
    // the kernel's own arithmetic. The lower bound below guards the test data: a distance above
    // 0.5 means that some sum fell so near a half that the kernel took the farther integer.
    EXPECT_LE(worst, 0.505);
    EXPECT_GT(worst, 0.5);  // the values straddling a half do occur
}

TEST(Yuv420, VectorRowsMatchPortableOnExtremeAndRandomPixels)
{
    std::mt19937 random(11);
    const std::vector<Bytes> rows = testRows(random);
    for (size_t t = 0; t < rows.size(); t++) {
        // Pairing with the row two further on, modulo the five rows, gives blocks other than the
        // previous test's, which pairs neighbours: row 0 meets row 2 here and row 1 there.
        const Bytes &top = rows[t], &bottom = rows[(t + 2) % rows.size()];
        const RowPairOut expected = convertRowPair(yuv420KernelsByLevel[0], top, bottom);
        for (int level = 1; level < levelsOnThisCpu(); level++)
            ASSERT_TRUE(convertRowPair(yuv420KernelsByLevel[level], top, bottom) == expected)
                << yuv420KernelsByLevel[level].name << " rows " << t;
    }
}

TEST(Yuv420, VectorRowsMatchPortableOnEveryColour)
{
    int pair = 0;
    // Each of the 256 calls compares 32768 blocks per level, with every colour appearing once in
    // the top rows.
    forEveryColour([&](const Bytes &top, const Bytes &bottom) {
        const RowPairOut expected = convertRowPair(yuv420KernelsByLevel[0], top, bottom);
        for (int level = 1; level < levelsOnThisCpu(); level++)
            ASSERT_TRUE(convertRowPair(yuv420KernelsByLevel[level], top, bottom) == expected)
                << yuv420KernelsByLevel[level].name << " row pair " << pair;
        pair++;
    });
}

// Every buffer placed so that it ends right before an unmapped page, its start at any byte
// offset: an access past any end faults.
TEST(Yuv420, VectorRowsMatchPortableOnEveryWidthAtAPageEnd)
{
    std::mt19937 random(3);
    // Up to 70 blocks, each remainder of a 16-block step occurs, also after several full steps: 63
    // is three steps and 15 blocks left over.
    for (int blocks = 1; blocks <= 70; blocks++) {
        // With sameRow the kernel gets one pointer for both rows, so it has to accept inputs that
        // coincide.
        for (bool sameRow : {false, true}) {
            const Bytes top = randomPixels(random, 2 * blocks);
            const Bytes bottom = sameRow ? top : randomPixels(random, 2 * blocks);
            const RowPairOut expected = convertRowPair(yuv420KernelsByLevel[0], top, bottom);
            for (int level = 1; level < levelsOnThisCpu(); level++) {
                const Yuv420Kernels &kernels = yuv420KernelsByLevel[level];
                // The buffers have exactly the size needed and are made anew for each level, so
                // one level's output cannot pass for the next one's. With 5 blocks the U buffer
                // starts 5 bytes before the page end, a Y buffer 10 and a pixel row 40.
                GuardedBuffer topBuffer(top.size()), bottomBuffer(bottom.size());
                GuardedBuffer yTop(2 * blocks), yBottom(2 * blocks), u(blocks), v(blocks);
                memcpy(topBuffer.data(), top.data(), top.size());
                memcpy(bottomBuffer.data(), bottom.data(), bottom.size());
                const byte_t *bottomRow = sameRow ? topBuffer.data() : bottomBuffer.data();
                kernels.rowPair(topBuffer.data(), bottomRow, blocks, yTop.data(), yBottom.data(), u.data(), v.data());
                const char *name = kernels.name;
                ASSERT_EQ(memcmp(yTop.data(), expected.yTop.data(), 2 * blocks), 0) << name << " " << blocks;
                ASSERT_EQ(memcmp(yBottom.data(), expected.yBottom.data(), 2 * blocks), 0) << name << " " << blocks;
                ASSERT_EQ(memcmp(u.data(), expected.u.data(), blocks), 0) << name << " " << blocks;
                ASSERT_EQ(memcmp(v.data(), expected.v.data(), blocks), 0) << name << " " << blocks;
            }
        }
    }
}

// An RGBA image with its yuv420p planes, each plane's rows padded past the picture with a marker.
struct Picture {
    static constexpr byte_t kMarker = 0;  // no Y, Cb or Cr value is below 16
    int w, h;
    Bytes rgba;
    // The pitches must stay declared before the planes, and u before v: members are initialised in
    // declaration order, and the plane sizes are computed from yPitch, cPitch and u.size().
    int yPitch, cPitch;
    Bytes y, u, v;
    // Odd sizes are rounded up to whole blocks before the padding is added. A 9 by 7 picture with
    // pitchPad 2 has a yPitch of 12 over 8 rows and a cPitch of 7 over 4 rows.
    Picture(int width, int height, int pitchPad)
        : w(width), h(height), rgba(static_cast<size_t>(width) * height * 4), yPitch(width + width % 2 + pitchPad),
          cPitch((width + 1) / 2 + pitchPad), y(static_cast<size_t>(yPitch) * (height + height % 2), kMarker),
          u(static_cast<size_t>(cPitch) * ((height + 1) / 2), kMarker), v(u.size(), kMarker)
    {
    }
    RgbaImage image() const { return {rgba.data(), w, h}; }
    YuvPlanes planes()
    {
        return {{y.data(), static_cast<int64_t>(y.size()), yPitch},
                {u.data(), static_cast<int64_t>(u.size()), cPitch},
                {v.data(), static_cast<int64_t>(v.size()), cPitch}};
    }
    YuvPictureStatus convert(const Yuv420Kernels &kernels, PixelRect rect)
    {
        // The views are built afresh for each call because they hold raw pointers into the
        // vectors; the tests copy pictures and replace rgba, after which an older view would point
        // at the wrong storage.
        return convertToYuvPicture(kernels, image(), planes(), rect);
    }
    // The comparison includes the padding, so a write past the picture's edge counts as a
    // difference. Both pictures need the same pitches for it to mean anything.
    bool samePlanes(const Picture &o) const { return y == o.y && u == o.u && v == o.v; }
};

// The same image with its last column and row repeated to an even size.
Picture paddedByHand(const Picture &odd)
{
    const int w = odd.w + odd.w % 2, h = odd.h + odd.h % 2;
    // The pad is chosen to give both pictures the same yPitch: a width of 5 with pad 3 has pitch
    // 9, and so has the padded width of 6 with pad 3. The planes can then be compared as whole
    // vectors.
    Picture even(w, h, odd.yPitch - w);
    // Clamping the coordinates repeats the edge: for a 3 by 3 image, pixel (3, 3) of the padded
    // one is a copy of (2, 2).
    for (int row = 0; row < h; row++)
        for (int col = 0; col < w; col++)
            memcpy(&even.rgba[(static_cast<size_t>(row) * w + col) * 4],
                   &odd.rgba[(static_cast<size_t>(std::min(row, odd.h - 1)) * odd.w + std::min(col, odd.w - 1)) * 4], 4);
    return even;
}

const PixelRect kWhole = {0, 0, kToTheEdge, kToTheEdge};

TEST(YuvPicture, AnOddSizedImageConvertsAsItsEdgeRepeatingEvenPadding)
{
    std::mt19937 random(17);
    const int sizes[][2] = {{1, 1}, {1, 2}, {2, 1}, {3, 3}, {5, 2}, {4, 7}, {33, 17}, {47, 3}, {81, 5}};
    for (const auto &size : sizes) {
        Picture odd(size[0], size[1], 3);
        odd.rgba = randomPixels(random, static_cast<size_t>(odd.w) * odd.h);
        Picture even = paddedByHand(odd);
        ASSERT_EQ(even.convert(yuv420KernelsByLevel[0], kWhole), YuvPictureStatus::ok);
        for (int level = 0; level < levelsOnThisCpu(); level++) {
            // Each level starts from a copy whose planes still hold only the marker, so a byte it
            // fails to write cannot be hidden by an earlier level's result.
            Picture got = odd;
            ASSERT_EQ(got.convert(yuv420KernelsByLevel[level], kWhole), YuvPictureStatus::ok);
            EXPECT_TRUE(got.samePlanes(even)) << yuv420KernelsByLevel[level].name << " " << odd.w << "x" << odd.h;
        }
    }
}

TEST(YuvPicture, ChangedRectanglesConvertedAtAnyCoordinatesGiveTheWholeConversion)
{
    std::mt19937 random(29);
    for (int level = 0; level < levelsOnThisCpu(); level++) {
        const Yuv420Kernels &kernels = yuv420KernelsByLevel[level];
        for (const auto &size : {std::pair<int, int>{67, 41}, {64, 32}}) {
            Picture picture(size.first, size.second, 5);
            picture.rgba = randomPixels(random, static_cast<size_t>(picture.w) * picture.h);
            // The rectangles below only update the planes, so these must first hold a complete
            // conversion.
            ASSERT_EQ(picture.convert(kernels, kWhole), YuvPictureStatus::ok);
            for (int step = 0; step < 40; step++) {
                // A rectangle at odd or even coordinates, one pixel up to the whole image.
                PixelRect rect;
                rect.x = static_cast<int>(random() % picture.w);
                rect.y = static_cast<int>(random() % picture.h);
                // The size is drawn from what is left beyond the corner, so the rectangle is never
                // empty and stays inside the image: at x = 66 of 67 the width can only be 1.
                rect.w = 1 + static_cast<int>(random() % (picture.w - rect.x));
                rect.h = 1 + static_cast<int>(random() % (picture.h - rect.y));
                for (int row = rect.y; row < rect.y + rect.h; row++)
                    for (int col = rect.x * 4; col < (rect.x + rect.w) * 4; col++)
                        picture.rgba[static_cast<size_t>(row) * picture.w * 4 + col] = static_cast<byte_t>(random());
                // The same planes are carried through all 40 steps. A block at the rectangle's
                // border also depends on unchanged pixels outside it, and leaving such a block out
                // would make the planes differ from a full conversion.
                ASSERT_EQ(picture.convert(kernels, rect), YuvPictureStatus::ok);
                // The reference is converted from scratch by level 0, with the same pad of 5 so
                // that the layouts match.
                Picture whole(picture.w, picture.h, 5);
                whole.rgba = picture.rgba;
                ASSERT_EQ(whole.convert(yuv420KernelsByLevel[0], kWhole), YuvPictureStatus::ok);
                ASSERT_TRUE(picture.samePlanes(whole))
                    << kernels.name << " " << rect.x << "," << rect.y << " " << rect.w << "x" << rect.h;
            }
        }
    }
}

TEST(YuvPicture, ARectangleWritesOnlyTheBlocksItTouches)
{
    Picture picture(9, 7, 2);
    std::mt19937 random(2);
    picture.rgba = randomPixels(random, 9 * 7);
    // Pixels (3, 1) to (4, 2): blocks 1-2 of block rows 0-1, that is Y columns 2-5 of rows 0-3.
    ASSERT_EQ(picture.convert(yuv420KernelsByLevel[0], {3, 1, 2, 2}), YuvPictureStatus::ok);
    // The loops run over the padding columns and the eighth row too, so they also prove that
    // nothing was written there.
    for (int row = 0; row < 8; row++)
        for (int col = 0; col < picture.yPitch; col++)
            EXPECT_EQ(picture.y[row * picture.yPitch + col] != Picture::kMarker, row < 4 && col >= 2 && col < 6)
                << "Y " << col << "," << row;
    for (int row = 0; row < 4; row++)
        for (int col = 0; col < picture.cPitch; col++)
            EXPECT_EQ(picture.u[row * picture.cPitch + col] != Picture::kMarker, row < 2 && col >= 1 && col < 3)
                << "U " << col << "," << row;
    // The padding column and row, and the corner, through the bottom-right pixel alone.
    ASSERT_EQ(picture.convert(yuv420KernelsByLevel[0], {8, 6, 1, 1}), YuvPictureStatus::ok);
    // Pixel (8, 6) is the only real one in its block, so the four Y values all derive from it and
    // must be equal.
    for (int at : {6 * picture.yPitch + 8, 6 * picture.yPitch + 9, 7 * picture.yPitch + 8, 7 * picture.yPitch + 9})
        EXPECT_EQ(picture.y[at], picture.y[6 * picture.yPitch + 8]);
    // Y row 5 belongs to the block row above, and chroma column 3 to the block on the left. The
    // first conversion did not reach either place, so both must still hold the marker.
    EXPECT_EQ(picture.y[5 * picture.yPitch + 8], Picture::kMarker);
    EXPECT_NE(picture.u[3 * picture.cPitch + 4], Picture::kMarker);
    EXPECT_EQ(picture.u[3 * picture.cPitch + 3], Picture::kMarker);
}

} // namespace
