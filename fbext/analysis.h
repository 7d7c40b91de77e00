// Picture analysis on the framebuffer: grey conversion and black borders of the active area.
#pragma once

#include "vorn-basic.h"

#include <cstdint>

// Turns the frame's own pixels grey (A kept) and, when markChanged, marks every tile changed.
void frameToGreyscale(bool markChanged);

// A pixel is black when R < 32, G < 32 and B < 64: the top three bits of R and G and the top two
// of B are clear (mask 0x00C0E0E0 of the little-endian word); A is not looked at.
constexpr uint32_t kBlackMask = 0x00C0E0E0;
constexpr int32_t kMaxBorderLines = 75;

// Row y (column x) is black over its first w (h) pixels; true for w (h) <= 0. The caller keeps
// the pixels examined inside the frame.
bool_t isBlackLine(int32_t y, int32_t w);
bool_t isBlackColumn(int32_t x, int32_t h);

struct BlackEdges {
    int32_t left, right, top, bottom;
};

// Black columns and rows at the four edges of the active area, the w x h pixels at the frame's
// top-left corner. An area larger than the frame is cut to it; an empty one gives zeros.
BlackEdges measureBlackEdges(int32_t w, int32_t h);

// The most frame bytes measureBlackEdges(w, h) reads (75 lines from each edge): how long its work
// can take.
int64_t blackEdgesWorkBytes(int32_t w, int32_t h);
