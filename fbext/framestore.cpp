/*
 * Keeps one framebuffer, its changed-tile map and two scratch buffers in globals. createFrameStore
 * replaces all four allocations and records their capacity; clearFrameStore then reshapes and
 * blanks within that capacity without allocating. A held export makes the first refuse outright
 * and the second refuse another size. Both advance the generation once their checks have passed,
 * which outdates work taken earlier.
 */
#include "framestore.h"

#include "alloc.h"

#include <cstdlib>
#include <cstring>

uint32_t *frameBuffer;
int32_t frameWidth;
int32_t frameHeight;
int32_t tilesWidth;
int32_t tilesHeight;
uint8_t *changedArray;
byte_t *tempBuffer1;
int32_t tempSize1;
byte_t *tempBuffer2;
int32_t tempSize2;

// What the last createFrameStore allocated; clearFrameStore may not describe more than this.
static int64_t capacityPx;
// The framebuffer starts on a cache line, so that with a pitch of a multiple of 16 pixels every
// tile row is one whole line (what the decoder's streaming stores need); the allocation is this.
constexpr uintptr_t kFrameAlignBytes = 64;
// The pointer moduleAlloc returned. frameBuffer may point up to 63 bytes past it, so only this one
// may be passed to free.
static void *frameAllocation;
static int64_t capacityTiles;
static int32_t frameExports;
static uint32_t generation;

uint32_t storeGeneration() { return generation; }

static bool sizeInRange(int32_t w, int32_t h)
{
    // Compared unsigned, so that a negative size is out of range as well.
    return static_cast<uint32_t>(w) <= kMaxFrameWidthPx && static_cast<uint32_t>(h) <= kMaxFrameHeightPx;
}

static void setDimensions(int32_t w, int32_t h)
{
    frameWidth = w;
    frameHeight = h;
    // Rounds up, so a partial tile gets its own map entry: 17 pixels give 2 tiles, 0 pixels give
    // 0.
    tilesWidth = (w + kTileSidePx - 1) / kTileSidePx;
    tilesHeight = (h + kTileSidePx - 1) / kTileSidePx;
}

static void releaseBuffers()
{
    free(frameAllocation);
    frameAllocation = nullptr;
    free(changedArray);
    free(tempBuffer1);
    free(tempBuffer2);
    frameBuffer = nullptr;
    changedArray = nullptr;
    tempBuffer1 = nullptr;
    tempBuffer2 = nullptr;
    capacityPx = 0;
    capacityTiles = 0;
}

StoreStatus createFrameStore(int32_t w, int32_t h)
{
    if (!sizeInRange(w, h))
        return StoreStatus::sizeOutOfRange;
    if (frameExports)
        return StoreStatus::exported;
    // Advanced before the old buffers go, so a create that ends in noMemory also outdates earlier
    // work.
    generation++;
    releaseBuffers();
    setDimensions(w, h);
    const size_t pixels = static_cast<size_t>(w) * static_cast<size_t>(h);
    const size_t tiles = static_cast<size_t>(tilesWidth) * static_cast<size_t>(tilesHeight);
    frameAllocation = moduleAlloc(pixels * sizeof(uint32_t) + kFrameAlignBytes - 1, true);
    const uintptr_t start = reinterpret_cast<uintptr_t>(frameAllocation);
    frameBuffer = frameAllocation
                      ? reinterpret_cast<uint32_t *>((start + kFrameAlignBytes - 1) & ~(kFrameAlignBytes - 1))
                      : nullptr;
    // Each allocation is tried only if the one before succeeded. releaseBuffers has nulled the
    // pointers, so testing tempBuffer2 at the end catches a failure at any step.
    changedArray = frameBuffer ? static_cast<uint8_t *>(moduleAlloc(tiles, true)) : nullptr;
    if (changedArray) {
        tempSize1 = w * 64;
        tempBuffer1 = static_cast<byte_t *>(moduleAlloc(tempSize1, false));
    }
    if (tempBuffer1) {
        tempSize2 = w * 64;
        tempBuffer2 = static_cast<byte_t *>(moduleAlloc(tempSize2, false));
    }
    if (!tempBuffer2) {
        releaseBuffers();
        setDimensions(0, 0);
        return StoreStatus::noMemory;
    }
    capacityPx = static_cast<int64_t>(pixels);
    capacityTiles = static_cast<int64_t>(tiles);
    return StoreStatus::ok;
}

StoreStatus clearFrameStore(int32_t w, int32_t h)
{
    if (!sizeInRange(w, h))
        return StoreStatus::sizeOutOfRange;
    const int64_t pixels = static_cast<int64_t>(w) * h;
    // Checked apart from the pixels, as fewer pixels can need more tiles: 16 x 16 is 256 pixels in
    // 1 tile, 17 x 1 is 17 pixels in 2.
    const int64_t tiles = static_cast<int64_t>((w + 15) / 16) * ((h + 15) / 16);
    if (pixels > capacityPx || tiles > capacityTiles)
        return StoreStatus::beyondCapacity;
    if (frameExports && (w != frameWidth || h != frameHeight))
        return StoreStatus::exported;
    generation++;
    setDimensions(w, h);
    if (pixels)
        memset(frameBuffer, 0, static_cast<size_t>(pixels) * sizeof(uint32_t));
    if (tiles)
        memset(changedArray, 0, static_cast<size_t>(tiles));
    return StoreStatus::ok;
}

void markAllTilesChanged()
{
    // An empty store has a null map and 0 entries, so memset is skipped.
    if (mapEntryCount())
        memset(changedArray, 1, static_cast<size_t>(mapEntryCount()));
}

void exportFrame() { frameExports++; }

void releaseFrameExport() { frameExports--; }
