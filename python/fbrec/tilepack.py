"""A frame read out of the module, packed back into tile records.

The decoder only fills the framebuffer from stream bytes, so a picture is put back by decoding a
stream that describes it: one record per tile, flat where the tile is one colour, raw otherwise.
Every decoded pixel is an RGB565 word expanded with zero low bits, so packing the readout back
to RGB565 loses nothing. Tiles that were never decoded read with alpha 0 and are left out: the
decoder would give them alpha 255.

Standard library only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import binascii
import struct

from fbrec.geometry import TILE_PX
from fbrec.stream import header, tile_record

_ROW_BYTES = TILE_PX * 2  # one tile row in RGB565
_TILE_PIXELS = TILE_PX * TILE_PX
_TILE_RGBA_BYTES = _TILE_PIXELS * 4
_TILE_WORD_BYTES = _TILE_PIXELS * 2
_PAIR = struct.Struct("<HH")  # a record's colour word and header word
_WORD = struct.Struct("<H")
_FLAT_HEADER = header(0, 0, True)


def _table(function):
    return bytes(bytearray(function(v) & 0xFF for v in range(256)))


# RGB565 word: rrrrrggg gggbbbbb; its high byte takes R's top 5 bits and G's top 3, the low byte
# G's next 3 and B's top 5. The two halves of each byte never share a bit, so they can be added.
_R_HIGH = _table(lambda v: v & 0xF8)
_G_HIGH = _table(lambda v: v >> 5)
_G_LOW = _table(lambda v: (v << 3) & 0xE0)
_B_LOW = _table(lambda v: v >> 3)

try:
    _from_bytes = int.from_bytes

    def _add_disjoint(a, b):
        total = _from_bytes(a, "big") + _from_bytes(b, "big")
        return total.to_bytes(len(a), "big")
except AttributeError:  # Python 2.7: hexadecimal text converts in linear time
    def _add_disjoint(a, b):
        if not a:
            return a
        total = long(binascii.hexlify(a), 16) + long(binascii.hexlify(b), 16)  # noqa: F821
        return binascii.unhexlify("%0*x" % (2 * len(a), total))


def pack565(rgba):
    """RGBA bytes (alpha ignored) to little-endian RGB565 words, two bytes a pixel."""
    rgba = bytes(rgba)
    red, green, blue = rgba[0::4], rgba[1::4], rgba[2::4]
    out = bytearray(len(red) * 2)
    out[0::2] = _add_disjoint(green.translate(_G_LOW), blue.translate(_B_LOW))
    out[1::2] = _add_disjoint(red.translate(_R_HIGH), green.translate(_G_HIGH))
    return bytes(out)


def frame_records(read_column, tiles_w, tiles_h):
    """The tile records that redraw a frame, as one byte string, in grid order.

    read_column(tx) gives the RGBA bytes of tile column tx at full size: tiles_h * 16 rows of
    16 pixels (what toRGBString(tx, 0, 1, tiles_h) returns), so each tile's 1024 bytes lie
    together. Flat tiles are found on the RGBA bytes, one comparison a tile; only the rest are
    packed to RGB565, all in one pass, and checked once more: pixels that differ only in the
    bits RGB565 drops make a flat tile too.
    """
    tiles = b"".join([read_column(tx) for tx in range(tiles_w)])
    alpha = bytearray(tiles[3::_TILE_RGBA_BYTES])
    pack, words_of = _PAIR.pack, {}
    records = []
    raw_at = []     # (index in records, tile header word) of each raw tile
    raw_tiles = []  # their RGBA bytes, in the same order
    for ty in range(tiles_h):
        for tx in range(tiles_w):
            k = tx * tiles_h + ty
            if not alpha[k]:
                continue
            at = k * _TILE_RGBA_BYTES
            tile = tiles[at:at + _TILE_RGBA_BYTES]
            pixel = tile[:4]
            if tile == pixel * _TILE_PIXELS:
                word = words_of.get(pixel)
                if word is None:
                    word = words_of[pixel] = _word(pixel)
                records.append(pack(word, header(tx, ty, True)))
            else:
                raw_at.append((len(records), header(tx, ty, False)))
                records.append(None)
                raw_tiles.append(tile)
    words = pack565(b"".join(raw_tiles))
    size = _TILE_WORD_BYTES
    for j, (slot, head) in enumerate(raw_at):
        tile = words[j * size:(j + 1) * size]
        if tile == tile[:2] * _TILE_PIXELS:
            records[slot] = tile[:2] + _WORD.pack(head | _FLAT_HEADER)
        else:
            records[slot] = pack(0, head) + tile
    return b"".join(records)


def _word(rgba):
    red, green, blue = bytearray(rgba[:3])
    return (red & 0xF8) << 8 | (green & 0xFC) << 3 | blue >> 3


def frame_records_by_strips(read_strip, tiles_w, tiles_h):
    """frame_records as first written, one tile at a time: the reference that tests compare
    it with. read_strip(ty) gives tile row ty (toRGBString(0, ty, tiles_w, 1))."""
    records = []
    strip_pitch = tiles_w * _ROW_BYTES
    for ty in range(tiles_h):
        rgba = read_strip(ty)
        words = pack565(rgba)
        for tx in range(tiles_w):
            if bytearray(rgba[tx * 64 + 3:tx * 64 + 4])[0] == 0:
                continue
            start = tx * _ROW_BYTES
            tile = b"".join(words[start + row * strip_pitch:start + row * strip_pitch + _ROW_BYTES]
                            for row in range(TILE_PX))
            records.append(tile_record(tx, ty, tile))
    return b"".join(records)
