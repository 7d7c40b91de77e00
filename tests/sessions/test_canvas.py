"""The painter shared by export, snapshot and the viewer (fbrec.canvas): the changed tiles as
rectangles, and rows kept equal to the frame read whole as it changes run by run."""

from __future__ import absolute_import, division

import random

import fbext
import pytest

from fbrec.canvas import Canvas, changed_rects
from fbrec.stream import flat, pad_to_block, raw

# Grids, and the tiles that changed in them (tx, ty), each a layout the runs take apart
# differently: whole rows from a row's start or its middle, a block, rows cut at the right edge,
# scattered single tiles, a grid one tile wide.
ALL = "all"
_rng = random.Random(4)
MAPS = [
    ("whole grid", (120, 100), ALL),
    ("whole rows from a row's middle", (7, 5), [(x, y) for y in range(5) for x in range(7) if y * 7 + x >= 3]),
    ("whole rows, then part of one", (7, 5), [(x, y) for y in range(5) for x in range(7) if 7 <= y * 7 + x < 26]),
    ("a block", (9, 6), [(x, y) for y in range(1, 5) for x in range(2, 6)]),
    ("a block at the right edge", (9, 6), [(x, y) for y in range(6) for x in range(6, 9)]),
    ("scattered tiles", (120, 100), sorted(set((_rng.randrange(120), _rng.randrange(100)) for _ in range(12)))),
    ("one tile wide", (1, 6), [(0, 1), (0, 2), (0, 4)]),
]


def mark(tiles_w, tiles_h, tiles):
    """Leaves exactly `tiles` marked changed in a fresh frame store of the grid."""
    fbext.createBuffer(tiles_w * 16, tiles_h * 16)
    if tiles == ALL:
        fbext.setChangedArray()
        return set((x, y) for y in range(tiles_h) for x in range(tiles_w))
    fbext.getChanges(0, tiles_w * tiles_h)
    fbext.videoSink(pad_to_block(b"".join(flat(tx, ty, 0x1234) for tx, ty in tiles)))
    return set(tiles)


@pytest.mark.parametrize("name, grid, tiles", MAPS, ids=[m[0] for m in MAPS])
def test_the_rectangles_cover_the_changed_tiles_once_and_stack(name, grid, tiles):
    changed = mark(grid[0], grid[1], tiles)
    rects = changed_rects(*grid)
    covered = [(x, y) for tx, ty, w, h in rects for y in range(ty, ty + h) for x in range(tx, tx + w)]
    assert sorted(covered) == sorted(changed)
    # Stacked: no rectangle lies right on top of another of the same columns.
    ends = set((tx, w, ty + h) for tx, ty, w, h in rects)
    assert not any((tx, w, ty) in ends for tx, ty, w, h in rects)
    assert changed_rects(*grid) == []  # reported once
    if tiles == ALL:
        assert rects == [[0, 0] + list(grid)]


def glyph(rng):
    return bytes(bytearray(rng.randrange(256) for _ in range(512)))


@pytest.mark.parametrize("scale", [1.0, 0.5, 0.25])
@pytest.mark.parametrize("size", [(208, 96), (199, 121)], ids=["whole tiles", "edge tiles"])
def test_rows_painted_run_by_run_equal_the_frame_read_whole(scale, size):
    # Updates of every shape: the whole frame, whole rows, blocks, scattered tiles, the edge
    # tiles; after each, the canvas is what a fresh readout of the whole grid gives.
    rng = random.Random(7)
    width, height = size
    tiles_w, tiles_h = (width + 15) // 16, (height + 15) // 16
    fbext.createBuffer(width, height)
    canvas = Canvas(scale, full_range=True)
    every = [(x, y) for y in range(tiles_h) for x in range(tiles_w)]
    updates = [every, every[3:3 + 2 * tiles_w + 5], [(x, y) for y in range(2, 5) for x in range(4, 9)],
               rng.sample(every, 12), [(tiles_w - 1, y) for y in range(tiles_h)] + [(0, tiles_h - 1)]]
    updates += [rng.sample(every, rng.randrange(1, 40)) for _ in range(10)]
    for tiles in updates:
        fbext.videoSink(pad_to_block(b"".join(raw(tx, ty, glyph(rng)) for tx, ty in tiles)))
        canvas.paint(tiles_w, tiles_h)
        whole = fbext.toRGBString(0, 0, tiles_w, tiles_h, scale, *canvas.expand)[0]
        assert bytes(canvas.rgba) == whole
