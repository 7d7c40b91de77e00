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


# The colour an APNG frame draws where it leaves the picture as it was: transparent (tRNS), and
# blended over (blend op 1, dispose op 0). No RGB565 colour expands to it, shifted or with its
# bits replicated (a red of 1 takes a red field of 1/8), and it is no grey (the burnt-in
# clock's antialiasing); a frame that draws it anyway is drawn a red level darker there.
APNG_KEY = (1, 2, 3)


class ApngFrame(object):
    """An APNG frame to write: a Pillow RGB image, and whether its pixels of APNG_KEY leave
    what lay below (blended over) or the frame replaces all it covers."""

    def __init__(self, rgb, over=False):
        self.rgb, self.over = rgb, over

    def crop(self, box):
        return ApngFrame(self.rgb.crop(box), self.over)


class ApngWriter(object):
    """APNG: an IHDR for the whole picture, then per frame an fcTL and the rectangle's image data
    (IDAT for the first, which is the whole picture, fdAT after); RGB, 8 bits, APNG_KEY
    transparent. Each frame arrives as an ApngFrame."""

    UNITS = 1000  # of a frame's delay, per second
    LONGEST = 0xFFFF * 1000  # milliseconds: 65535 over 1

    def __init__(self, f, size, image):
        self.f, self.image = f, image
        self.width, self.height = size
        self.frames = 0
        self.sequence = 0
        f.write(pngchunks.SIGNATURE)
        f.write(pngchunks.rgb_header(self.width, self.height))
        f.write(pngchunks.chunk(b"tRNS", struct.pack(">HHH", *APNG_KEY)))
        self.actl_at = f.tell()
        f.write(pngchunks.chunk(b"acTL", struct.pack(">II", 0, 0)))  # frame count written at the end

    def write(self, frame, x, y, milliseconds):
        """Writes one frame: an ApngFrame at (x, y), shown for `milliseconds`; returns the
        milliseconds the frame says it lasts (the delay's units run out past 65 s)."""
        rgb = frame.rgb
        encoded = io.BytesIO()
        # Level 4: as small as zlib's default on screens (within 3 %), at half its time.
        rgb.save(encoded, format="PNG", compress_level=4)
        data = b"".join(payload for kind, payload in pngchunks.chunks_of(encoded.getvalue()) if kind == b"IDAT")
        numerator, denominator = _apng_delay(milliseconds)
        w, h = rgb.size
        self.f.write(pngchunks.chunk(b"fcTL", struct.pack(">IIIIIHHBB", self._next(), w, h, x, y,
                                                     numerator, denominator, 0, int(frame.over))))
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


class GifFrame(object):
    """A GIF frame to write: a palette image, and the index in it that leaves the pixel below
    as it was (None: every pixel drawn)."""

    def __init__(self, paletted, transparent=None):
        self.paletted, self.transparent = paletted, transparent

    def crop(self, box):
        return GifFrame(self.paletted.crop(box), self.transparent)


class GifWriter(object):
    """GIF89a: the first frame's colour table is the global one, and a frame whose table is
    the same says none of its own; every frame is placed at its offset and left in place for
    the next (disposal 1), its transparent index (if any) showing what lay below. Each frame
    arrives as a GifFrame."""

    UNITS = 100  # of a frame's delay, per second
    LONGEST = 0xFFFF  # centiseconds

    def __init__(self, f, size, image):
        self.f, self.image = f, image
        self.width, self.height = size
        self.table = None  # the global colour table, written with the first frame

    def write(self, frame, x, y, centiseconds):
        table, interlaced, data = _gif_parts(frame.paletted, self.image)
        if self.table is None:
            self.table = table
            self.f.write(b"GIF89a" + struct.pack("<HHBBB", self.width, self.height,
                                                 0x80 | _table_bits(table), 0, 0) + table)
            self.f.write(b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00")  # loop for ever
        w, h = frame.paletted.size
        transparent = frame.transparent
        self.f.write(struct.pack("<BBBBHBB", 0x21, 0xF9, 4, 1 << 2 | (transparent is not None),
                                 centiseconds, transparent or 0, 0))
        local = b"" if table == self.table else table
        flags = (0x80 | _table_bits(table) if local else 0) | interlaced
        self.f.write(struct.pack("<BHHHHB", 0x2C, x, y, w, h, flags) + local + data)
        return centiseconds

    def close(self):
        if self.table is not None:
            self.f.write(b"\x3b")


def _table_bits(table):
    """The size field of a colour table: it holds 2^(bits + 1) colours."""
    return max(len(table) // 3, 2).bit_length() - 2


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


class GifPalettes(object):
    """The GifFrame of each rectangle: exact colours where it has at most MAX_COLOURS, or where
    the pixels it changes have (the rest then transparent), else Pillow's fast octree (no
    dithering: runs of one index stay runs for LZW). The first
    frame's colours are the global table, and a later frame whose colours all lie in it uses
    it (no table of its own). Every table keeps its last index for transparency: a pixel the
    frame leaves as the one before showed it is given that index, where that makes fewer runs
    along the rows (which LZW codes) than the pixel's own colour does; a scroll moves most
    pixels, and there it mostly does not."""

    MAX_COLOURS = 255  # and one index for transparency
    SAMPLE_ROWS = 8
    # The share of a many-coloured rectangle left as it was from which the colours of the rest
    # alone are tried: a scroll of a photo is below it, and is quantised whole.
    MOSTLY_SAME = 0.75

    def __init__(self, image, np):
        self.image, self.np = image, np
        self.lookup = None  # colour -> index in the table being made
        self.global_keys = None  # the global table's colours (exact ones only), sorted
        self.global_lookup = None
        self.quantised = False

    def frame(self, picture, part, before):
        """The GifFrame of picture (a Pillow RGBA image, opaque) whose pixels are the array
        part; before: the same rectangle as shown so far (None for the first frame)."""
        np = self.np
        words = part.view(np.uint32)[..., 0]
        keys = words & 0xFFFFFF  # little-endian R | G << 8 | B << 16 (alpha is opaque)
        same = None if before is None else words == before.view(np.uint32)[..., 0]
        colours = picture.getcolors(self.MAX_COLOURS)
        only_changed = False
        if colours is None and same is not None and same.mean() >= self.MOSTLY_SAME:
            # Many colours, few of them changed (a clock over a photo): the changed pixels'
            # colours may fit exactly, the rest left as shown.
            changed = part.copy()
            changed[same] = part.reshape(-1, 4)[int(np.argmin(same))]  # a changed pixel's colour
            colours = self.image.frombuffer("RGBA", picture.size, changed, "raw", "RGBA", 0,
                                            1).getcolors(self.MAX_COLOURS)
            only_changed = colours is not None
        if colours is None:
            self.quantised = True
            # The first frame stays under every later one that leaves pixels as shown: it gets
            # median cut (about 2 dB closer on a photo, twice the octree's time), the rest the
            # fast octree.
            quantised = picture.convert("RGB").quantize(self.MAX_COLOURS, method=(
                self.image.Quantize.MEDIANCUT if before is None else
                self.image.Quantize.FASTOCTREE))
            indices = np.asarray(quantised)
            table = np.frombuffer(bytes(quantised.getpalette()[:3 * self.MAX_COLOURS]),
                                  np.uint8).reshape(-1, 3)
        else:
            table, indices = self._exact(colours, keys, first=before is None)
        mark = np.uint8(len(table))
        transparent = None
        if only_changed:
            indices, transparent = np.where(same, mark, indices), len(table)
        elif same is not None:
            # Judged on every SAMPLE_ROWS-th row, which costs a fraction of making it.
            rows = slice(None, None, self.SAMPLE_ROWS)
            if _runs(np, np.where(same[rows], mark, indices[rows])) < _runs(np, indices[rows]):
                indices, transparent = np.where(same, mark, indices), len(table)
        paletted = self.image.frombytes("P", picture.size, np.ascontiguousarray(indices, np.uint8))
        paletted.putpalette(table.astype(np.uint8).tobytes() + b"\0\0\0")
        return GifFrame(paletted, transparent)

    def _exact(self, colours, keys, first):
        """(table, indices) of a rectangle of few colours: the global table where they all lie
        in it (the first frame's makes it), else a table of their own. A pixel of a colour not
        in colours gets a stray index (the caller makes it transparent)."""
        np = self.np
        table = np.array([c[:3] for _, c in colours], np.uint32).reshape(-1, 3)
        found = np.sort(table[:, 0] | table[:, 1] << 8 | table[:, 2] << 16)
        if first:
            self.global_keys = found
            self.global_lookup = np.zeros(1 << 24, np.uint8)
            self.global_lookup[found] = np.arange(len(found), dtype=np.uint8)
        if self.global_keys is not None and len(found) <= len(self.global_keys) and \
                np.isin(found, self.global_keys, assume_unique=True).all():
            found, lookup = self.global_keys, self.global_lookup
        else:
            if self.lookup is None:
                self.lookup = np.zeros(1 << 24, np.uint8)
            lookup = self.lookup
            lookup[found] = np.arange(len(found), dtype=np.uint8)
        return np.stack([found & 0xFF, found >> 8 & 0xFF, found >> 16], 1), lookup[keys]


def _runs(np, indices):
    """How many runs of one index the rows hold."""
    return int(np.count_nonzero(indices[:, 1:] != indices[:, :-1])) + indices.shape[0]


class ApngFrames(object):
    """The ApngFrame of each rectangle: the pixels it leaves as they were drawn APNG_KEY and
    blended over, where that makes fewer runs along the rows than drawing them (a scroll moves
    most pixels, and filters predict a moved picture better than one full of holes)."""

    SAMPLE_ROWS = GifPalettes.SAMPLE_ROWS

    def __init__(self, image, np):
        self.image, self.np = image, np
        key = APNG_KEY[0] | APNG_KEY[1] << 8 | APNG_KEY[2] << 16
        self.key, self.key_word = key, np.uint32(key | 0xFF000000)

    def frame(self, picture, part, before):
        """As GifPalettes.frame, an ApngFrame."""
        np = self.np
        words = part.view(np.uint32)[..., 0]
        drawn_key = (words & 0xFFFFFF) == self.key
        if drawn_key.any():
            part = part.copy()
            part[drawn_key, 0] -= 1
            words = part.view(np.uint32)[..., 0]
            picture = self.image.frombuffer("RGBA", picture.size, part, "raw", "RGBA", 0, 1)
        if before is not None:
            same = words == before.view(np.uint32)[..., 0]
            rows = slice(None, None, self.SAMPLE_ROWS)
            if _runs(np, np.where(same[rows], self.key_word, words[rows])) < _runs(np, words[rows]):
                keyed = np.where(same, self.key_word, words).view(np.uint8).reshape(part.shape)
                keyed = self.image.frombuffer("RGBA", picture.size, np.ascontiguousarray(keyed),
                                              "raw", "RGBA", 0, 1)
                return ApngFrame(keyed.convert("RGB"), over=True)
        return ApngFrame(picture.convert("RGB"))
