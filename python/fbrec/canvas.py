"""The module's frame kept as RGBA rows at one scale, painted run by run as it changes.

Export, snapshot, the contact sheet and the viewer all read the frame through Canvas.paint: only
the tile runs that getChanges reports are read and written into the rows, and the rectangles
painted are returned, so a caller that shows the picture copies on only those.

full_range: the pixels are read with bit replication (white 255, 255, 255) rather than as the
frame holds them (white 248, 252, 248), as every picture of the tools is; only Python 3's module
has that readout, so on 2.7 the canvas keeps the one readout there is. A grey frame (toGreyscale)
reads full range as its red channel does, level g | g >> 5 (white 255): `grey` copies red into
green and blue of what is painted, whose own replication differs by a level or two.

Standard library and fbext only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import fbext

from fbrec.geometry import TILE_PX, tile_side


class Canvas(object):
    """RGBA rows of a whole tile grid at `scale`; `rgba` is a bytearray that keeps its identity
    while the grid keeps its size, so views of it (a pygame surface, a numpy array) stay valid."""

    def __init__(self, scale=1.0, full_range=False):
        self.scale = scale
        self.side = tile_side(scale)
        self.rgba = None
        self.grid_size = None  # (width, height) in pixels, whole tiles
        self._tiles = None
        # Python 3 reads straight into the rows, no copies; 2.7 copies each run's rows in.
        self._into = getattr(fbext, "toRGBInto", None)
        self.expand = readout_expand(full_range)
        self.grey = False  # the frame has been turned grey: keep the painted pixels grey

    def paint(self, tiles_w, tiles_h, repaint=False):
        """Brings the rows up to the module's frame; repaint: read every tile, as after a jump.
        Returns the rectangles painted, (x, y, w, h) in canvas pixels."""
        if not tiles_w or not tiles_h:
            return []
        side = self.side
        if repaint or self._tiles != (tiles_w, tiles_h):
            if self._tiles != (tiles_w, tiles_h):
                self._tiles = (tiles_w, tiles_h)
                self.grid_size = (tiles_w * side, tiles_h * side)
                self.rgba = bytearray(tiles_w * tiles_h * side * side * 4)
            fbext.setChangedArray()
        if TILE_PX % side:
            painted = self._paint_whole(tiles_w, tiles_h)
        elif self._into is not None:
            painted = self._paint_into(tiles_w, tiles_h)
        else:
            painted = self._paint_copies(tiles_w, tiles_h)
        self._keep_grey(self.rgba, self.grid_size[0] * 4, painted, 0)
        return painted

    def paint_onto(self, pixels, size, pitch, order, tiles_w, tiles_h, repaint=False):
        """Paints the changed tiles straight into another's 32-bit pixels, as a window's: pixels
        a writable buffer of rows `pitch` bytes apart holding size = (width, height) pixels in
        `order` ('RGBA' or 'BGRA'). Only for a tile side that divides 16 (fits_onto), on Python
        3. Returns the rectangles painted, cut to the size."""
        if repaint:
            fbext.setChangedArray()
        rects = changed_rects(tiles_w, tiles_h)
        if not rects:
            return []
        side, scale, (width, height), into = self.side, self.scale, size, self._into
        tail = (order,) + self.expand
        flat = memoryview(pixels).cast("B")
        rows = flat[:height * pitch].cast("B", (height, pitch // 4, 4))
        painted = []
        append = painted.append  # a dozen scattered tiles are a dozen rectangles at every step
        try:
            for tx, ty, w, h in rects:
                x, y, shown_w, shown_h = tx * side, ty * side, w * side, h * side
                if x + shown_w <= width and y + shown_h <= height:
                    into(rows, tx, ty, w, h, scale, x, y, *tail)
                    append((x, y, shown_w, shown_h))
                else:
                    # Tiles cut by the picture's right or bottom edge: read whole, copy what fits.
                    shown_w, shown_h = min(shown_w, width - x), min(shown_h, height - y)
                    block = bytearray(w * side * h * side * 4)
                    into(block, tx, ty, w, h, scale, 0, 0, *tail)
                    row_bytes, at = w * side * 4, y * pitch + x * 4
                    for r in range(shown_h):
                        flat[at + r * pitch:at + r * pitch + shown_w * 4] = \
                            block[r * row_bytes:r * row_bytes + shown_w * 4]
                    append((x, y, shown_w, shown_h))
            if self.grey:
                self._keep_grey(flat, pitch, painted, 2 if order == "BGRA" else 0)
        finally:
            rows.release()
            flat.release()
        return painted

    def _keep_grey(self, pixels, pitch, rects, red):
        """Copies the red byte (at offset `red` of each pixel) into the other two colour bytes of
        the rectangles, for a grey frame read full range."""
        if not (self.grey and self.expand):
            return
        others = [c for c in (0, 1, 2) if c != red]
        for x, y, w, h in rects:
            for row in range(y, y + h):
                at = row * pitch + x * 4
                for c in others:
                    pixels[at + c:at + w * 4:4] = pixels[at + red:at + w * 4:4]

    def fits_onto(self):
        """Whether paint_onto can paint at this scale: tiles read alone equal the whole frame's."""
        return self._into is not None and not TILE_PX % self.side

    def _paint_whole(self, tiles_w, tiles_h):
        # A shrink by a step that is no whole number of pixels runs on across tile boundaries,
        # so a run read alone would differ from the frame read whole: any change reads it all.
        if not sum(length for _, length in fbext.getChanges(0, tiles_w * tiles_h)):
            return []
        self.rgba[:] = fbext.toRGBString(0, 0, tiles_w, tiles_h, self.scale, *self.expand)[0]
        return [(0, 0) + self.grid_size]

    def _paint_into(self, tiles_w, tiles_h):
        side, scale, into, expand = self.side, self.scale, self._into, self.expand
        rects = changed_rects(tiles_w, tiles_h)
        if not rects:
            return []
        rows = memoryview(self.rgba).cast("B", (self.grid_size[1], self.grid_size[0], 4))
        try:
            for tx, ty, w, h in rects:
                into(rows, tx, ty, w, h, scale, tx * side, ty * side, "RGBA", *expand)
        finally:
            rows.release()
        return [(tx * side, ty * side, w * side, h * side) for tx, ty, w, h in rects]

    def _paint_copies(self, tiles_w, tiles_h):
        side, canvas = self.side, self.rgba
        pitch = tiles_w * side * 4
        painted = []
        for tx, ty, w, h in changed_rects(tiles_w, tiles_h):
            rgba, (nw, nh) = fbext.toRGBString(tx, ty, w, h, self.scale, *self.expand)
            row_bytes = nw * 4
            at = ty * side * pitch + tx * side * 4
            for y in range(nh):
                canvas[at + y * pitch:at + y * pitch + row_bytes] = rgba[y * row_bytes:(y + 1) * row_bytes]
            painted.append((tx * side, ty * side, nw, nh))
        return painted


def readout_expand(full_range):
    """The readout arguments after the scale (toRGBString) or the order (toRGBInto) that give
    full range when asked for and the module has it: a tuple to unpack into the call."""
    return ("replicate",) if full_range and hasattr(fbext, "toRGBInto") else ()


def changed_rects(tiles_w, tiles_h):
    """The changed tiles as rectangles (tx, ty, w, h), reported and cleared in one call: the
    map is asked as one long row, whose runs go on across row ends, then each run is cut at the
    row ends and stacked on the same run of the row above, so that a moving window is a few
    rectangles, not a call per row."""
    # below: tx << 16 | w (an int, cheaper than a pair: grids are far narrower than 2^16 tiles)
    # -> the rectangle ending on the last row
    rects, below = [], {}
    stacked = below.get
    for start, length in fbext.getChanges(0, tiles_w * tiles_h):
        ty, tx = divmod(start, tiles_w)
        while length:
            if tx + length <= tiles_w:  # the rest of the run, inside this row
                w, rows = length, 1
            elif tx:
                w, rows = tiles_w - tx, 1
            else:
                # Whole rows in one step: a frame changed all over is not a step a row.
                w, rows = tiles_w, length // tiles_w
            key = tx << 16 | w
            rect = stacked(key)
            if rect is not None and rect[1] + rect[3] == ty:
                rect[3] += rows
            else:
                rect = below[key] = [tx, ty, w, rows]
                rects.append(rect)
            length -= w * rows
            ty, tx = ty + rows, 0
    return rects
