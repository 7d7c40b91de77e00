// Tile stream decoder. Units, each starting with two little-endian 16-bit words:
//   padding marker  color 0xFFFF, hdr 0xFFFF: the rest of its 512-byte stream block is empty
//   flat tile       hdr bit 14 set:   4 bytes, the whole tile in `color` (RGB565)
//   raw tile        hdr bit 14 clear: 4 + 512 bytes, 16 rows of 16 RGB565 words
// Tile header word:  F f yyyyyyy xxxxxxx  (bit 15 first-tile, bit 14 flat, 13-7 ty, 6-0 tx)
// Stream blocks are counted from the first byte of the buffer handed to the decoder.
#pragma once

#include "vorn-basic.h"

#include <cstdint>

constexpr int32_t kFlatRecordBytes = 4;  // the two words; a raw record's pixels follow them
constexpr int32_t kRawPixelBytes = 512;
constexpr int32_t kRawRecordBytes = kFlatRecordBytes + kRawPixelBytes;
constexpr int32_t kStreamBlockBytes = 512;

constexpr uint32_t kPaddingWord = 0xFFFF;    // color and hdr both: a padding marker
constexpr uint32_t kHdrFirstTile = 0x8000;
constexpr uint32_t kHdrFlat = 0x4000;
constexpr uint32_t kHdrTileMask = 0x7F;      // tx in bits 6-0, ty in bits 13-7
constexpr int kHdrTyShift = 7;

// Carry-over state: a raw tile record cut by the end of a chunk. Between calls either empty
// (0, 0) or pending (516, 4..515) with the record's first leftoverDataSize bytes in leftoverData.
FBEXT_EXPORT byte_t leftoverData[kRawRecordBytes];
FBEXT_EXPORT int32_t leftoverDataSize;
FBEXT_EXPORT int32_t leftoverDataNeeded;
FBEXT_EXPORT uint32_t statsPadding;  // padding markers since the last getStats; wraps
FBEXT_EXPORT uint32_t statsBogus;    // tile records outside the grid since the last getStats; wraps
FBEXT_EXPORT int32_t HasFirstTile;   // 1 once an in-grid tile with the first-tile bit was decoded
FBEXT_EXPORT int32_t hackhack;       // offset of the unit examined last, in the buffer then decoded

// Empties the carry-over state.
void resetCarryOver();

// Appends the missing tail of the pending record from data (at most `available` bytes) and, once
// the record is whole, decodes it and empties the carry-over state. Returns the bytes taken.
// The caller has checked the carry-over state: pending, 0 <= size <= needed <= 516.
int32_t completePendingRecord(const byte_t *data, int32_t available);

// Decodes the units of data from pos on into the frame store. Returns the offset up to which the
// buffer was consumed: datalen, or less when 1-3 trailing bytes were dropped or a cut raw record
// was not saved. With saveLeftover a cut raw record is captured into the carry-over state.
// Callers keep 0 <= pos <= datalen.
int32_t ProcessVideoData(const byte_t *data, int32_t datalen, int32_t pos, bool saveLeftover);
