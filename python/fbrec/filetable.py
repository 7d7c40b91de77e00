"""The keyframe index's table of the data files it read: 32 bytes a file (number, size, mtime
in microseconds, the update-start facts its decode showed; signed 64-bit each).

An index over millions of files is neither parsed nor held whole: the stored table is read from
its file by offset, a block at a time, as it is gone through, and only the records appended
since it was read are held, in pages (no one large buffer to grow and copy).

    table = FileTable.stored(path, cap)  # or FileTable() for a new index; UnreadableFile
    table.append((number, size, mtime_us, facts)); table[i]; len(table); del table[k:]
    table.parts()                        # the bytes to store, a block at a time
"""

from __future__ import absolute_import, division

import io
import os
import struct

from fbrec import files

RECORD = struct.Struct("<qqqq")
# Records read from the stored table at a time, and held per page of what is appended.
BLOCK_RECORDS = 8192
_BLOCK_BYTES = BLOCK_RECORDS * RECORD.size


class FileTable(object):

    def __init__(self):
        self._file = None
        self._stored = 0  # records of the stored table that are taken
        self._pages = []  # bytearrays of the records appended, BLOCK_RECORDS each but the last
        self._block = (None, b"")  # (index, bytes) of the stored block read last

    @classmethod
    def stored(cls, path, cap):
        """The table stored at path (a regular file within cap bytes), read as asked: its
        size, of which only whole records are taken, is the one at the open."""
        table = cls()
        fd = files.open_regular(path, cap)
        table._file = io.open(fd, "rb", buffering=0)
        table.stored_bytes = os.fstat(fd).st_size
        table._stored = table.stored_bytes // RECORD.size
        return table

    def close(self):
        if self._file is not None:
            self._file.close()
            self._file = None

    def __len__(self):
        return self._stored + sum(len(p) for p in self._pages) // RECORD.size

    def __bool__(self):
        return len(self) > 0

    __nonzero__ = __bool__

    def _read_block(self, index):
        if self._block[0] != index:
            self._file.seek(index * _BLOCK_BYTES)
            data = self._file.read(min(_BLOCK_BYTES, (self._stored - index * BLOCK_RECORDS) *
                                       RECORD.size))
            self._block = (index, data)
        return self._block[1]

    def __getitem__(self, index):
        if index < 0:
            index += len(self)
        if not 0 <= index < len(self):
            raise IndexError(index)
        if index < self._stored:
            block = self._read_block(index // BLOCK_RECORDS)
            at = (index % BLOCK_RECORDS) * RECORD.size
            if at + RECORD.size > len(block):
                raise IndexError("%d: the stored table was cut short" % index)
            return RECORD.unpack_from(block, at)
        index -= self._stored
        return RECORD.unpack_from(self._pages[index // BLOCK_RECORDS],
                                  (index % BLOCK_RECORDS) * RECORD.size)

    def parts(self):
        """The table's bytes, a block at a time."""
        for index in range((self._stored + BLOCK_RECORDS - 1) // BLOCK_RECORDS):
            block = self._read_block(index)
            yield block[:max(0, self._stored * RECORD.size - index * _BLOCK_BYTES)]
        for page in self._pages:
            yield bytes(page)

    def __iter__(self):
        for part in self.parts():
            for offset in range(0, len(part) - len(part) % RECORD.size, RECORD.size):
                yield RECORD.unpack_from(part, offset)

    def __eq__(self, other):
        return isinstance(other, FileTable) and \
            b"".join(self.parts()) == b"".join(other.parts())

    def __ne__(self, other):
        return not self == other

    def append(self, record):
        if not self._pages or len(self._pages[-1]) >= _BLOCK_BYTES:
            self._pages.append(bytearray())
        self._pages[-1].extend(RECORD.pack(*record))

    def __delitem__(self, cut):
        # Only the tail is ever dropped: `del table[keep:]`.
        if not isinstance(cut, slice) or cut.stop is not None or cut.step is not None:
            raise TypeError("only del table[start:]")
        keep = max(0, min(cut.start or 0, len(self)))
        if keep <= self._stored:
            self._stored, self._pages = keep, []
            return
        keep -= self._stored
        del self._pages[(keep + BLOCK_RECORDS - 1) // BLOCK_RECORDS:]
        if keep % BLOCK_RECORDS:
            del self._pages[-1][(keep % BLOCK_RECORDS) * RECORD.size:]
