#include "yuvpicture.h"

#include <algorithm>

namespace {

// What one plane must hold: rows of rowBytes, the last one needing no more than its own bytes.
struct PlaneShape {
    int64_t rowBytes;
    int64_t rows;
};

YuvPictureStatus checkPlane(const PlaneBuffer &plane, PlaneShape shape, YuvPictureStatus pitchOutOfRange,
                            YuvPictureStatus tooSmall)
{
    if (plane.pitchBytes < shape.rowBytes)
        return pitchOutOfRange;
    const int64_t needed = shape.rows && shape.rowBytes ? (shape.rows - 1) * plane.pitchBytes + shape.rowBytes : 0;
    return plane.sizeBytes < needed ? tooSmall : YuvPictureStatus::ok;
}

YuvPictureStatus checkPlanes(const RgbaImage &image, const YuvPlanes &planes)
{
    const int64_t w = image.widthPx, h = image.heightPx;
    const PlaneShape luma = {w + w % 2, h + h % 2}, chroma = {(w + 1) / 2, (h + 1) / 2};
    YuvPictureStatus status =
        checkPlane(planes.y, luma, YuvPictureStatus::yPitchOutOfRange, YuvPictureStatus::yPlaneTooSmall);
    if (status == YuvPictureStatus::ok)
        status = checkPlane(planes.u, chroma, YuvPictureStatus::uPitchOutOfRange, YuvPictureStatus::uPlaneTooSmall);
    if (status == YuvPictureStatus::ok)
        status = checkPlane(planes.v, chroma, YuvPictureStatus::vPitchOutOfRange, YuvPictureStatus::vPlaneTooSmall);
    return status;
}

// Overlapping buffers would make the result depend on the order of the kernel's loads and
// stores, which differs between the instruction sets.
struct ByteRange {
    uintptr_t start, end;
    bool overlaps(const ByteRange &other) const { return start < other.end && other.start < end; }
};

ByteRange rangeOf(const void *bytes, int64_t sizeBytes)
{
    const uintptr_t start = reinterpret_cast<uintptr_t>(bytes);
    return {start, start + static_cast<uintptr_t>(sizeBytes)};
}

bool anyOverlap(const RgbaImage &image, const YuvPlanes &planes)
{
    const ByteRange ranges[] = {
        rangeOf(image.bytes, static_cast<int64_t>(image.widthPx) * image.heightPx * 4),
        rangeOf(planes.y.bytes, planes.y.sizeBytes),
        rangeOf(planes.u.bytes, planes.u.sizeBytes),
        rangeOf(planes.v.bytes, planes.v.sizeBytes),
    };
    for (int i = 0; i < 4; i++)
        for (int j = i + 1; j < 4; j++)
            if (ranges[i].overlaps(ranges[j]))
                return true;
    return false;
}

// Resolves kToTheEdge; ok when the rectangle lies within the image.
YuvPictureStatus checkRect(const RgbaImage &image, PixelRect &rect)
{
    if (rect.x < 0 || rect.y < 0 || rect.x > image.widthPx || rect.y > image.heightPx)
        return YuvPictureStatus::topLeftOutOfRange;
    if (rect.w == kToTheEdge)
        rect.w = image.widthPx - rect.x;
    if (rect.h == kToTheEdge)
        rect.h = image.heightPx - rect.y;
    if (rect.w < 0 || rect.w > image.widthPx - rect.x)
        return YuvPictureStatus::widthOutOfRange;
    if (rect.h < 0 || rect.h > image.heightPx - rect.y)
        return YuvPictureStatus::heightOutOfRange;
    return YuvPictureStatus::ok;
}

// Blocks [bx0, bx1) x [by0, by1) of a checked picture. Those of a row with both columns in the
// image go to the kernel; the last block of an odd width repeats its left column, and the last
// block row of an odd height its top row.
void convertBlocks(const Yuv420Kernels &kernels, const RgbaImage &image, const YuvPlanes &planes, int bx0,
                   int bx1, int by0, int by1)
{
    const ptrdiff_t rgbaPitch = static_cast<ptrdiff_t>(image.widthPx) * 4;
    const int wholeBx1 = std::min(bx1, image.widthPx / 2);
    const bool rightEdge = bx1 > image.widthPx / 2;
    for (int by = by0; by < by1; by++) {
        const int top = 2 * by, bottom = std::min(top + 1, image.heightPx - 1);
        const byte_t *topRow = image.bytes + top * rgbaPitch + bx0 * 8;
        const byte_t *bottomRow = image.bytes + bottom * rgbaPitch + bx0 * 8;
        byte_t *yTop = planes.y.bytes + top * static_cast<ptrdiff_t>(planes.y.pitchBytes) + bx0 * 2;
        byte_t *yBottom = yTop + planes.y.pitchBytes;
        byte_t *u = planes.u.bytes + by * static_cast<ptrdiff_t>(planes.u.pitchBytes) + bx0;
        byte_t *v = planes.v.bytes + by * static_cast<ptrdiff_t>(planes.v.pitchBytes) + bx0;
        const int whole = wholeBx1 - bx0;
        kernels.rowPair(topRow, bottomRow, whole, yTop, yBottom, u, v);
        if (rightEdge) {
            const byte_t *topLast = topRow + whole * 8, *bottomLast = bottomRow + whole * 8;
            yuv420Block(topLast, topLast, bottomLast, bottomLast, yTop + whole * 2, yBottom + whole * 2, u + whole,
                        v + whole);
        }
    }
}

} // namespace

YuvPictureStatus convertToYuvPicture(const Yuv420Kernels &kernels, const RgbaImage &image, const YuvPlanes &planes,
                                     PixelRect rect)
{
    YuvPictureStatus status = checkPlanes(image, planes);
    if (status != YuvPictureStatus::ok)
        return status;
    if (anyOverlap(image, planes))
        return YuvPictureStatus::planesOverlap;
    status = checkRect(image, rect);
    if (status != YuvPictureStatus::ok || rect.w == 0 || rect.h == 0)
        return status;
    convertBlocks(kernels, image, planes, rect.x / 2, (rect.x + rect.w + 1) / 2, rect.y / 2, (rect.y + rect.h + 1) / 2);
    return YuvPictureStatus::ok;
}

YuvPictureStatus convertToYuvPicture(const RgbaImage &image, const YuvPlanes &planes, PixelRect rect)
{
    return convertToYuvPicture(pick(yuv420KernelsByLevel), image, planes, rect);
}
