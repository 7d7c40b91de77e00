"""The compressed stream on a connection: each update as one frame, and the watcher's unpacking.

After the packed greeting (fbrec.live) a connection carries frames, one per update:

    offset 0   4 bytes  the update's size in stream bytes, little-endian unsigned
    offset 4   4 bytes  the compressed size that follows, little-endian unsigned
    offset 8   ...      the update compressed (fbrec.streamcodec)

An update is whole blocks (a sender pads each to its block's end) and at most every tile of the
frame raw: a frame declaring more, or compressed bytes that do not make exactly what it
declares, is refused with its reason before anything of it is handed on. So a watcher holds at
most one frame's compressed bytes, one read beyond them and one update.

Standard library only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import struct

from fbrec import streamcodec
from fbrec.errors import FbrecError
from fbrec.geometry import tile_grid
from fbrec.stream import BLOCK_BYTES, RAW_BYTES

_HEAD = struct.Struct("<II")
HEAD_BYTES = _HEAD.size


def frame(update, compress=streamcodec.compress):
    """The frame that carries `update` (whole blocks of stream); compress: a function that
    makes streamcodec's format (one zlib stream) of bytes, streamcodec.compress by default."""
    packed = compress(update)
    return _HEAD.pack(len(update), len(packed)) + packed


def largest_update(width, height):
    """The most stream bytes one update of a width x height frame takes: every tile raw, padded
    to its block."""
    tiles_w, tiles_h = tile_grid(width, height)
    return -(-tiles_w * tiles_h * RAW_BYTES // BLOCK_BYTES) * BLOCK_BYTES


class Unpacker(object):
    """Frames as they arrive, given back as updates: feed() what a connection gave, take() the
    next update's bytes (or a piece of them) once its frame is whole. FbrecError naming `peer`
    when a frame is not one."""

    def __init__(self, peer, width, height):
        self.peer = peer
        self.largest = largest_update(width, height)
        self._wire = bytearray()
        self._update, self._offset = b"", 0
        self.wire_total = 0

    def feed(self, data):
        self._wire += data
        self.wire_total += len(data)

    @property
    def wants_more(self):
        """True when take() has nothing to give until more is fed."""
        return self._offset >= len(self._update) and self._whole_frame() is None

    def take(self, limit):
        """At most `limit` bytes of the current update, the next frame unpacked when the current
        one is all taken; b"" while the next frame is not whole."""
        if self._offset >= len(self._update):
            sizes = self._whole_frame()
            if sizes is None:
                return b""
            size, packed = sizes
            body = bytes(self._wire[HEAD_BYTES:HEAD_BYTES + packed])
            del self._wire[:HEAD_BYTES + packed]
            try:
                self._update = streamcodec.decompress(body, size)
            except streamcodec.CodecError as e:
                raise FbrecError("%s: a compressed update %s" % (self.peer, e))
            self._offset = 0
        piece = self._update[self._offset:self._offset + limit]
        self._offset += len(piece)
        return piece

    def _whole_frame(self):
        """(size, compressed size) of the frame at the front once it is all there; refuses a
        head that declares what no update can be as soon as it has come."""
        if len(self._wire) < HEAD_BYTES:
            return None
        size, packed = _HEAD.unpack_from(bytes(self._wire[:HEAD_BYTES]))
        if not 0 < size <= self.largest or size % BLOCK_BYTES:
            raise FbrecError("%s: a compressed update declares %d bytes of stream, not a whole "
                             "number of %d-byte blocks up to the %d of a whole picture"
                             % (self.peer, size, BLOCK_BYTES, self.largest))
        if not 0 < packed <= streamcodec.bound(size):
            raise FbrecError("%s: a compressed update of %d bytes declares %d compressed, more "
                             "than %s ever makes of it" % (self.peer, size, packed, streamcodec.NAME))
        if len(self._wire) < HEAD_BYTES + packed:
            return None
        return size, packed

    def rest(self):
        """What is left of the update being taken, all of it now."""
        piece, self._update, self._offset = self._update[self._offset:], b"", 0
        return piece

    def finish(self):
        """At the connection's end: FbrecError when it ended inside a frame."""
        if self._wire:
            raise FbrecError("%s: the connection ended %d bytes into a compressed update"
                             % (self.peer, len(self._wire)))
