// Readout of a rectangle of whole tiles as RGBA rows, at full size or shrunk, straight into
// toRGBString's result or into the application's canvas.
#pragma once

#include "pixelorder.h"
#include "vorn-basic.h"

#include <cstdint>

enum class ReadoutStatus {
    ok,
    topLeftOutOfRange,
    widthOutOfRange,
    heightOutOfRange,
    scaleOutOfRange,
    placeOutOfRange,
    canvasTooSmall,
    noMemory,
};

// A checked request: tiles (tx, ty) to (tx + w - 1, ty + h - 1), cut at the grid's edge, each
// newsize pixels a side in a result of nw x nh pixels.
struct TileRect {
    int32_t tx, ty, w, h;
    int32_t newsize;
    int32_t nw, nh;
};

// How the frame's pixels are read: as they stand (each channel at the top of its byte, white
// 248, 252, 248), or full range through replicate.h (white 255, 255, 255). A shrink averages the
// values read, so a full-range shrink averages full-range pixels.
enum class Expansion : uint8_t { shift, replicate };

// Memory the application lends: sizeBytes from bytes, rows of rowPx pixels, or rows exactly as wide
// as the result when rowPx is kRowsAsWideAsResult; pixels written in `order`.
struct Canvas {
    byte_t *bytes;
    int64_t sizeBytes;
    int64_t rowPx;
    PixelOrder order;
    Expansion expansion;
};
constexpr int64_t kRowsAsWideAsResult = -1;

// Scale: a tile becomes scale x 16 pixels a side, truncated (a scale above 1 counts as 1).
// Pixels of partial tiles that lie outside the frame read as 0 in all four bytes.
//
// The frame bytes a request reads before any shrink (0 when it fails its checks): how long its
// work takes.
int64_t tileRectSourceBytes(int32_t tx, int32_t ty, int32_t w, int32_t h);

// toRGBString in two steps, so that the binding can make the result object between them. The plan
// checks the request and grows scratch buffer 1 to the result's size; the render writes the
// nw x nh pixels to dest, rows packed, the shrink's intermediate going to scratch buffer 2 (and,
// for a full-range shrink, one strip of replicated source rows after it). Both
// buffers only grow, and a failed allocation leaves the buffer absent with its new size recorded,
// to be tried again by the next call. The pixels do not pass through scratch buffer 1; it grows
// all the same, because native code reads its size and pointer as part of the store.
ReadoutStatus planTileString(int32_t tx, int32_t ty, int32_t w, int32_t h, float scale, TileRect &tiles);
ReadoutStatus renderTileString(const TileRect &tiles, byte_t *dest, Expansion expansion = Expansion::shift);

// The same pixels into the canvas with their top-left corner at canvas pixel (x, y); the tile
// arguments are checked first, in the same order, then the place. Nothing outside the canvas is
// written, and only the shrink touches a scratch buffer (2).
ReadoutStatus readTileRectInto(int32_t tx, int32_t ty, int32_t w, int32_t h, float scale, const Canvas &canvas,
                               int32_t x, int32_t y, TileRect &done);
