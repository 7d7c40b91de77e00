"""The picture's geometry: tiles of a frame, the side of a tile at a scale, the visible box.

Standard library only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import struct

TILE_PX = 16
# The largest frame the module's frame store takes (120 x 100 tiles).
MAX_WIDTH_PX, MAX_HEIGHT_PX = 1920, 1600
# The smallest scale the readout takes: one pixel a tile.
SMALLEST_SCALE = 1.0 / TILE_PX
_FLOAT = struct.Struct("f")


def tiles_for(pixels):
    """Tiles needed to cover `pixels` along one side."""
    return (pixels + TILE_PX - 1) // TILE_PX


def tile_grid(width, height):
    """(tiles across, tiles down) of a width x height frame."""
    return tiles_for(width), tiles_for(height)


def tile_side(scale):
    """Pixels a side of one tile read out at `scale`, as the module computes it: in single
    precision, so int(scale * 16) can differ from Python's double for a scale just below a step."""
    if not scale < 1:
        return TILE_PX
    return max(1, int(_FLOAT.unpack(_FLOAT.pack(scale))[0] * TILE_PX))


def frame_size_problem(width, height):
    """Why the module cannot hold frames of width x height, or None."""
    if 0 < width <= MAX_WIDTH_PX and 0 < height <= MAX_HEIGHT_PX:
        return None
    return "frame size %dx%d outside 1x1 to %dx%d" % (width, height, MAX_WIDTH_PX, MAX_HEIGHT_PX)


def held_tile_grid(width, height):
    """tile_grid of a frame the module can hold; ValueError with the reason otherwise."""
    problem = frame_size_problem(width, height)
    if problem:
        raise ValueError(problem)
    return tile_grid(width, height)


def shown_size(width, height, side):
    """Pixels of a width x height frame read out with tiles of `side` pixels: every pixel that
    some of the picture falls in is kept, those of partial tiles outside the frame dropped."""
    return (width * side + TILE_PX - 1) // TILE_PX, (height * side + TILE_PX - 1) // TILE_PX


def visible_box(width, height, side, crop=None):
    """(x0, y0, x1, y1) of the picture inside a readout of whole tiles; crop is the black
    borders (left, right, top, bottom) in full-size pixels to cut away."""
    w, h = shown_size(width, height, side)
    if not crop:
        return 0, 0, w, h
    left, right, top, bottom = crop
    return (left * side // TILE_PX, top * side // TILE_PX,
            w - right * side // TILE_PX, h - bottom * side // TILE_PX)


def clip(rects, box, relative=False):
    """The rectangles (x, y, w, h) cut to the box (x0, y0, x1, y1), those outside it dropped;
    relative: in the box's own coordinates."""
    x0, y0, x1, y1 = box
    dx, dy = (x0, y0) if relative else (0, 0)
    out = []
    for x, y, w, h in rects:
        left, top = max(x, x0), max(y, y0)
        right, bottom = min(x + w, x1), min(y + h, y1)
        if right > left and bottom > top:
            out.append((left - dx, top - dy, right - left, bottom - top))
    return out
