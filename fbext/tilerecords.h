// A picture packed back into tile records: what a keyframe keeps to redraw the frame.
//
// The picture is RGBA rows of whole tiles, as a full-size readout gives them. Every decoded
// pixel is an RGB565 word expanded with zero low bits (rgb565.h), so packing it back loses
// nothing. A tile whose first pixel has alpha 0 was never decoded and is left out (the decoder
// would give it alpha 255); a tile of one RGB565 word is a flat record, any other a raw one.
#pragma once

#include "decoder.h"
#include "readout.h"
#include "vorn-basic.h"

#include <cstdint>

// Writes the records of the tiles, row by row, into out (room for tilesW * tilesH *
// kRawRecordBytes bytes); returns the bytes written. rgba holds tilesH * 16 rows of
// tilesW * 16 pixels, packed.
int64_t packTileRecords(const byte_t *rgba, int32_t tilesW, int32_t tilesH, byte_t *out);

// The frame's records, in a buffer of their own that the holder frees.
struct FrameRecords {
    byte_t *bytes = nullptr;
    int64_t length = 0;
    FrameRecords() = default;
    FrameRecords(const FrameRecords &) = delete;
    FrameRecords &operator=(const FrameRecords &) = delete;
    ~FrameRecords();
};

// Reads the whole tile grid out at full size (through scratch buffer 1, as toRGBString does) and
// packs it: the readout's status (noMemory also when the records' buffer cannot be had).
ReadoutStatus packFrameRecords(FrameRecords &records);
