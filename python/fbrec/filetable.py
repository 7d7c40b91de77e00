"""The keyframe index's table of the data files it read, kept as the bytes it is stored as.

32 bytes a file (number, size, mtime in microseconds, the update-start facts its decode showed;
signed 64-bit each), so that an index over millions of files is neither parsed into millions of
tuples when opened nor held as them while built.

    table = FileTable(stored_bytes)     # or FileTable() for a new index
    table.append((number, size, mtime_us, facts)); table[i]; len(table); del table[k:]
    table.raw                           # the bytes to store
"""

from __future__ import absolute_import, division

import struct

RECORD = struct.Struct("<qqqq")


class FileTable(object):

    def __init__(self, raw=b""):
        # Copied only when first changed: an unchanged index is opened and read as it lies.
        self._data = raw[:len(raw) - len(raw) % RECORD.size]

    def __len__(self):
        return len(self._data) // RECORD.size

    def __bool__(self):
        return bool(self._data)

    __nonzero__ = __bool__

    def __getitem__(self, index):
        if index < 0:
            index += len(self)
        if not 0 <= index < len(self):
            raise IndexError(index)
        return RECORD.unpack_from(self._data, index * RECORD.size)

    def __iter__(self):
        for offset in range(0, len(self._data), RECORD.size):
            yield RECORD.unpack_from(self._data, offset)

    def __eq__(self, other):
        return isinstance(other, FileTable) and bytes(self._data) == bytes(other._data)

    def __ne__(self, other):
        return not self == other

    def _writable(self):
        if not isinstance(self._data, bytearray):
            self._data = bytearray(self._data)
        return self._data

    def append(self, record):
        self._writable().extend(RECORD.pack(*record))

    def __delitem__(self, cut):
        # Only the tail is ever dropped: `del table[keep:]`.
        if not isinstance(cut, slice) or cut.stop is not None or cut.step is not None:
            raise TypeError("only del table[start:]")
        start = max(0, min(cut.start or 0, len(self)))
        del self._writable()[start * RECORD.size:]

    @property
    def raw(self):
        """The stored bytes (not a copy: a table of millions of files is large)."""
        return self._data
