// The frame packed back into tile records: what a keyframe keeps to redraw it.
//
// Every decoded pixel is an RGB565 word expanded with zero low bits (rgb565.h), so packing it back
// loses nothing. A tile whose first pixel has alpha 0 was never decoded and is left out (the decoder
// would give it alpha 255); a tile of one RGB565 word is a flat record, any other a raw one. Pixels
// of partial tiles that lie outside the frame pack as 0, as the readout gives them.
#pragma once

#include "vorn-basic.h"

#include <cstdint>

// Writes the records of the tiles over a frame of widthPx x heightPx pixels (rows packed), row
// by row, into out (room for tilesW * tilesH * kRawRecordBytes bytes); returns the bytes written.
int64_t packTileRecords(const uint32_t *pixels, int32_t widthPx, int32_t heightPx, int32_t tilesW, int32_t tilesH,
                        byte_t *out);

// The frame store's records, in a buffer of their own that the holder frees.
struct FrameRecords {
    byte_t *bytes = nullptr;
    int64_t length = 0;
    FrameRecords() = default;
    FrameRecords(const FrameRecords &) = delete;
    FrameRecords &operator=(const FrameRecords &) = delete;
    ~FrameRecords();
};

// Packs the frame store's frame (no records for an empty store); false when the buffer for the
// records cannot be had.
bool packFrameRecords(FrameRecords &records);

// The frame bytes packFrameRecords reads: how long its work takes.
int64_t frameRecordsSourceBytes();
