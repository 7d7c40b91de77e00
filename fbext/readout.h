// Readout of a rectangle of whole tiles as packed RGBA rows, at full size or shrunk.
#pragma once

#include "vorn-basic.h"

#include <cstdint>

enum class ReadoutStatus { ok, topLeftOutOfRange, widthOutOfRange, heightOutOfRange, scaleOutOfRange, noMemory };

struct TileImage {
    const byte_t *bytes;  // nw x nh pixels, rows packed (pitch nw * 4); valid until the next readout
    int32_t nw;
    int32_t nh;
};

// Tiles (tx, ty) to (tx + w - 1, ty + h - 1), cut at the grid's edge, each shrunk to
// scale x 16 pixels a side (a scale above 1 counts as 1). Pixels of partial tiles that lie
// outside the frame read as 0 in all four bytes. The image lives in scratch buffer 1; the
// shrink's intermediate in scratch buffer 2. Both only grow, and a failed allocation leaves the
// buffer absent with its new size recorded, to be tried again by the next call.
ReadoutStatus readTileRect(int32_t tx, int32_t ty, int32_t w, int32_t h, float scale, TileImage &image);
