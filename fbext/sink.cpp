#include "sink.h"

#include "decoder.h"
#include "littleendian.h"

#include <cstring>

byte_t previousData[kDebugTrailBytes];
int32_t previousMessage;

namespace {

// Appends the missing tail of a pending record from data[pos...] and decodes the record once it
// is whole. Returns the number of bytes taken.
int32_t completePendingRecord(const byte_t *data, int32_t available)
{
    int32_t bytesneeded = leftoverDataNeeded - leftoverDataSize;
    if (available < bytesneeded)
        bytesneeded = available;
    memcpy(leftoverData + leftoverDataSize, data, static_cast<size_t>(bytesneeded));
    leftoverDataSize += bytesneeded;
    if (leftoverDataSize == leftoverDataNeeded)
        ProcessVideoData(leftoverData, leftoverDataSize, 0, false);
    return bytesneeded;
}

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

} // namespace

SinkStatus feedLiveChunk(const byte_t *data, int32_t datalen, int32_t pos, LiveResult &result)
{
    if (datalen < 0 || datalen < pos || pos < 0)
        return SinkStatus::argsOutOfRange;
    if (leftoverDataNeeded != 0) {
        if (!carryOverValid(leftoverDataNeeded, leftoverDataSize)) {
            leftoverDataNeeded = 0;
            leftoverDataSize = 0;
            return SinkStatus::carryOverInconsistent;
        }
        pos += completePendingRecord(data + pos, datalen - pos);
    }
    result.ret = 1;
    if (leftoverDataSize == 0)
        result.ret = ProcessVideoData(data, datalen, pos, true) == datalen ? 0 : 1;
    keepDebugTrail(data, datalen);
    result.hasfirst = HasFirstTile;
    HasFirstTile = 0;
    return SinkStatus::ok;
}

SinkStatus playRecordedChunk(const byte_t *whole, int32_t wholedatalen, int32_t wholepos, RecordedSize &size)
{
    if (wholedatalen < 0 || wholedatalen < wholepos || wholepos < 0)
        return SinkStatus::argsOutOfRange;
    if (wholedatalen < kChunkHeaderBytes) {
        leftoverDataNeeded = 0;
        leftoverDataSize = 0;
        return SinkStatus::argsOutOfRange;
    }
    leftoverDataNeeded = readSigned32(whole);
    leftoverDataSize = readSigned32(whole + 4);
    size = {readSigned32(whole + 8), readSigned32(whole + 12)};
    if (!carryOverValid(leftoverDataNeeded, leftoverDataSize)) {
        leftoverDataNeeded = 0;
        leftoverDataSize = 0;
        return SinkStatus::carryOverInconsistent;
    }
    const byte_t *stream = whole + kChunkHeaderBytes;
    const int32_t datalen = wholedatalen - kChunkHeaderBytes;
    int32_t pos = 0;
    if (leftoverDataNeeded != 0)
        pos = completePendingRecord(stream, datalen);
    if (leftoverDataSize == 0)
        ProcessVideoData(stream, datalen, pos, true);
    keepDebugTrail(stream, datalen);
    return SinkStatus::ok;
}

DecoderStats takeDecoderStats()
{
    const DecoderStats stats = {statsPadding, statsBogus};
    statsPadding = 0;
    statsBogus = 0;
    return stats;
}
