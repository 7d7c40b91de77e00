// Changed-tile runs: adjacent set entries of the changed-tile map, reported once each.
#pragma once

#include <cstdint>

// A scan of the changed-tile map from the first entry of tile row ty over tw entries: a tw beyond
// the row reaches into the following rows, but never past the end of the map.
struct ChangeScan {
    uint8_t *entries;
    int32_t count;
};

// False, with nothing started, when ty is outside the grid.
bool startChangeScan(int32_t ty, int32_t tw, ChangeScan &scan);

// The runs of one scan, taken out of the map in one step before any of them is handed on:
// handing them to Python makes objects, which can start a collection whose callbacks may call
// the module again, even createBuffer, which frees the map. Positions count from the scan's
// first entry.
struct TakenRuns {
    uint8_t *entries = nullptr;  // the scanned entries as they were, from the first set one on
    int32_t first = 0;           // position of entries[0]
    int32_t count = 0;           // entries held; 0 when no entry was set
    int32_t mapOffset = 0;       // map index of position 0
    uint32_t store = 0;          // storeGeneration() when taken
    TakenRuns() = default;
    TakenRuns(const TakenRuns &) = delete;
    TakenRuns &operator=(const TakenRuns &) = delete;
    ~TakenRuns();
};

// Takes every run of the scan, clearing its entries. False, with the map untouched, when the
// copy cannot be allocated.
bool takeChangeRuns(const ChangeScan &scan, TakenRuns &runs);

// The next run at or after `cursor`, which moves past it; false when none is left.
bool nextChangeRun(const TakenRuns &runs, int32_t &cursor, int32_t &start, int32_t &len);

// Marks the taken runs changed again, for a report that could not be delivered, unless the store
// has been created or cleared since: its tiles then are not the ones the runs describe.
void restoreChangeRuns(const TakenRuns &runs);
