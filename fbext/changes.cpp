#include "changes.h"

#include "alloc.h"
#include "framestore.h"

#include <cstdlib>
#include <cstring>

bool startChangeScan(int32_t ty, int32_t tw, ChangeScan &scan)
{
    if (ty < 0 || ty >= tilesHeight)
        return false;
    const int32_t available = mapEntryCount() - ty * tilesWidth;
    scan.entries = changedArray + static_cast<ptrdiff_t>(ty) * tilesWidth;
    scan.count = tw <= 0 ? 0 : tw < available ? tw : available;
    return true;
}

TakenRuns::~TakenRuns() { free(entries); }

bool takeChangeRuns(const ChangeScan &scan, TakenRuns &runs)
{
    runs.mapOffset = static_cast<int32_t>(scan.entries - changedArray);
    runs.store = storeGeneration();
    const void *found = scan.count ? memchr(scan.entries, 1, static_cast<size_t>(scan.count)) : nullptr;
    if (!found)
        return true;
    const int32_t first = static_cast<int32_t>(static_cast<const uint8_t *>(found) - scan.entries);
    const int32_t count = scan.count - first;
    runs.entries = static_cast<uint8_t *>(moduleAlloc(static_cast<size_t>(count), false));
    if (!runs.entries)
        return false;
    runs.first = first;
    runs.count = count;
    uint8_t *taken = scan.entries + first;
    memcpy(runs.entries, taken, static_cast<size_t>(count));
    for (int32_t i = 0; i < count; i++)
        if (taken[i] == 1)
            taken[i] = 0;
    return true;
}

bool nextChangeRun(const TakenRuns &runs, int32_t &cursor, int32_t &start, int32_t &len)
{
    int32_t i = cursor > runs.first ? cursor - runs.first : 0;
    while (i < runs.count && runs.entries[i] != 1)
        i++;
    if (i == runs.count)
        return false;
    const int32_t begin = i;
    while (i < runs.count && runs.entries[i] == 1)
        i++;
    start = runs.first + begin;
    len = i - begin;
    cursor = runs.first + i;
    return true;
}

void restoreChangeRuns(const TakenRuns &runs)
{
    if (runs.store != storeGeneration())
        return;
    uint8_t *taken = changedArray + runs.mapOffset + runs.first;
    for (int32_t i = 0; i < runs.count; i++)
        if (runs.entries[i] == 1)
            taken[i] = 1;
}
