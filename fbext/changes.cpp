#include "changes.h"

#include "alloc.h"
#include "framestore.h"

#include <cstdlib>
#include <cstring>

TakenRuns::~TakenRuns() { free(entries); }

static int32_t scanLength(int32_t ty, int32_t tw)
{
    const int32_t available = mapEntryCount() - ty * tilesWidth;
    if (tw <= 0)
        return 0;
    return tw < available ? tw : available;
}

bool takeChangeRuns(int32_t ty, int32_t tw, TakenRuns &runs)
{
    runs.mapOffset = ty * tilesWidth;
    runs.store = storeGeneration();
    const int32_t length = scanLength(ty, tw);
    uint8_t *row = changedArray + runs.mapOffset;
    const void *found = length ? memchr(row, 1, static_cast<size_t>(length)) : nullptr;
    if (!found)
        return true;
    runs.first = static_cast<int32_t>(static_cast<const uint8_t *>(found) - row);
    const int32_t count = length - runs.first;
    runs.entries = static_cast<uint8_t *>(moduleAlloc(static_cast<size_t>(count), false));
    if (!runs.entries)
        return false;
    runs.count = count;
    memcpy(runs.entries, row + runs.first, static_cast<size_t>(count));
    for (int32_t i = 0; i < count; i++)
        if (row[runs.first + i] == 1)
            row[runs.first + i] = 0;
    return true;
}

bool nextChangeRun(const TakenRuns &runs, int32_t &cursor, int32_t &start, int32_t &len)
{
    int32_t i = cursor - runs.first;
    if (i < 0)
        i = 0;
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
    uint8_t *row = changedArray + runs.mapOffset + runs.first;
    for (int32_t i = 0; i < runs.count; i++)
        if (runs.entries[i] == 1)
            row[i] = 1;
}
