"""Masks taken out of a tile stream's bytes: what a cut writes when it is given masks.

    redactor = Redactor(width, height, masks, edges)
    for seconds, data in redactor.files(entries):   # entries: (seconds, stream bytes)
        writer.append(data, seconds)

Every tile record of a tile that a holding mask reaches is rewritten with the masked pixels
black: a raw record in place (same length, so that a record cut at a file's end still chains
on), a flat one as a raw one where the mask covers part of its tile. Where a mask starts or
ends, a new file at that time holds one update that draws the tiles it reaches afresh, from
the source's own pixels kept for those tiles, masked as the masks then holding say. It goes in
at the edge's point, where the last update complete by then ends (fbrec.updates): the updates
before it show on their own times unmasked, and what follows it, in progress at the edge, is
moved to the edge's time, which shows nothing earlier or later than before. A file that keeps
every record as it was is handed on byte for byte.

Blocks are counted from each buffer's start, so a rewritten file's padding markers are laid
again for its own offsets. The walk mirrors the decoder's: a raw record cut at a file's end is
completed by the next file's first bytes.

Standard library only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import math
import struct

from fbrec import masks as masking
from fbrec.geometry import TILE_PX, tile_grid
from fbrec.stream import (BLOCK_BYTES, FIRST_BIT, PADDING, PADDING_WORD, RAW_BYTES,
                          UNIT_HEAD_BYTES, UNIT_WORDS, COORD_MASK, ROW_SHIFT, in_grid,
                          is_raw_word, tile_record)

_COLOUR = struct.Struct("<H")
# A recording's clock counts microseconds.
_STEP = 1e-6


def _on_clock(seconds, up):
    """seconds on the recording clock's grid: itself where it lies on it (to a float's
    rounding), else the step before or, up, after it."""
    steps = seconds / _STEP
    near = round(steps)
    if abs(steps - near) < 1e-3:
        return near * _STEP
    return (math.ceil(steps) if up else math.floor(steps)) * _STEP


def edges(masks, length):
    """[(seconds, masks holding from then on)] where masks start or end, in (0, length].

    A mask's span is widened to the clock's grid, never narrowed: its start goes to the step
    before, its end to the step after. Where one mask starts and another ends at a time off
    the grid, that is two edges: the start first, the end after it."""
    out = []
    for t in masking.edges(masks, 0.0, length):
        starting = [m for m in masks if m.start == t]
        ending = [m for m in masks if m.end == t]
        early, late = _on_clock(t, False), _on_clock(t, True)
        now = masking.active(masks, t)
        if starting and ending and early != late:
            out.append((early, [m for m in masks if m in now or m in ending]))
            out.append((late, now))
        else:
            out.append((early if starting else late, now))
    return out


def _padding(length):
    """The bytes that end the block a buffer of `length` bytes is in, as a padding marker."""
    left = -length % BLOCK_BYTES
    if not left:
        return b""
    if left < len(PADDING):  # a hostile source's odd offsets: on to the next block's end
        left += BLOCK_BYTES
    return PADDING + bytes(bytearray(left - len(PADDING)))


class _File(object):
    """A file being made: its time, its bytes, and whether any differ from the source's."""

    def __init__(self, seconds):
        self.seconds, self.data, self.changed = seconds, bytearray(), False


class Redactor(object):
    """masks: fbrec.masks.Mask on the new recording's clock. changes: [(seconds, holding,
    entry, offset)] as edges() gives them, each with the point of the stream the update for
    it goes in: entry an index into the entries files() is given, offset the stream bytes
    before that point in it, None for its end (before the front of a record its end cuts)."""

    def __init__(self, width, height, masks, changes):
        self.tiles_w, self.tiles_h = tile_grid(width, height)
        self.masks = list(masks)
        self.edges = sorted(changes, key=lambda e: (
            e[2], float("inf") if e[3] is None else e[3], e[0]))
        self.on = masking.active(self.masks, 0.0)
        reach = set()
        for tx, ty, w, h in masking.tiles_touched(self.masks, self.tiles_w, self.tiles_h):
            reach.update((x, y) for x in range(tx, tx + w) for y in range(ty, ty + h))
        self.reach = reach
        self.source = {}  # tile: its 512 pixel bytes in the source, for the tiles masks reach
        self.marked = False  # a marked record went by: updates, not files, are what shows
        self._covers = {}
        self._front = None  # the source's bytes of a raw record cut at an entry's end

    def _cover(self, tile):
        """The record byte ranges [(start, end)] of the tile's pixels that the holding masks
        black, row by row."""
        key = (tile, tuple(self.on))
        found = self._covers.get(key)
        if found is None:
            tx, ty = tile
            x0, y0 = tx * TILE_PX, ty * TILE_PX
            found = []
            for x, y, w, h in masking.boxes(self.on, origin=(x0, y0), size=(TILE_PX, TILE_PX)):
                for row in range(y, y + h):
                    at = UNIT_HEAD_BYTES + 2 * (row * TILE_PX + x)
                    found.append((at, at + 2 * w))
            if len(self._covers) > 4096:
                self._covers.clear()
            self._covers[key] = found
        return found

    def _blacken(self, data, tile, start=0):
        """Zeroes in `data`, bytes [start, start + len(data)) of a raw record of `tile`, the
        pixels the holding masks cover; whether it changed any."""
        hit = False
        for low, high in self._cover(tile):
            low, high = max(low - start, 0), min(high - start, len(data))
            if low < high:
                data[low:high] = bytes(bytearray(high - low))
                hit = True
        return hit

    @staticmethod
    def _tile(word):
        return word & COORD_MASK, (word >> ROW_SHIFT) & COORD_MASK

    def _reached(self, word):
        return in_grid(word, self.tiles_w, self.tiles_h) and self._tile(word) in self.reach

    def _record(self, record, out):
        """Appends one whole record (flat or raw) to out, masked."""
        colour, word = UNIT_WORDS.unpack_from(record)
        if in_grid(word, self.tiles_w, self.tiles_h) and word & FIRST_BIT:
            self.marked = True
        if not self._reached(word):
            out.data += record
            return
        tile = self._tile(word)
        if is_raw_word(word):
            self.source[tile] = bytes(record[UNIT_HEAD_BYTES:])
            data = bytearray(record)
            out.changed |= self._blacken(data, tile)
            out.data += data
            return
        pixels = _COLOUR.pack(colour) * (TILE_PX * TILE_PX)
        self.source[tile] = pixels
        if not self._cover(tile):
            out.data += record
            return
        out.data += self._masked_record(tile, pixels, bool(word & FIRST_BIT))
        out.changed = True

    def _masked_record(self, tile, pixels, first):
        data = bytearray(UNIT_HEAD_BYTES) + bytearray(pixels)
        self._blacken(data, tile)
        return tile_record(tile[0], tile[1], bytes(data[UNIT_HEAD_BYTES:]), first)

    def _edge_file(self, seconds, holding):
        """The file at `seconds` of one update that draws afresh the tiles of the masks that
        came or went, `holding` from then on, or None when nothing is drawn there yet."""
        before, self.on = self.on, holding
        moved = masking.moved(before, self.on)
        tiles = set()
        for tx, ty, w, h in masking.tiles_touched(moved, self.tiles_w, self.tiles_h):
            tiles.update((x, y) for y in range(ty, ty + h) for x in range(tx, tx + w))
        out = _File(seconds)
        for tile in sorted(tiles, key=lambda t: (t[1], t[0])):
            pixels = self.source.get(tile)
            if pixels is not None:
                # Where records are marked the edge is an update of its own; before the first
                # marked one files show as they come, and a mark would change that.
                out.data += self._masked_record(tile, pixels, self.marked and not out.data)
        out.changed = True
        return out if out.data else None

    def files(self, entries):
        """(seconds, bytes) of each file to write for entries [(seconds, stream bytes)]."""
        edges = list(self.edges)
        last = 0.0
        for index, (seconds, data) in enumerate(entries):
            here = [e for e in edges if e[2] == index]
            edges = [e for e in edges if e[2] != index]
            made = []
            for out in self._walk(data, max(seconds, last), here):
                last = max(last, out.seconds)
                made.append(out)
            if len(made) == 1 and not made[0].changed:
                yield made[0].seconds, bytes(data)  # as it was, padding and all
                continue
            for out in made:
                if out.data:
                    yield out.seconds, bytes(out.data)

    def _walk(self, data, seconds, edges):
        """The files that one entry's bytes become, edges (as the Redactor's) in it."""
        out = _File(seconds)
        pos, end = 0, len(data)
        if self._front is not None:
            source = self._front
            take = min(RAW_BYTES - len(source), end)
            tail = bytearray(data[:take])
            word = UNIT_WORDS.unpack_from(bytes(source[:UNIT_HEAD_BYTES]))[1]
            if self._reached(word):
                out.changed |= self._blacken(tail, self._tile(word), len(source))
            source += data[:take]
            out.data += tail
            pos = take
            if len(source) < RAW_BYTES:
                self._front = source  # the whole entry is more of it
            else:
                self._front = None
                if self._reached(word):
                    self.source[self._tile(word)] = bytes(source[UNIT_HEAD_BYTES:])
                if in_grid(word, self.tiles_w, self.tiles_h) and word & FIRST_BIT:
                    self.marked = True
        made = [out]

        def split(change):
            edge_seconds = change[0]
            edge = self._edge_file(edge_seconds, change[1])
            if edge is not None:
                made.append(edge)
            made.append(_File(max(made[-1].seconds, edge_seconds)))
            if edge is None:
                made[-1].changed = True
            return made[-1]

        while end - pos >= UNIT_HEAD_BYTES:
            while edges and edges[0][3] is not None and edges[0][3] <= pos:
                out = split(edges.pop(0))
            colour, word = UNIT_WORDS.unpack_from(data, pos)
            if word == PADDING_WORD and colour == PADDING_WORD:
                out.data += _padding(len(out.data))
                pos += min(BLOCK_BYTES - pos % BLOCK_BYTES, end - pos)
                continue
            step = RAW_BYTES if is_raw_word(word) else UNIT_HEAD_BYTES
            if end - pos < step:
                break  # a raw record the entry's end cuts
            self._record(data[pos:pos + step], out)
            pos += step
        for change in edges:
            out = split(change)
        rest = bytearray(data[pos:])
        if len(rest) >= UNIT_HEAD_BYTES:
            word = UNIT_WORDS.unpack_from(bytes(rest))[1]
            if self._reached(word):
                out.changed |= self._blacken(rest, self._tile(word))
            self._front = bytearray(data[pos:])
        out.data += rest
        return made
