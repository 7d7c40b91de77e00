"""Files of checked records behind a preamble, appended one whole record per write: the framing
that the marks and digests files share.

The preamble: 8 bytes of magic, the features a reader must know (little-endian unsigned
32-bit) and 4 bytes reserved (written 0, not read). Each record: the body's length and the
record's kind (unsigned 16-bit each), the body, and the CRC-32 of the length, kind and body.

Standard library only, Python 2.7 and 3.
"""

from __future__ import absolute_import

import struct

from fbrec import files, layout

PREAMBLE = struct.Struct("<8sI4x")
HEADER = struct.Struct("<HH")  # body length, kind
CRC_BYTES = 4


def pack_preamble(magic):
    return PREAMBLE.pack(magic, 0)


def pack(kind, body):
    record = HEADER.pack(len(body), kind) + body
    return record + layout.crc_bytes(record)


# What a walk over a file reads at a time: a file of millions of records is never held whole.
READ_BYTES = 1 << 20


class Walk(object):
    """Iterates over the records of a file's bytes as (offset, kind, body); once done, end is
    the offset where the readable part ends, torn says a record was cut short there (a torn
    tail: appends are single writes, so only a crash leaves one) and damage why the walk
    stopped early (a record whose check fails, a preamble not the one expected), or None.

    data is the bytes, or an open binary file read from where it stands, read_bytes at a time,
    to `size` bytes (what it held when opened: a writer appends on); read_bytes defaults to
    READ_BYTES."""

    def __init__(self, data, magic, known_features, name, size=None, read_bytes=None):
        self.data, self.magic, self.known, self.name = data, magic, known_features, name
        self.torn, self.damage, self.end = False, None, PREAMBLE.size
        if isinstance(data, bytes):
            self.size, self._read_bytes = len(data), len(data)
        else:
            # A record longer than a read takes reads until it is held whole.
            self.size, self._read_bytes = size, read_bytes or READ_BYTES

    def __iter__(self):
        size, data, base = self.size, b"", 0  # data: the bytes held, from offset base
        if isinstance(self.data, bytes):
            data = self.data
        else:
            data = self._more(data, size, 0, PREAMBLE.size)
            size = self.size
        if size < PREAMBLE.size:
            self.damage = "%d bytes, shorter than its preamble" % size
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
        while offset + HEADER.size <= size:
            at = offset - base
            if at + HEADER.size > len(data):
                data, base = self._more(data[at:], size, offset), offset
                view, at, size = memoryview(data), 0, self.size
                continue
            length, kind = HEADER.unpack_from(data, at)
            stop = offset + HEADER.size + length + CRC_BYTES
            if stop > size:
                break
            if stop - base > len(data):
                data, base = self._more(data[at:], size, offset), offset
                view, size = memoryview(data), self.size
                continue
            checked = view[at:stop - base - CRC_BYTES].tobytes()
            if layout.crc_bytes(checked) != view[stop - base - CRC_BYTES:stop - base].tobytes():
                self.damage = "damaged record at byte %d; the %d bytes from there passed over" % (
                    offset, size - offset)
                self.end = offset
                return
            yield offset, kind, checked[HEADER.size:]
            offset = stop
            self.end = offset
        self.end = offset
        self.torn = offset < size

    def _more(self, held, size, offset, least=0):
        """held (the bytes from offset on) and the next read of the file after them; a file
        that gives fewer than its size (cut while read) ends where its bytes do."""
        want = min(max(self._read_bytes, least), size - offset - len(held))
        part = files.read_up_to(self.data.read, want) if want > 0 else b""
        if len(part) < want:
            self.size = offset + len(held) + len(part)
        return held + part if held else part

