#include "changes.h"

#include "framestore.h"

#include <cstring>

bool startChangeScan(int32_t ty, int32_t tw, ChangeScan &scan)
{
    if (ty < 0 || ty >= tilesHeight)
        return false;
    const int32_t available = mapEntryCount() - ty * tilesWidth;
    scan.entries = changedArray + static_cast<ptrdiff_t>(ty) * tilesWidth;
    scan.count = tw <= 0 ? 0 : tw < available ? tw : available;
    scan.cursor = 0;
    return true;
}

bool takeChangeRun(ChangeScan &scan, int32_t &start, int32_t &len)
{
    uint8_t *const entries = scan.entries;
    const int32_t count = scan.count;
    int32_t &cursor = scan.cursor;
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
