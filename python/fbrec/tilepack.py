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

from fbrec.geometry import TILE_PX
from fbrec.stream import tile_record

_ROW_BYTES = TILE_PX * 2  # one tile row in RGB565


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


def frame_records(read_strip, tiles_w, tiles_h):
    """The tile records that redraw a frame, as one byte string.

    read_strip(ty) gives the RGBA bytes of tile row ty at full size: 16 pixel rows of
    tiles_w * 16 pixels (what toRGBString(0, ty, tiles_w, 1) returns).
    """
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
