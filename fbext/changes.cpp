#include "changes.h"

#include "framestore.h"

#include <cstring>

int32_t changeScanLength(int32_t ty, int32_t tw)
{
    const int32_t available = mapEntryCount() - ty * tilesWidth;
    if (tw <= 0)
        return 0;
    return tw < available ? tw : available;
}

bool takeChangeRun(uint8_t *entries, int32_t count, int32_t &cursor, int32_t &start, int32_t &len)
{
    if (cursor >= count)
        return false;
    const void *found = memchr(entries + cursor, 1, static_cast<size_t>(count - cursor));
    if (!found) {
        cursor = count;
        return false;
    }
    int32_t i = static_cast<int32_t>(static_cast<const uint8_t *>(found) - entries);
    start = i;
    while (i < count && entries[i] == 1)
        entries[i++] = 0;
    len = i - start;
    cursor = i;
    return true;
}
