// Changed-tile runs: adjacent set entries of the changed-tile map, reported once each.
#pragma once

#include <cstdint>

// The map entries a scan of `tw` entries from the first entry of tile row ty may touch: a tw
// beyond the row reaches into the following rows, but never past the end of the map.
// The caller has checked 0 <= ty < tilesHeight.
int32_t changeScanLength(int32_t ty, int32_t tw);

// Finds the next run of set entries in entries[cursor, count), clears it and gives its start and
// length; false when no set entry is left. cursor moves past the run.
bool takeChangeRun(uint8_t *entries, int32_t count, int32_t &cursor, int32_t &start, int32_t &len);
