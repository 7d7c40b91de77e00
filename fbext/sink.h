// The two ways stream bytes reach the decoder: live chunks and recorded chunks. Both first
// complete a raw tile record left pending by the previous chunk, then decode the rest, and keep
// the debug trail of the last 2048 bytes of a long chunk.
#pragma once

#include "vorn-basic.h"

#include <cstdint>

constexpr int32_t kDebugTrailBytes = 2048;
constexpr int32_t kChunkHeaderBytes = 16;

FBEXT_EXPORT byte_t previousData[kDebugTrailBytes];
FBEXT_EXPORT int32_t previousMessage;  // offset in previousData of the unit examined last

enum class SinkStatus { ok, argsOutOfRange, carryOverInconsistent };

struct LiveResult {
    int32_t ret;       // 0: the chunk was consumed to its end by the main decoder call
    int32_t hasfirst;  // a first-tile bit was decoded since the previous successful live call
};

SinkStatus feedLiveChunk(const byte_t *data, int32_t datalen, int32_t pos, LiveResult &result);

struct RecordedSize {
    int32_t w;
    int32_t h;
};

// A recorded chunk: 16-byte header (leftoverDataNeeded, leftoverDataSize, w, h; little-endian
// signed 32-bit) followed by the live chunk's bytes. wholepos is range-checked like videoSink's
// pos but moves nothing: recorded chunks are stored whole, and stream blocks count from the
// first stream byte, so decoding always starts there.
SinkStatus playRecordedChunk(const byte_t *whole, int32_t wholedatalen, int32_t wholepos, RecordedSize &size);

struct DecoderStats {
    uint32_t padding;
    uint32_t bogus;
};

// Reads and zeroes the two counters.
DecoderStats takeDecoderStats();
