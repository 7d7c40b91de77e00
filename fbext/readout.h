// Readout of a rectangle of whole tiles as RGBA rows, at full size or shrunk, into scratch
// buffer 1 or straight into the application's canvas.
#pragma once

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

struct TileImage {
    const byte_t *bytes;  // nw x nh pixels, rows packed (pitch nw * 4); valid until the next readout
    int32_t nw;
    int32_t nh;
};

// Memory the application lends: sizeBytes from bytes, rows of rowPx pixels, or rows exactly as wide
// as the result when rowPx is kRowsAsWideAsResult.
struct Canvas {
    byte_t *bytes;
    int64_t sizeBytes;
    int64_t rowPx;
};
constexpr int64_t kRowsAsWideAsResult = -1;

// Scale: a tile becomes scale x 16 pixels a side, truncated (a scale above 1 counts as 1).
// Pixels of partial tiles that lie outside the frame read as 0 in all four bytes.
//
// Into scratch buffer 1; the shrink's intermediate goes to scratch buffer 2. Both only grow, and a
// failed allocation leaves the buffer absent with its new size recorded, to be tried again by the
// next call.
ReadoutStatus readTileRect(int32_t tx, int32_t ty, int32_t w, int32_t h, float scale, TileImage &image);

// The same pixels into the canvas with their top-left corner at canvas pixel (x, y); the tile
// arguments are checked first, in the same order, then the place. Nothing outside the canvas is
// written, and only the shrink touches a scratch buffer (2).
ReadoutStatus readTileRectInto(int32_t tx, int32_t ty, int32_t w, int32_t h, float scale, const Canvas &canvas,
                               int32_t x, int32_t y, TileRect &done);
