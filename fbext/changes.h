// Changed-tile runs: adjacent set entries of the changed-tile map, reported once each.
#pragma once

#include <cstdint>

// A scan of the changed-tile map from the first entry of tile row ty over tw entries: a tw beyond
// the row reaches into the following rows, but never past the end of the map.
struct ChangeScan {
    uint8_t *entries;
    int32_t count;
    int32_t cursor;
};

// False, with nothing started, when ty is outside the grid.
bool startChangeScan(int32_t ty, int32_t tw, ChangeScan &scan);

// Finds the next run of set entries, clears it and gives its start and length; false when no
// set entry is left.
bool takeChangeRun(ChangeScan &scan, int32_t &start, int32_t &len);
