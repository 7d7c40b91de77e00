// The module-wide frame store: one framebuffer, its tile grid, the changed-tile map and the
// two readout scratch buffers. Plain variables, exported under their own names so that native
// code and tests can inspect them.
//
// Pixels are 32-bit words, bytes R, G, B, A in memory (R is bits 0-7 of the little-endian word).
//
// Partial tiles: the framebuffer holds exactly frameWidth x frameHeight pixels with frameWidth as
// the row pitch. When a size is not a multiple of 16 the last tile column or row is partial; the
// decoder writes only the pixels of a tile that lie inside the frame, and the readout delivers 0
// bytes for pixels outside it. Nothing ever addresses a pixel outside the frame.
#pragma once

#include "vorn-basic.h"

#include <cstdint>

constexpr int32_t kTileSidePx = 16;
constexpr int32_t kMaxFrameWidthPx = 1920;
constexpr int32_t kMaxFrameHeightPx = 1600;

FBEXT_EXPORT uint32_t *frameBuffer;
FBEXT_EXPORT int32_t frameWidth;
FBEXT_EXPORT int32_t frameHeight;
FBEXT_EXPORT int32_t tilesWidth;
FBEXT_EXPORT int32_t tilesHeight;
FBEXT_EXPORT uint8_t *changedArray;
FBEXT_EXPORT byte_t *tempBuffer1;
FBEXT_EXPORT int32_t tempSize1;
FBEXT_EXPORT byte_t *tempBuffer2;
FBEXT_EXPORT int32_t tempSize2;

enum class StoreStatus { ok, sizeOutOfRange, beyondCapacity, exported, noMemory };

// Allocates a zeroed store for w x h pixels. Any failed allocation leaves the store empty
// (0 x 0 grid, no buffers), so no later operation can reach a null buffer. Refused (exported)
// while the framebuffer is exported.
StoreStatus createFrameStore(int32_t w, int32_t h);

// Sets a new frame size within what the last createFrameStore allocated and blanks picture and map.
// While the framebuffer is exported only the current size may be given: the memory stays put,
// but another size would change the layout under the exports' feet.
StoreStatus clearFrameStore(int32_t w, int32_t h);

// Exports of the framebuffer to the application (zero-copy views): the frame can be neither
// released nor reshaped while one is held, in the way a resizable buffer refuses to resize while
// exported.
void exportFrame();
void releaseFrameExport();

void markAllTilesChanged();

// Changes whenever createFrameStore or clearFrameStore runs, so that work taken from the store
// (changed-tile runs) is never handed back to a store that has since been replaced or blanked.
uint32_t storeGeneration();

inline int32_t mapEntryCount() { return tilesWidth * tilesHeight; }
inline int64_t frameBytes() { return static_cast<int64_t>(frameWidth) * frameHeight * 4; }
