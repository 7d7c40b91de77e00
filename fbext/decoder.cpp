#include "decoder.h"

#include "tilekernels.h"

#include <cstring>
#include <unistd.h>

byte_t leftoverData[kRawRecordBytes];
int32_t leftoverDataSize;
int32_t leftoverDataNeeded;
uint32_t statsPadding;
uint32_t statsBogus;
int32_t HasFirstTile;
int32_t hackhack;

namespace {

// Non-temporal stores pay once a call has written more than about three quarters of the
// last-level cache: the first pixels are then evicted before anyone reads them back, and writing
// around the cache saves reading every line in first. Below that they would only push a frame
// that fits out to memory. Decided once per process, as the SIMD level is.
int64_t streamAfterBytes()
{
    static int64_t bytes;
    if (bytes == 0) {
        long cache = sysconf(_SC_LEVEL3_CACHE_SIZE);
        if (cache <= 0)
            cache = sysconf(_SC_LEVEL2_CACHE_SIZE);
        bytes = cache > 0 ? static_cast<int64_t>(cache) / 4 * 3 : int64_t(6) << 20;
    }
    return bytes;
}

} // namespace

void resetCarryOver()
{
    leftoverDataSize = 0;
    leftoverDataNeeded = 0;
}

int32_t completePendingRecord(const byte_t *data, int32_t available)
{
    int32_t bytesneeded = leftoverDataNeeded - leftoverDataSize;
    if (available < bytesneeded)
        bytesneeded = available;
    memcpy(leftoverData + leftoverDataSize, data, static_cast<size_t>(bytesneeded));
    leftoverDataSize += bytesneeded;
    if (leftoverDataSize == leftoverDataNeeded) {
        ProcessVideoData(leftoverData, leftoverDataSize, 0, false);
        resetCarryOver();  // already so on every path of the decoder; said here because callers rely on it
    }
    return bytesneeded;
}

int32_t ProcessVideoData(const byte_t *data, int32_t datalen, int32_t pos, bool saveLeftover)
{
    return pick(tileKernelsByLevel).decode(data, datalen, pos, saveLeftover, streamAfterBytes());
}
