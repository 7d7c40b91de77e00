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

// The map is asked as rows or as one long row of every tile; either way a report is a few byte
// searches and one pass over the entries between the first and the last set one, so asking the
// whole map costs about what one row does.
bool takeChangeRuns(const ChangeScan &scan, TakenRuns &runs)
{
    runs.mapOffset = static_cast<int32_t>(scan.entries - changedArray);
    runs.store = storeGeneration();
    const void *found = scan.count ? memchr(scan.entries, 1, static_cast<size_t>(scan.count)) : nullptr;
    if (!found)
        return true;
    const int32_t first = static_cast<int32_t>(static_cast<const uint8_t *>(found) - scan.entries);
    const void *last = memrchr(found, 1, static_cast<size_t>(scan.count - first));
    const int32_t count = static_cast<int32_t>(static_cast<const uint8_t *>(last) - static_cast<const uint8_t *>(found)) + 1;
    runs.entries = static_cast<uint8_t *>(moduleAlloc(static_cast<size_t>(count), false));
    if (!runs.entries)
        return false;
    runs.first = first;
    runs.count = count;
    uint8_t *taken = scan.entries + first;
    memcpy(runs.entries, taken, static_cast<size_t>(count));
    // Entries other than 1 are not changes and stay; written without a branch, the loop is vectorised.
    for (int32_t i = 0; i < count; i++)
        taken[i] = static_cast<uint8_t>(taken[i] == 1 ? 0 : taken[i]);
    return true;
}

bool nextChangeRun(const TakenRuns &runs, int32_t &cursor, int32_t &start, int32_t &len)
{
    const int32_t from = cursor > runs.first ? cursor - runs.first : 0;
    if (from >= runs.count)
        return false;
    const void *found = memchr(runs.entries + from, 1, static_cast<size_t>(runs.count - from));
    if (!found)
        return false;
    const int32_t begin = static_cast<int32_t>(static_cast<const uint8_t *>(found) - runs.entries);
    int32_t i = begin + 1;
    // A run of a whole marked map is long: eight entries at a time while all are set.
    const uint64_t allSet = 0x0101010101010101ull;
    uint64_t word;
    while (i + 8 <= runs.count && (memcpy(&word, runs.entries + i, 8), word == allSet))
        i += 8;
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
