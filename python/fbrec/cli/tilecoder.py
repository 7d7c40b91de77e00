"""stream.Encoder in numpy, for the command layer's sources: the same updates byte for byte,
from frames given as arrays, finding changed and flat tiles vectorised and converting to RGB565
only the tiles that changed.

A frame is a height x width array of pixel words: uint16 RGB565 (what stream.Encoder takes), or
uint32 B, G, R, X bytes in memory order (an X screen's pixels as grabbed). Handing the very same
array object again means "nothing changed" and costs nothing: a source that compares its grabs
says so that way.
"""

from __future__ import absolute_import, division

import numpy as np

from fbrec.geometry import TILE_PX, held_tile_grid
from fbrec.stream import BLOCK_BYTES, FIRST_BIT, FLAT_BIT, PADDING_WORD, ROW_SHIFT

_TILE_WORDS = TILE_PX * TILE_PX
# About this many tiles are copied, compared, gathered and converted at once (whole tile rows):
# their 512 KB of 32-bit pixels stay in the cache (256 to 1024 did about as well on 1080p noise).
_CONVERTED_TILES = 512
_BLOCK_WORDS = BLOCK_BYTES // 2

# stream.nearest565 in arithmetic: of the 8-bit level v, the 5-bit code (v * 31 + 131) >> 8 and
# the 6-bit one (v * 63 + 129) >> 8 are the nearest codes of its tables for every v (ties to the
# lower), and cost what the truncation they replaced did, where lookups cost three times that.
_NEAR5 = (31, 131)
_NEAR6 = (63, 129)


def rgb565_from_bgrx(words, scratch=None):
    """RGB565 words from uint32 B, G, R, X pixels, each the word stream.nearest565 gives.

    uint32 pixel: bits 23-16 red, 15-8 green, 7-0 blue. Red and blue are rounded together,
    in the two 16-bit halves of a word (255 * 31 + 131 fits one). scratch: two uint32 and one
    uint16 flat arrays of at least words.size, used in place of fresh ones (a fresh 8 MB array
    costs its page faults, each time); the result is then a view of the uint16 one.
    """
    flat = words.reshape(-1)
    if scratch is None:
        scratch = (np.empty(flat.size, np.uint32), np.empty(flat.size, np.uint32),
                   np.empty(flat.size, "<u2"))
    red_blue, green, out = (a[:flat.size] for a in scratch)
    np.bitwise_and(flat, 0x00FF00FF, out=red_blue)
    red_blue *= _NEAR5[0]
    red_blue += _NEAR5[1] * 0x10001
    red_blue >>= 8
    red_blue &= 0x001F001F  # blue's code in bits 0-4, red's in 16-20
    # Green in place, bits 8-15: (g * 63 + 129) >> 8 is bits 16-21 of (g << 8) * 63 + (129 << 8),
    # which land in bits 5-10 shifted by 11.
    np.bitwise_and(flat, 0xFF00, out=green)
    green *= _NEAR6[0]
    green += _NEAR6[1] << 8
    green &= 0x3F0000
    green >>= 11  # the code in bits 5-10
    green |= red_blue
    red_blue >>= 5
    red_blue &= 0xF800
    green |= red_blue
    np.copyto(out, green, casting="unsafe")  # every value fits 16 bits now
    return out.reshape(words.shape)


def rgb565_from_rgb(pixels):
    """RGB565 words (height x width uint16), each the word stream.nearest565 gives, of height
    x width x 3 (or more) uint8 R, G, B."""
    def code(channel, near, shift):
        return (pixels[..., channel].astype(np.uint16) * near[0] + near[1]) >> 8 << shift
    return (code(0, _NEAR5, 11) | code(1, _NEAR6, 5) | code(2, _NEAR5, 0)).astype("<u2")


def changed_tiles(a, b):
    """tiles_h x tiles_w booleans: where two frames padded to whole tiles differ."""
    rows, cols = a.shape
    tiles_w = cols // TILE_PX
    words = TILE_PX * a.itemsize // 8  # one tile row as 64-bit words
    differ = a.view(np.uint64).reshape(rows, tiles_w, words) != b.view(np.uint64).reshape(rows, tiles_w, words)
    # The booleans of one tile row, side by side, read as one word: nonzero where any differ.
    per_row = differ.view(np.uint8).reshape(rows, tiles_w * words).view(
        np.uint64 if words == 8 else np.uint32)
    return np.bitwise_or.reduce(per_row.reshape(rows // TILE_PX, TILE_PX, tiles_w), axis=1) != 0


class ArrayEncoder(object):
    """stream.Encoder's updates, since() and version, from array frames (see the module)."""

    def __init__(self, width, height):
        self.tiles_w, self.tiles_h = held_tile_grid(width, height)
        self.width, self.height = width, height
        self._shape = (self.tiles_h * TILE_PX, self.tiles_w * TILE_PX)
        # Two frames padded to whole tiles (black beyond the edges), the newer one last.
        self._padded = None
        self._last_input = None
        self._tiles = np.zeros((self.tiles_h, self.tiles_w, _TILE_WORDS), "<u2")
        # The same, each tile one item of raw bytes: gathered and stored a tile at a time.
        self._held = self._tiles.view("V%d" % (2 * _TILE_WORDS)).reshape(self.tiles_h, self.tiles_w)
        self._flat = np.zeros((self.tiles_h, self.tiles_w), bool)
        self._changed_at = np.zeros((self.tiles_h, self.tiles_w), np.int64)
        tiles = self.tiles_w * self.tiles_h
        self._scratch = self._words = None  # made for the first frame
        # An update's words, whole tiles all raw and the padding block at most.
        self._out = np.empty(tiles * (2 + _TILE_WORDS) + BLOCK_BYTES // 2, "<u2")
        # Records side by side, before the pixels of flat tiles are left out.
        self._spread = np.empty(tiles * (2 + _TILE_WORDS), "<u2")
        self.version = 0
        self.tiles_sent = 0

    def update(self, frame):
        """The stream bytes that bring a decoder from the previous frame to this one."""
        if frame is self._last_input:
            return b""
        if frame.shape != (self.height, self.width) or frame.dtype.kind != "u" or \
                frame.dtype.itemsize not in (2, 4):
            raise ValueError("a %dx%d frame is an array of that shape of uint16 or uint32 words, "
                             "not %s of %s" % (self.width, self.height, frame.shape, frame.dtype))
        if self._padded is not None and frame.dtype != self._padded[0].dtype:
            raise ValueError("frames of %s after frames of %s" % (frame.dtype, self._padded[0].dtype))
        self._last_input = frame
        ty, tx, words = self._changed_words(frame)
        if not len(ty):
            return b""
        screen = frame.itemsize == 4
        if screen and self.version:
            # Bits RGB565 drops (the X byte, colours' low bits) may be all that changed.
            really = (words.view(np.uint64) != self._tiles_at(ty, tx).view(np.uint64)).any(axis=1)
            if not really.all():
                ty, tx, words = ty[really], tx[really], words[really]
                if not len(ty):
                    return b""
        if len(ty) == self._flat.size:
            self._tiles.reshape(len(ty), _TILE_WORDS)[...] = words
        else:
            self._held[ty, tx] = words.view(self._held.dtype)[:, 0]
        # Flat: every word the first, compared four to a 64-bit word.
        self._flat[ty, tx] = (words.view(np.uint64) ==
                              words[:, :1].astype(np.uint64) * 0x0001000100010001).all(axis=1)
        self.version += 1
        self._changed_at[ty, tx] = self.version
        self.tiles_sent += len(ty)
        return self._records(ty, tx, words)

    def _changed_words(self, frame):
        """(ty, tx, words): the tiles (in row order) where frame differs from the one before
        (every tile for the first), and their RGB565 words, count x 256. Done a band of tile
        rows at a time: the band copied into the padded frame, compared with the last one's and
        its changed tiles gathered (and converted) while they are still in the cache. Each over
        the whole frame read an 8 MB picture from memory again (a third slower for gathering
        and converting alone)."""
        fresh = self._padded is None
        if fresh:
            self._padded = [np.zeros(self._shape, frame.dtype), np.zeros(self._shape, frame.dtype)]
            self._words = np.empty((self.tiles_h * self.tiles_w, _TILE_WORDS), "<u2")
            band = max(1, _CONVERTED_TILES // self.tiles_w)
            size = band * self.tiles_w * _TILE_WORDS
            self._scratch = (band, np.empty(size, np.uint32), np.empty(size, np.uint32))
        else:
            self._padded.reverse()
        last, new = self._padded
        band, scratch = self._scratch[0], self._scratch[1:]
        rows = _tile_rows(new)
        found_y, found_x, count = [], [], 0
        for top in range(0, self.tiles_h, band):
            y0, y1 = top * TILE_PX, min(top + band, self.tiles_h) * TILE_PX
            new[y0:min(y1, self.height), :self.width] = frame[y0:y1]
            if fresh:
                ty, tx = np.nonzero(np.ones(((y1 - y0) // TILE_PX, self.tiles_w), bool))
            else:
                ty, tx = np.nonzero(changed_tiles(last[y0:y1], new[y0:y1]))
            if not len(ty):
                continue
            ty += top
            words = self._words[count:count + len(ty)]
            picked = rows[ty, :, tx]
            if frame.itemsize == 4:
                rgb565_from_bgrx(picked.view(np.uint32), scratch + (words.reshape(-1),))
            else:
                words[...] = picked.view("<u2").reshape(len(ty), _TILE_WORDS)
            found_y.append(ty)
            found_x.append(tx)
            count += len(ty)
        if not count:
            return (), (), None
        return np.concatenate(found_y), np.concatenate(found_x), self._words[:count]

    def _tiles_at(self, ty, tx):
        """count x 256 words of the tiles held at (ty, tx) (in row order, as np.nonzero gives
        them), gathered a tile at a time; every tile is the held array itself."""
        if len(ty) == self._flat.size:
            return self._tiles.reshape(len(ty), _TILE_WORDS)
        return self._held[ty, tx].view("<u2").reshape(len(ty), _TILE_WORDS)

    def since(self, version):
        """The update from the picture of `version` (0: a fresh decoder's black) to the current."""
        return self._records(*np.nonzero(self._changed_at > version))

    @property
    def picture(self):
        """The current frame (RGB565 bytes), or None before the first."""
        if not self.version:
            return None
        whole = self._tiles.reshape(self.tiles_h, self.tiles_w, TILE_PX, TILE_PX).transpose(0, 2, 1, 3)
        return whole.reshape(self._shape)[:self.height, :self.width].tobytes()

    def _records(self, ty, tx, tiles=None):
        """The tiles' records in row order (2 header words, then 256 pixel words if raw), padded
        to the block's end with the padding marker and zeros; tiles: their words, when the
        caller has them at hand."""
        count = len(ty)
        if not count:
            return b""
        flat = self._flat[ty, tx]
        flats = int(np.count_nonzero(flat))
        size = count * 2 + (count - flats) * _TILE_WORDS
        padded = -(-size // _BLOCK_WORDS) * _BLOCK_WORDS
        out = self._out[:padded]
        # Without flat tiles the records are written where they go; with them, side by side
        # first, the flat ones' pixels then left out.
        whole = count * (2 + _TILE_WORDS)
        words = (out if not flats else self._spread)[:whole].reshape(count, 2 + _TILE_WORDS)
        words[:, 2:] = self._tiles_at(ty, tx) if tiles is None else tiles
        words[:, 0] = np.where(flat, words[:, 2], 0)
        words[:, 1] = tx | ty << ROW_SHIFT | flat.astype(np.int64) * FLAT_BIT
        words[0, 1] |= FIRST_BIT
        if flats:
            # Masked as 32-bit words, half as many: a record is 129 of them, a flat one's 1.
            pairs = words.view(np.uint32)
            keep = np.ones(pairs.shape, bool)
            keep[flat, 1:] = False
            out[:size].view(np.uint32)[...] = pairs[keep]
        if padded > size:
            # Records are 2 or 258 words: what is left of the block holds the 2-word marker.
            out[size:size + 2] = PADDING_WORD
            out[size + 2:] = 0
        return out.tobytes()


def _tile_rows(frame):
    """tiles_h x TILE_PX x tiles_w: each tile's row of pixels as one item of raw bytes, so that
    gathering tiles copies a row at a time (four times faster than pixel by pixel)."""
    rows, cols = frame.shape
    return frame.view("V%d" % (TILE_PX * frame.itemsize)).reshape(
        rows // TILE_PX, TILE_PX, cols // TILE_PX)
