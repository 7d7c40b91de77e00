"""The synthetic session: a desktop with a window of text-like tiles moving across it, the
frame source of the demo and of the tests.

Standard library only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import random
import struct

from fbrec.geometry import TILE_PX
from fbrec.stream import rgb565


class SyntheticSession(object):
    """A flat desktop and a window of text-like tiles with a title bar, one step per frame."""

    width, height = 640, 480
    window_tiles = (14, 9)

    def __init__(self, steps=16, seed=7):
        self.steps, self.seed = steps, seed

    @staticmethod
    def _background(tx, ty):
        return rgb565(40 + tx * 3, 80 + ty * 4, 140)

    @staticmethod
    def _text_tile(rng):
        paper, ink = rgb565(250, 250, 245), rgb565(30, 30, 60)
        pixels = [paper] * (TILE_PX * TILE_PX)
        for glyph_x in range(1, 15, 4):
            for y in range(4, 12):
                for x in range(glyph_x, glyph_x + 3):
                    if rng.random() < 0.45:
                        pixels[y * TILE_PX + x] = ink
        return pixels

    def frames(self):
        rng = random.Random(self.seed)
        tiles_w, tiles_h = self.width // TILE_PX, self.height // TILE_PX
        for step in range(self.steps + 1):
            tiles = {}
            if step:
                x0, y0 = 1 + step, 3 + (step - 1) // 2
                for ty in range(y0, y0 + self.window_tiles[1]):
                    for tx in range(x0, x0 + self.window_tiles[0]):
                        title = [rgb565(40, 70, 200)] * (TILE_PX * TILE_PX)
                        tiles[tx, ty] = title if ty == y0 else self._text_tile(rng)
            yield _compose(tiles_w, tiles_h, tiles, self._background)


def _compose(tiles_w, tiles_h, tiles, background):
    """Frame bytes from a map (tx, ty) -> 256 words; other tiles flat in background(tx, ty)."""
    rows = []
    for ty in range(tiles_h):
        band = [[] for _ in range(TILE_PX)]
        for tx in range(tiles_w):
            words = tiles.get((tx, ty))
            if words is None:
                row = struct.pack("<H", background(tx, ty)) * TILE_PX
                for y in range(TILE_PX):
                    band[y].append(row)
            else:
                packed = struct.pack("<256H", *words)
                for y in range(TILE_PX):
                    band[y].append(packed[y * 32:(y + 1) * 32])
        rows.extend(b"".join(parts) for parts in band)
    return b"".join(rows)
