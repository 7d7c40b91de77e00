"""Animated GIF, PNG and WebP files written a frame at a time, each frame a rectangle placed on
the picture before it.

Pillow encodes each rectangle as a picture of its own (its C encoders leave the interpreter
lock); these writers take the encoded image data out of that picture and write it into the
animation's own frame chunks as it comes, so an animation of any length holds one frame in
memory. Sizes and counts that are known only at the end (APNG's frame count, WebP's RIFF size)
are written then, over the placeholders at the start of the file.
"""

from __future__ import absolute_import, division

import io
import struct

from fbrec.cli import pngchunks
from fbrec.errors import FbrecError


class ApngWriter(object):
    """APNG: an IHDR for the whole picture, then per frame an fcTL and the rectangle's image data
    (IDAT for the first, which is the whole picture, fdAT after); RGB, 8 bits."""

    UNITS = 1000  # of a frame's delay, per second
    LONGEST = 0xFFFF * 1000  # milliseconds: 65535 over 1

    def __init__(self, f, size, image):
        self.f, self.image = f, image
        self.width, self.height = size
        self.frames = 0
        self.sequence = 0
        f.write(pngchunks.SIGNATURE)
        f.write(pngchunks.rgb_header(self.width, self.height))
        self.actl_at = f.tell()
        f.write(pngchunks.chunk(b"acTL", struct.pack(">II", 0, 0)))  # frame count written at the end

    def write(self, rgb, x, y, milliseconds):
        """Writes one frame: rgb (a Pillow RGB image) at (x, y), shown for `milliseconds`;
        returns the milliseconds the frame says it lasts (the delay's units run out past 65 s)."""
        encoded = io.BytesIO()
        rgb.save(encoded, format="PNG", compress_level=1)
        data = b"".join(payload for kind, payload in pngchunks.chunks_of(encoded.getvalue()) if kind == b"IDAT")
        numerator, denominator = _apng_delay(milliseconds)
        w, h = rgb.size
        self.f.write(pngchunks.chunk(b"fcTL", struct.pack(">IIIIIHHBB", self._next(), w, h, x, y,
                                                     numerator, denominator, 0, 0)))
        if self.frames == 0:
            self.f.write(pngchunks.chunk(b"IDAT", data))
        else:
            self.f.write(pngchunks.chunk(b"fdAT", struct.pack(">I", self._next()) + data))
        self.frames += 1
        return numerator * (1000 // denominator)

    def _next(self):
        self.sequence += 1
        return self.sequence - 1

    def close(self):
        self.f.write(pngchunks.chunk(b"IEND", b""))
        self.f.seek(self.actl_at)
        self.f.write(pngchunks.chunk(b"acTL", struct.pack(">II", self.frames, 0)))  # 0: loop for ever


def _apng_delay(milliseconds):
    """A delay as 16-bit numerator over denominator: milliseconds exactly up to 65.5 s, coarser
    units beyond (the caller carries the difference into the next frame)."""
    for denominator in (1000, 100, 10, 1):
        numerator = int(round(milliseconds * denominator / 1000.0))
        if numerator <= 0xFFFF:
            return numerator, denominator
    return 0xFFFF, 1


class GifWriter(object):
    """GIF89a: no global colour table, every frame its own, placed at its offset and left in
    place for the next (disposal 1). Each frame arrives as a palette image."""

    UNITS = 100  # of a frame's delay, per second
    LONGEST = 0xFFFF  # centiseconds

    def __init__(self, f, size, image):
        self.f, self.image = f, image
        self.width, self.height = size
        f.write(b"GIF89a" + struct.pack("<HHBBB", self.width, self.height, 0, 0, 0))
        f.write(b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00")  # loop for ever

    def write(self, paletted, x, y, centiseconds):
        table, interlaced, data = _gif_parts(paletted, self.image)
        bits = max(len(table) // 3, 2).bit_length() - 2  # the table holds 2^(bits + 1) colours
        w, h = paletted.size
        self.f.write(struct.pack("<BBBBHBB", 0x21, 0xF9, 4, 1 << 2, centiseconds, 0, 0))
        self.f.write(struct.pack("<BHHHHB", 0x2C, x, y, w, h, 0x80 | interlaced | bits) + table + data)
        return centiseconds

    def close(self):
        self.f.write(b"\x3b")


def _gif_parts(paletted, image):
    """The colour table, the interlace flag and the image data (LZW code size and sub-blocks)
    of a palette image, as Pillow's GIF encoder writes them."""
    encoded = io.BytesIO()
    paletted.save(encoded, format="GIF", optimize=False, interlace=False)
    data = encoded.getvalue()
    flags = bytearray(data[10:11])[0]
    at = 13
    table = b""
    if flags & 0x80:
        table = data[at:at + 3 * (2 << (flags & 7))]
        at += len(table)
    while at < len(data):
        kind = bytearray(data[at:at + 1])[0]
        if kind == 0x21:  # an extension: label, then sub-blocks to an empty one
            at += 2
            while bytearray(data[at:at + 1])[0]:
                at += 1 + bytearray(data[at:at + 1])[0]
            at += 1
        elif kind == 0x2C:
            local = bytearray(data[at + 9:at + 10])[0]
            at += 10
            if local & 0x80:
                table = data[at:at + 3 * (2 << (local & 7))]
                at += len(table)
            start = at
            at += 1  # LZW minimum code size
            while bytearray(data[at:at + 1])[0]:
                at += 1 + bytearray(data[at:at + 1])[0]
            return table, local & 0x40, data[start:at + 1]
        else:
            break
    raise FbrecError("Pillow wrote a GIF without an image")


class WebpWriter(object):
    """Animated WebP: VP8X and ANIM, then per frame an ANMF holding the rectangle's lossless
    VP8L bitstream, replacing what lay under it (no blending, no disposal). Offsets are even,
    as the format stores them halved."""

    UNITS = 1000  # of a frame's delay, per second
    LONGEST = 0xFFFFFF  # milliseconds

    def __init__(self, f, size, image):
        self.f, self.image = f, image
        self.width, self.height = size
        f.write(b"RIFF\0\0\0\0WEBP")  # the size written at the end
        f.write(_riff_chunk(b"VP8X", struct.pack("<B3x", 0x02) + _u24(self.width - 1) + _u24(self.height - 1)))
        f.write(_riff_chunk(b"ANIM", struct.pack("<IH", 0, 0)))  # background, loop for ever

    def write(self, rgb, x, y, milliseconds):
        encoded = io.BytesIO()
        rgb.save(encoded, format="WEBP", lossless=True, method=0)
        bitstream = _webp_bitstream(encoded.getvalue())
        w, h = rgb.size
        frame = (_u24(x // 2) + _u24(y // 2) + _u24(w - 1) + _u24(h - 1) + _u24(milliseconds)
                 + struct.pack("<B", 0x02) + bitstream)
        self.f.write(_riff_chunk(b"ANMF", frame))
        return milliseconds

    def close(self):
        size = self.f.tell()
        self.f.seek(4)
        self.f.write(struct.pack("<I", size - 8))


def _u24(value):
    return struct.pack("<I", value)[:3]


def _riff_chunk(kind, payload):
    return kind + struct.pack("<I", len(payload)) + payload + b"\0" * (len(payload) % 2)


def _webp_bitstream(data):
    """The VP8L chunk, header and padding included, of a still WebP file's bytes."""
    at = 12
    while at + 8 <= len(data):
        kind, length = struct.unpack_from("<4sI", data, at)
        if kind == b"VP8L":
            return data[at:at + 8 + length + length % 2]
        at += 8 + length + length % 2
    raise FbrecError("Pillow wrote a WebP without a lossless bitstream")
