"""A times file read by offset, a block of records at a time, never whole.

    table = open_table(directory)   # None (no file), or a TimesTable (problem set if unusable)
    table.lookup(number)            # (micros, flags) of a file's record, or None
    table.end_us                    # the latest end mark, or None
    table.file_records()            # (number, flags, micros) of every file's record, in order

A recording that runs for weeks has tens of millions of records, so a reader keeps only a few
decoded blocks and, per block of the file, the number of its first file record (a few bytes
per BLOCK_RECORDS records). Records are in number order (an end mark's number is the count of
files written before it), so a file's record is found by binary search over the blocks.

A file of at most CHECKED_RECORDS records is checked whole when opened, as it always was: it
ends at the first record whose CRC fails, and Reader looks at every file's time. A longer one is
checked where it is read: its readable part ends after the last record whose CRC holds, and a
record inside it whose CRC fails is passed over as one of an unknown kind.
"""

from __future__ import absolute_import, division

import bisect
import collections
import io
import os

from fbrec import files, layout

_RECORD_BYTES = layout.TIME_RECORD_BYTES

# Records decoded at a time: 80 KiB of the file.
BLOCK_RECORDS = 4096
# Decoded blocks kept of a long file: a replay reads forward, a seek jumps and comes back. A
# file checked whole keeps every block (at most CHECKED_RECORDS records): a reader walks it
# with several cursors at once (the replay's lookups, the digests, the end marks), which an
# LRU of 8 made decode each block again and again.
KEPT_BLOCKS = 8
# Up to this many records the whole file is checked when it is opened (some 65 ms); past it
# the checks follow the reads, so that opening costs the same however long the recording is.
CHECKED_RECORDS = 1 << 16
# A torn tail is a power cut's partial record or a few written as zeros: so many records at the
# end whose CRC fails are taken as torn, no more (a longer run is a damaged file, passed over).
TORN_RECORDS = BLOCK_RECORDS

class _Block(object):
    """The usable records of one block: file numbers (in file order), their flags and micros,
    and the latest end mark."""

    __slots__ = ("numbers", "flags", "micros", "end_us")

    def __init__(self, records):
        self.numbers, self.flags, self.micros, self.end_us = [], [], [], None
        for record in records:
            if not layout.usable_time_record(record):
                continue
            number, flags, _, micros = record
            if flags & layout.FLAG_END:
                self.end_us = micros if self.end_us is None else max(self.end_us, micros)
            else:
                self.numbers.append(number)
                self.flags.append(flags)
                self.micros.append(micros)


class TimesTable(object):
    """An open times file: start_us, records (the readable ones' count), torn_bytes at the
    tail, problem (None, or why none is usable)."""

    def __init__(self, path, problem=None):
        self.path, self.problem = path, problem
        self.start_us, self.records, self.torn_bytes, self.checked = None, 0, 0, False
        self._file = None
        self._blocks = collections.OrderedDict()
        self._firsts = {}  # block -> number of its first file record (None: it has none)

    def _open(self):
        try:
            fd = files.open_regular(self.path, layout.TIMES_MAX_BYTES)
        except files.UnreadableFile as e:
            if e.missing:
                return False
            self.problem = str(e)
            return True
        # Closed with the table; the size at the open is what is read (a writer appends on).
        self._file = io.open(fd, "rb", buffering=0)
        size = os.fstat(fd).st_size
        preamble = self._read(0, layout.TIMES_PREAMBLE_BYTES)
        self.problem = layout.times_preamble_problem(preamble, self.path)
        if self.problem is not None:
            return True
        self.start_us = layout.unpack_times_preamble(preamble)[1]
        whole = (size - layout.TIMES_PREAMBLE_BYTES) // _RECORD_BYTES
        self.checked = whole <= CHECKED_RECORDS
        if self.checked:
            records = self._decode(0, whole)
            self.records = records.index(None) if None in records else whole
            for index in range(self._block_count):  # decoded already: kept as blocks
                first = index * BLOCK_RECORDS
                self._keep(index, _Block(records[first:min(first + BLOCK_RECORDS,
                                                           self.records)]))
        else:
            self.records = whole
            tail = self._decode(max(0, whole - TORN_RECORDS), min(whole, TORN_RECORDS))
            while tail and tail[-1] is None:
                tail.pop()
            if tail:
                self.records -= min(whole, TORN_RECORDS) - len(tail)
        self.torn_bytes = size - layout.TIMES_PREAMBLE_BYTES - self.records * _RECORD_BYTES
        return True

    def _read(self, offset, count):
        self._file.seek(offset)
        return files.read_up_to(self._file.read, count)

    def _decode(self, first, count):
        data = self._read(layout.TIMES_PREAMBLE_BYTES + first * _RECORD_BYTES,
                          count * _RECORD_BYTES)
        return layout.decode_time_records(data, 0, len(data) // _RECORD_BYTES)

    def close(self):
        if self._file is not None:
            self._file.close()
            self._file = None

    @property
    def _block_count(self):
        return (self.records + BLOCK_RECORDS - 1) // BLOCK_RECORDS

    def _keep(self, index, block):
        self._blocks[index] = block
        self._firsts[index] = block.numbers[0] if block.numbers else None
        if len(self._blocks) > KEPT_BLOCKS and not self.checked:
            self._blocks.popitem(last=False)
        return block

    def _block(self, index):
        block = self._blocks.get(index)
        if block is None:
            first = index * BLOCK_RECORDS
            block = self._keep(index, _Block(
                self._decode(first, min(BLOCK_RECORDS, self.records - first))))
        else:
            self._blocks.pop(index)
            self._blocks[index] = block
        return block

    def _first_of(self, index):
        """The number of block `index`'s first file record; a block with none takes the
        next one's (binary search needs a key for every block)."""
        while index < self._block_count:
            if index not in self._firsts:
                self._block(index)
            if self._firsts[index] is not None:
                return self._firsts[index]
            index += 1
        return None

    def _block_of(self, number):
        """The block that holds the record of file `number`, if any does."""
        low, high = 0, self._block_count
        while low < high:
            middle = (low + high) // 2
            first = self._first_of(middle)
            if first is None or first > number:
                high = middle
            else:
                low = middle + 1
        return low - 1

    def lookup(self, number):
        """(micros, flags) of the record of file `number`, or None where there is none."""
        # A replay asks file after file: most answers lie in the block read last.
        last = self._blocks[next(reversed(self._blocks))] if self._blocks else None
        if last is not None and last.numbers and last.numbers[0] <= number <= last.numbers[-1]:
            return _find(last, number)
        index = self._block_of(number)
        # A file's record can be the first of the block after a run of blocks without one.
        while index >= 0:
            block = self._block(index)
            if block.numbers:
                break
            index -= 1
        if index < 0:
            return None
        return _find(self._block(index), number)

    @property
    def end_us(self):
        """The latest end mark: of the whole file when it was checked whole, else of its last
        block (end marks only grow, as the writer's clock does)."""
        blocks = range(self._block_count) if self.checked else range(self._block_count)[-1:]
        ends = [e for e in (self._block(i).end_us for i in blocks) if e is not None]
        return max(ends) if ends else None

    def file_records(self, start=0):
        """(number, flags, micros) of the file records from file `start` on, in file order."""
        index = max(self._block_of(start), 0)
        while index < self._block_count:
            block = self._block(index)
            for i in range(bisect.bisect_left(block.numbers, start), len(block.numbers)):
                yield block.numbers[i], block.flags[i], block.micros[i]
            index += 1


    def file_records_back(self, stop):
        """(number, flags, micros) of the file records before file `stop`, last first."""
        index = min(self._block_of(stop), self._block_count - 1)
        while index >= 0:
            block = self._block(index)
            for i in range(bisect.bisect_left(block.numbers, stop) - 1, -1, -1):
                yield block.numbers[i], block.flags[i], block.micros[i]
            index -= 1


def _find(block, number):
    i = bisect.bisect_right(block.numbers, number) - 1
    if i >= 0 and block.numbers[i] == number:
        return block.micros[i], block.flags[i]
    return None


def open_table(directory):
    """The recording's times file as a TimesTable, or None when there is none."""
    table = TimesTable(layout.times_path(directory))
    return table if table._open() else None
