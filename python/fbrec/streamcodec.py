"""The codec of compressed stream bytes: zlib, and a way back that never gives more than asked.

    packed = streamcodec.compress(update)
    update = streamcodec.decompress(packed, len(update))   # CodecError when it is not that

One job: bytes in, bytes out. Who frames the result and bounds the sizes it takes is the
caller's (fbrec.packedwire on a connection). CODEC is the number a peer names it by.

zlib level 1 was chosen on measurement (bench/bench_wire.py, xterms scrolling over a 1080p
screen beside ffmpeg's x264 ultrafast of the same screen): it makes a ninth to a twelfth of the
tile stream's bytes, already well under x264's, and serve's CPU is what binds. Each level above
saves bytes for more CPU than serve can spare (level 4, the best trade among them, makes 27 %
fewer bytes for 1.5 to 1.7 times the CPU; level 6 11-16 % fewer again for about 3 times more).
serve makes the same format faster where it can (fbrec.cli.deflater); every reader inflates it
here.

Standard library only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import zlib

CODEC = 1
NAME = "zlib"
LEVEL = 1


class CodecError(ValueError):
    """Compressed bytes that are not what they claim: the reason, in one line."""


def compress(data):
    return zlib.compress(bytes(data), LEVEL)


def bound(size):
    """The most bytes compress() makes of `size` bytes (zlib's compressBound)."""
    return size + (size >> 12) + (size >> 14) + (size >> 25) + 13


# Put after the compressed bytes: it is left over exactly when they end their stream, which
# 2.7's decompressor has no other way to say (it has no `eof`).
_SENTINEL = b"\0"


def decompress(packed, size):
    """The `size` bytes that `packed` holds, never more held in memory than size + 1 of them;
    CodecError when packed is garbage, cut short, holds more or fewer, or runs on past its end."""
    inflater = zlib.decompressobj()
    try:
        out = inflater.decompress(bytes(packed) + _SENTINEL, size + 1)
    except zlib.error as e:
        raise CodecError("does not decompress (%s)" % e)
    if len(out) > size:
        raise CodecError("decompresses to more than the %d bytes it declares" % size)
    if inflater.unused_data != _SENTINEL:
        if inflater.unused_data:
            raise CodecError("has %d bytes after its end" % (len(inflater.unused_data) - 1))
        raise CodecError("is cut short: %d of the %d bytes it declares, and no end" % (len(out), size))
    if len(out) < size:
        raise CodecError("decompresses to %d bytes, not the %d it declares" % (len(out), size))
    return out
