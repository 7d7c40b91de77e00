"""The tile stream: records, the encoder that a sender runs, and whole-block framing.

A tile stream is a sequence of units, each starting with two little-endian 16-bit words, the
colour word and the tile header word:

    padding marker  0xFFFF, 0xFFFF          the rest of its 512-byte block is empty
    flat tile       colour, header (bit 14) 4 bytes
    raw tile        any,    header          4 + 512 bytes: 16 rows of 16 RGB565 words

Tile header word: bit 15 first-tile, bit 14 flat, bits 13-7 tile row, bits 6-0 tile column.
RGB565 word: bits 15-11 red, 10-5 green, 4-0 blue.

Blocks are counted from the first byte of each buffer the decoder is given, so a receiver must
hand it whole blocks of the stream as sent: BlockFramer collects what a socket returns until
blocks are complete.
"""

from __future__ import absolute_import, division

import struct

from fbrec.geometry import TILE_PX, held_tile_grid

# Every unit starts with these two words: colour, then tile header.
UNIT_WORDS = struct.Struct("<HH")
UNIT_HEAD_BYTES = UNIT_WORDS.size
TILE_BYTES = TILE_PX * TILE_PX * 2
FLAT_BYTES = UNIT_HEAD_BYTES
RAW_BYTES = UNIT_HEAD_BYTES + TILE_BYTES
BLOCK_BYTES = 512
PADDING_WORD = 0xFFFF
PADDING = UNIT_WORDS.pack(PADDING_WORD, PADDING_WORD)
FIRST_BIT, FLAT_BIT = 0x8000, 0x4000
# A header's tile column is its low 7 bits, its tile row the 7 above them.
COORD_MASK, ROW_SHIFT = 0x7F, 7


def header(tx, ty, flat, first=False):
    """The tile header word of tile (tx, ty); tx and ty are taken modulo 128."""
    return ((tx & COORD_MASK) | (ty & COORD_MASK) << ROW_SHIFT | (FLAT_BIT if flat else 0)
            | (FIRST_BIT if first else 0))


def in_grid(word, tiles_w, tiles_h):
    """True when header `word` names a tile inside a tiles_w x tiles_h grid."""
    return (word & COORD_MASK) < tiles_w and ((word >> ROW_SHIFT) & COORD_MASK) < tiles_h


def is_padding(colour, word):
    return word == PADDING_WORD and colour == PADDING_WORD


def is_raw_word(word):
    """True when a unit with header `word` is a raw tile record (the padding marker's header
    word has the flat bit set)."""
    return not word & FLAT_BIT


def flat(tx, ty, color, first=False):
    """A flat tile record: the whole tile in one RGB565 colour."""
    return UNIT_WORDS.pack(color, header(tx, ty, True, first))


def raw_header(tx, ty, first=False, color=0):
    """The 4 bytes in front of a raw tile record's pixels."""
    return UNIT_WORDS.pack(color, header(tx, ty, False, first))


def raw(tx, ty, pixels, first=False, color=0):
    """A raw tile record; pixels are 256 RGB565 words, or their 512 little-endian bytes."""
    if not isinstance(pixels, (bytes, bytearray)):
        pixels = struct.pack("<256H", *pixels)
    if len(pixels) != TILE_BYTES:
        raise ValueError("a raw tile has %d pixel bytes, not %d" % (TILE_BYTES, len(pixels)))
    return raw_header(tx, ty, first, color) + bytes(pixels)


def tile_record(tx, ty, pixels, first=False):
    """The record of a tile given as its 512 little-endian RGB565 bytes: flat where the tile is
    one colour, raw otherwise."""
    if pixels == pixels[:2] * (TILE_PX * TILE_PX):
        return flat(tx, ty, UNIT_WORDS.unpack_from(pixels)[0], first)
    return raw(tx, ty, pixels, first)


def is_raw_start(head):
    """True when `head`, 4 to 515 bytes, can be the front of a raw tile record cut short."""
    if not UNIT_HEAD_BYTES <= len(head) < RAW_BYTES:
        return False
    return is_raw_word(UNIT_WORDS.unpack_from(bytes(head))[1])


def pad_to_block(update):
    """Ends an update at a block boundary with a padding marker, as a sender does.

    Records are 4 or 516 bytes, so an update that starts on a block boundary leaves a multiple
    of 4 bytes to its block's end: the marker always fits whole.
    """
    left = -len(update) % BLOCK_BYTES
    if not left:
        return update
    return update + PADDING + bytes(bytearray(left - len(PADDING)))


def rgb565(r, g, b):
    """The RGB565 word of each channel's top bits: how tests and the synthetic screen spell a
    colour. A sender converting a picture uses nearest565."""
    return (r >> 3) << 11 | (g >> 2) << 5 | b >> 3


def expand565(word):
    """The pixel bytes R, G, B, A that the decoder writes for RGB565 colour `word`."""
    return bytes(bytearray(((word >> 8) & 0xF8, (word >> 3) & 0xFC, (word << 3) & 0xF8, 255)))


def _replicated(code, bits):
    """A channel's code of `bits` bits as the full-range readout shows it: its top bits repeated
    into the low ones."""
    return code << (8 - bits) | code >> (2 * bits - 8)


def replicated565(word):
    """The pixel bytes R, G, B, A that the tools show for RGB565 colour `word` (full range)."""
    return bytes(bytearray((_replicated(word >> 11, 5), _replicated(word >> 5 & 0x3F, 6),
                            _replicated(word & 0x1F, 5), 255)))


def _nearest_codes(bits):
    """For each 8-bit level, the code of `bits` bits whose full-range value lies nearest (of two
    as near, the lower): the value a picture comes back as is then within half a step of it,
    and a picture of full-range values comes back exactly."""
    codes = range(1 << bits)
    return bytearray(min(codes, key=lambda c: (abs(_replicated(c, bits) - level), c))
                     for level in range(256))


NEAREST5, NEAREST6 = _nearest_codes(5), _nearest_codes(6)


def nearest565(r, g, b):
    """The RGB565 word that the tools show nearest to 8-bit R, G, B: what senders send."""
    return NEAREST5[r] << 11 | NEAREST6[g] << 5 | NEAREST5[b]


class Encoder(object):
    """Turns successive frames into stream updates: only the tiles that changed since the last
    frame (every tile for the first), flat where a tile is one colour, raw otherwise, the first
    record with the first-tile bit, each update padded to its block's end.

    A frame is width x height RGB565 words, little-endian, row after row. Tiles at the right and
    bottom edges that reach past the frame are filled with black beyond it.

    `version` counts the pictures made (an update that changes nothing makes none), and
    since(version) is the one update that brings a decoder from that picture to the current one
    (from black for version 0): what a sender gives a watcher that fell behind or just joined.
    """

    def __init__(self, width, height):
        self.tiles_w, self.tiles_h = held_tile_grid(width, height)
        self.width, self.height = width, height
        self._row_bytes = width * 2
        self._edge_fill = bytes(bytearray(self.tiles_w * TILE_PX * 2 - self._row_bytes))
        self._blank_row = bytes(bytearray(self.tiles_w * TILE_PX * 2))
        self._previous = None
        # Per tile, row after row: its current record (without the first-tile bit) and the
        # version that last changed it.
        self._records = [None] * (self.tiles_w * self.tiles_h)
        self._changed_at = [0] * (self.tiles_w * self.tiles_h)
        self.version = 0
        self.tiles_sent = 0

    def _band(self, frame, ty):
        """The 16 pixel rows of tile row ty, each widened to whole tiles."""
        rows = []
        for y in range(ty * TILE_PX, (ty + 1) * TILE_PX):
            if y < self.height:
                start = y * self._row_bytes
                rows.append(frame[start:start + self._row_bytes] + self._edge_fill)
            else:
                rows.append(self._blank_row)
        return rows

    def update(self, frame):
        """The stream bytes that bring a decoder from the previous frame to this one."""
        frame = bytes(frame)
        if len(frame) != self._row_bytes * self.height:
            raise ValueError("a %dx%d frame has %d bytes, not %d" % (
                self.width, self.height, self._row_bytes * self.height, len(frame)))
        changed = []
        for ty in range(self.tiles_h):
            band = self._band(frame, ty)
            old = None if self._previous is None else self._band(self._previous, ty)
            if band == old:
                continue
            for tx in range(self.tiles_w):
                a, b = tx * TILE_PX * 2, (tx + 1) * TILE_PX * 2
                tile = [row[a:b] for row in band]
                if old is not None and tile == [row[a:b] for row in old]:
                    continue
                index = ty * self.tiles_w + tx
                self._records[index] = tile_record(tx, ty, b"".join(tile))
                changed.append(index)
        self._previous = frame
        if not changed:
            return b""
        self.version += 1
        for index in changed:
            self._changed_at[index] = self.version
        self.tiles_sent += len(changed)
        return self._joined(changed)

    def since(self, version):
        """The update from the picture of `version` (0: a fresh decoder's black) to the current."""
        return self._joined([i for i, v in enumerate(self._changed_at) if v > version])

    @property
    def picture(self):
        """The current frame (RGB565 bytes), or None before the first."""
        return self._previous

    def _joined(self, indexes):
        if not indexes:
            return b""
        records = [self._records[i] for i in indexes]
        color, word = UNIT_WORDS.unpack_from(records[0])
        records[0] = UNIT_WORDS.pack(color, word | FIRST_BIT) + records[0][UNIT_HEAD_BYTES:]
        return pad_to_block(b"".join(records))


if bytes is str:
    def _front(data, size):
        return data[:size]
else:
    def _front(data, size):
        # A view, not a copy: a live stream's chunks are large.
        return memoryview(data)[:size]


class BlockFramer(object):
    """Collects stream bytes as they arrive and gives them back in whole 512-byte blocks,
    counted from the stream's first byte; flush() gives the short rest at the stream's end."""

    def __init__(self):
        self._pending = bytearray()
        self.total = 0

    def feed(self, data):
        """Whole blocks now complete: bytes, or on Python 3 possibly a memoryview of data."""
        self.total += len(data)
        have = len(self._pending) + len(data)
        whole = have - have % BLOCK_BYTES
        take = whole - len(self._pending)
        if take < 0:
            self._pending += data
            return b""
        out = _front(data, take)
        if self._pending:
            out = b"".join((bytes(self._pending), out))
        self._pending = bytearray(data[take:])
        return out

    def flush(self):
        out, self._pending = bytes(self._pending), bytearray()
        return out

    @property
    def pending_bytes(self):
        return len(self._pending)
