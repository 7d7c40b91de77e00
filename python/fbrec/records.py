"""Files of checked records behind a preamble, appended one whole record per write: the framing
that the marks and digests files share.

The preamble: 8 bytes of magic, the features a reader must know (little-endian unsigned
32-bit) and 4 bytes reserved (written 0, not read). Each record: the body's length and the
record's kind (unsigned 16-bit each), the body, and the CRC-32 of the length, kind and body.

Standard library only, Python 2.7 and 3.
"""

from __future__ import absolute_import

import struct

from fbrec import layout

PREAMBLE = struct.Struct("<8sI4x")
HEADER = struct.Struct("<HH")  # body length, kind
CRC_BYTES = 4


def pack_preamble(magic):
    return PREAMBLE.pack(magic, 0)


def pack(kind, body):
    record = HEADER.pack(len(body), kind) + body
    return record + layout.crc_bytes(record)


class Walk(object):
    """Iterates over the records of a file's bytes as (offset, kind, body); once done, end is
    the offset where the readable part ends, torn says a record was cut short there (a torn
    tail: appends are single writes, so only a crash leaves one) and damage why the walk
    stopped early (a record whose check fails, a preamble not the one expected), or None."""

    def __init__(self, data, magic, known_features, name):
        self.data, self.magic, self.known, self.name = data, magic, known_features, name
        self.torn, self.damage, self.end = False, None, PREAMBLE.size

    def __iter__(self):
        data = self.data
        if len(data) < PREAMBLE.size:
            self.damage = "%d bytes, shorter than its preamble" % len(data)
            return
        magic, features = PREAMBLE.unpack_from(data)
        if magic != self.magic:
            self.damage = "not a %s file (starts %r)" % (self.name, magic[:8])
            return
        if features & ~self.known:
            self.damage = "written by a newer fbrec (features 0x%x, which this one does not " \
                          "know)" % (features & ~self.known)
            return
        view = memoryview(data)
        offset = PREAMBLE.size
        while offset + HEADER.size <= len(data):
            length, kind = HEADER.unpack_from(data, offset)
            stop = offset + HEADER.size + length + CRC_BYTES
            if stop > len(data):
                break
            checked = view[offset:stop - CRC_BYTES].tobytes()
            if layout.crc_bytes(checked) != view[stop - CRC_BYTES:stop].tobytes():
                self.damage = "damaged record at byte %d; the %d bytes from there passed over" % (
                    offset, len(data) - offset)
                self.end = offset
                return
            yield offset, kind, checked[HEADER.size:]
            offset = stop
            self.end = offset
        self.end = offset
        self.torn = offset < len(data)
