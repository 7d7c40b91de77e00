// A yuv420p picture that follows an RGBA image: a rectangle of the image converted into the three
// planes in place (see yuv420.h for the colours).
//
// The planes hold the image padded to an even size by repeating its last column and row, as a
// 4:2:0 video of an odd-sized picture must be: Y is (width + width % 2) x (height + height % 2),
// Cb and Cr half that. A chroma sample whose 2x2 block crosses the image's edge is the average
// of the block with the repeated pixels, and the padding column and row of Y repeat those of the
// image's last column and row.
//
// A rectangle is converted as the 2x2 blocks it touches (rounded out to even coordinates), so
// converting the changed rectangles of a new image, in any order, gives the planes a conversion
// of the whole image gives.
#pragma once

#include "simdlevel.h"
#include "vorn-basic.h"
#include "yuv420.h"

#include <cstdint>

enum class YuvPictureStatus {
    ok,
    yPitchOutOfRange,
    yPlaneTooSmall,
    uPitchOutOfRange,
    uPlaneTooSmall,
    vPitchOutOfRange,
    vPlaneTooSmall,
    planesOverlap,
    topLeftOutOfRange,
    widthOutOfRange,
    heightOutOfRange,
};

// Pixels of 4 bytes (R G B A), rows packed (pitch 4 * widthPx).
struct RgbaImage {
    const byte_t *bytes;
    int32_t widthPx;
    int32_t heightPx;
};

// Memory the application lends for one plane: sizeBytes from bytes, rows pitchBytes apart.
struct PlaneBuffer {
    byte_t *bytes;
    int64_t sizeBytes;
    int32_t pitchBytes;
};

struct YuvPlanes {
    PlaneBuffer y, u, v;
};

// w and h of kToTheEdge reach the image's right and bottom edges from x and y.
struct PixelRect {
    int32_t x, y, w, h;
};
constexpr int32_t kToTheEdge = -1;

// Checks, in this order, the Y, Cb and Cr planes (each its pitch, then its size), that no two of
// the four buffers overlap, then the rectangle (its top-left corner, width, height: an empty one
// writes nothing); then converts the rectangle with the kernels given. Nothing is written when a
// check fails; nothing but the rectangle's blocks is written otherwise.
YuvPictureStatus convertToYuvPicture(const Yuv420Kernels &kernels, const RgbaImage &image, const YuvPlanes &planes,
                                     PixelRect rect);

// The same with the kernels of this processor, or those FBEXT_SIMD names.
YuvPictureStatus convertToYuvPicture(const RgbaImage &image, const YuvPlanes &planes, PixelRect rect);
