"""What a browser is sent: the tiles painted since the picture it holds, as PNG patches.

A canvas's Stamps keep, for every tile, the generation at which it was last painted. A browser
holds the picture of some generation of that canvas; every tile painted after it is sent again,
read from the canvas as it stands. Whatever moved the canvas in between (another browser's
seek, pictures a slow browser never got), what is sent brings the browser exactly to the
canvas. A run of such tiles in a tile row is one rectangle; runs over the same columns in the
rows below join it.

A message is 4 bytes (the length of its JSON head, little-endian), the head, then the PNG files
one after another; the head lists their rectangles and lengths under "patches".
"""

from __future__ import absolute_import, division

import json
import struct
import zlib
from array import array

from fbrec import masks
from fbrec.cli import pngchunks
from fbrec.geometry import clip

# zlib's fastest level: on a busy screen it takes a third of level 6's time for 1.8 times the
# bytes, still a tenth of the recording's own stream, and one thread compresses for every
# browser (bench/bench_web.py prints both).
PNG_LEVEL = 1
_LENGTH = struct.Struct("<I")


class Stamps(object):
    """The generation at which each tile of one canvas was last painted."""

    def __init__(self):
        self.generation = 0
        self.grid = None  # (tiles_w, tiles_h)
        self.marks = array("q")

    def mark(self, tiles_w, tiles_h, side, painted):
        """Stamps the tiles under the rectangles painted (canvas pixels; None: every tile) with
        a new generation."""
        self.generation += 1
        if self.grid != (tiles_w, tiles_h) or painted is None:
            self.grid = (tiles_w, tiles_h)
            self.marks = array("q", [self.generation]) * (tiles_w * tiles_h)
            return
        for x, y, w, h in painted:
            tx, length = x // side, -(-w // side)
            for ty in range(y // side, -(-(y + h) // side)):
                at = ty * tiles_w + tx
                self.marks[at:at + length] = array("q", [self.generation]) * length

    def since(self, generation, side):
        """Rectangles (x, y, w, h) in canvas pixels that cover every tile painted after
        `generation`, runs over the same columns in following rows joined."""
        if self.grid is None or generation >= self.generation:
            return []
        tiles_w, tiles_h = self.grid
        marks = self.marks
        rects = []
        open_runs = {}  # (start, length) -> index in rects, for runs that reached the row above
        for ty in range(tiles_h):
            row_runs = {}
            tx, end = 0, tiles_w
            base = ty * tiles_w
            while tx < end:
                if marks[base + tx] <= generation:
                    tx += 1
                    continue
                start = tx
                while tx < end and marks[base + tx] > generation:
                    tx += 1
                key = (start, tx - start)
                index = open_runs.get(key)
                if index is None:
                    index = len(rects)
                    rects.append([start * side, ty * side, (tx - start) * side, side])
                else:
                    rects[index][3] += side
                row_runs[key] = index
            open_runs = row_runs
        return [tuple(r) for r in rects]


def png(rgba, pitch_px, rect, black=()):
    """A PNG file (8-bit RGB, no filter) of the rectangle (x, y, w, h) of RGBA rows `pitch_px`
    pixels wide, black where the rectangles `black` (masks' boxes, fbrec.masks) fall. The
    alpha is dropped: the module leaves it 0 where nothing was decoded yet, and the picture is
    opaque, as snapshots are."""
    x, y, w, h = rect
    view = memoryview(rgba)
    at, pitch, row_rgba, row_rgb = (y * pitch_px + x) * 4, pitch_px * 4, w * 4, w * 3
    block = b"".join([view[at + r * pitch:at + r * pitch + row_rgba] for r in range(h)])
    masked = clip(black, (x, y, x + w, y + h), relative=True)
    if masked:
        block = bytearray(block)  # the patch's own copy: the canvas keeps the picture
        masks.black(block, row_rgba, masked)
    rgb = bytearray(row_rgb * h)
    rgb[0::3], rgb[1::3], rgb[2::3] = block[0::4], block[1::4], block[2::4]
    rows = memoryview(rgb)
    # Each row starts with its filter byte, 0: none.
    raw = b"\x00" + b"\x00".join([rows[r * row_rgb:(r + 1) * row_rgb] for r in range(h)])
    return b"".join((pngchunks.SIGNATURE, pngchunks.rgb_header(w, h),
                     pngchunks.chunk(b"IDAT", zlib.compress(raw, PNG_LEVEL)), pngchunks.chunk(b"IEND", b"")))




def message(head, rgba=None, pitch_px=0, rects=(), black=()):
    """The bytes of one message: head (a dict) with the patches of rects read from rgba, black
    where the rectangles `black` fall."""
    files = [png(rgba, pitch_px, rect, black) for rect in rects]
    head = dict(head, patches=[list(rect) + [len(data)] for rect, data in zip(rects, files)])
    text = json.dumps(head, separators=(",", ":")).encode("utf-8")
    return b"".join([_LENGTH.pack(len(text)), text] + files)
