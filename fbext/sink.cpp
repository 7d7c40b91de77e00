#include "sink.h"

#include "decoder.h"
#include "littleendian.h"

#include <cstring>

byte_t previousData[kDebugTrailBytes];
int32_t previousMessage;

namespace {

void keepDebugTrail(const byte_t *data, int32_t datalen)
{
    if (datalen <= kDebugTrailBytes - 1)
        return;
    memcpy(previousData, data + datalen - kDebugTrailBytes, kDebugTrailBytes);
    // hackhack may belong to an earlier buffer; unsigned arithmetic keeps the sum defined.
    previousMessage = static_cast<int32_t>(static_cast<uint32_t>(hackhack) + kDebugTrailBytes -
                                           static_cast<uint32_t>(datalen));
}

int32_t readSigned32(const byte_t *p) { return static_cast<int32_t>(readLe32(p)); }

// Carry-over counters that can be acted on: empty, or a record of at most 516 bytes of which at
// most all have arrived. Anything else would index leftoverData out of bounds.
bool carryOverValid(int32_t needed, int32_t size)
{
    if (needed == 0)
        return size == 0;
    return needed <= kRawRecordBytes && size >= 0 && size <= needed;
}

// False, with the state emptied, when the carry-over counters cannot be acted on.
bool carryOverUsable()
{
    if (carryOverValid(leftoverDataNeeded, leftoverDataSize))
        return true;
    resetCarryOver();
    return false;
}

// What both kinds of chunk do with their stream bytes: complete a pending record, decode from
// pos on unless record bytes are still held, keep the debug trail. Returns how far the decoder
// consumed the stream, or -1 when it did not run.
int32_t decodeChunk(const byte_t *stream, int32_t datalen, int32_t pos)
{
    if (leftoverDataNeeded != 0)
        pos += completePendingRecord(stream + pos, datalen - pos);
    int32_t consumed = -1;
    if (leftoverDataSize == 0)
        consumed = ProcessVideoData(stream, datalen, pos, true);
    keepDebugTrail(stream, datalen);
    return consumed;
}

} // namespace

SinkStatus feedLiveChunk(const byte_t *data, int32_t datalen, int32_t pos, LiveResult &result)
{
    if (datalen < 0 || datalen < pos || pos < 0)
        return SinkStatus::argsOutOfRange;
    if (leftoverDataNeeded != 0 && !carryOverUsable())
        return SinkStatus::carryOverInconsistent;
    result.ret = decodeChunk(data, datalen, pos) == datalen ? 0 : 1;
    result.hasfirst = HasFirstTile;
    HasFirstTile = 0;
    return SinkStatus::ok;
}

SinkStatus playRecordedChunk(const byte_t *whole, int32_t wholedatalen, int32_t wholepos, RecordedSize &size)
{
    if (wholedatalen < 0 || wholedatalen < wholepos || wholepos < 0)
        return SinkStatus::argsOutOfRange;
    if (wholedatalen < kChunkHeaderBytes) {
        resetCarryOver();
        return SinkStatus::argsOutOfRange;
    }
    leftoverDataNeeded = readSigned32(whole);
    leftoverDataSize = readSigned32(whole + 4);
    size = {readSigned32(whole + 8), readSigned32(whole + 12)};
    if (!carryOverUsable())
        return SinkStatus::carryOverInconsistent;
    decodeChunk(whole + kChunkHeaderBytes, wholedatalen - kChunkHeaderBytes, 0);
    return SinkStatus::ok;
}

DecoderStats takeDecoderStats()
{
    const DecoderStats stats = {statsPadding, statsBogus};
    statsPadding = 0;
    statsBogus = 0;
    return stats;
}
