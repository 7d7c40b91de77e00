"""Which data files a recording's directory holds, kept as bits: a recording of millions of
files is listed in a few megabytes (a set of the numbers would take some 60 bytes a file).

    present = Present.of(directory)    # FbrecError naming the directory if it cannot be listed
    number in present, len(present), present.lowest(at_least=0)
    present.count(start, stop)         # of the numbers in [start, stop)
    present.run_end(start, stop, gap)  # 1 + the last number in [start, stop) reached from
                                       # start without passing more than `gap` missing ones
    probed_run_end(exists, start, stop, gap)  # the same, asking exists(number) of a few

A reader opening a recording probes (probed_run_end) rather than lists: a directory of millions
of names takes seconds to list, and the files it needs are a short stretch of them.
"""

from __future__ import absolute_import, division

from fbrec import files, layout
from fbrec.errors import FbrecError, os_message

# Numbers a page of bits covers: a dense recording costs 1/8 byte a file and a page's overhead
# per PAGE_NUMBERS, a scattered one a page per file.
PAGE_NUMBERS = 1024
_PAGE_BYTES = PAGE_NUMBERS // 8
_FULL = b"\xff" * _PAGE_BYTES
_ONES = bytearray(bin(i).count("1") for i in range(256))


class Present(object):

    def __init__(self, numbers=()):
        self._pages = {}
        self._count = 0
        for number in numbers:
            self.add(number)

    @classmethod
    def of(cls, directory):
        present = cls()
        try:
            for name in files.names(directory):
                number = layout.data_number(name)
                if number is not None:
                    present.add(number)
        except OSError as e:
            raise FbrecError(os_message(directory, e))
        return present

    def add(self, number):
        page = self._pages.get(number // PAGE_NUMBERS)
        if page is None:
            page = self._pages[number // PAGE_NUMBERS] = bytearray(_PAGE_BYTES)
        bit, mask = (number % PAGE_NUMBERS) // 8, 1 << (number % 8)
        if not page[bit] & mask:
            page[bit] |= mask
            self._count += 1

    def __contains__(self, number):
        page = self._pages.get(number // PAGE_NUMBERS)
        return page is not None and bool(page[(number % PAGE_NUMBERS) // 8] & (1 << (number % 8)))

    def __len__(self):
        return self._count

    def __bool__(self):
        return self._count > 0

    __nonzero__ = __bool__

    def _numbers_of(self, key, start, stop):
        """The numbers of page `key` in [start, stop), in order."""
        page, base = self._pages[key], key * PAGE_NUMBERS
        low, high = max(start - base, 0), min(stop - base, PAGE_NUMBERS)
        if page == _FULL:
            return range(base + low, base + high)
        return [base + i for i in range(low, high) if page[i // 8] & (1 << (i % 8))]

    def _keys(self, start, stop):
        return sorted(k for k in self._pages if start // PAGE_NUMBERS <= k <= (stop - 1) // PAGE_NUMBERS)

    def lowest(self, at_least=0):
        """The lowest number present from `at_least` on, else None."""
        for key in sorted(k for k in self._pages if k >= at_least // PAGE_NUMBERS):
            found = self._numbers_of(key, at_least, (key + 1) * PAGE_NUMBERS)
            if len(found):
                return found[0]
        return None

    def count(self, start, stop):
        total = 0
        for key in self._keys(start, stop):
            base = key * PAGE_NUMBERS
            if start <= base and base + PAGE_NUMBERS <= stop:
                total += sum(self._pages[key].translate(_ONES))
            else:
                total += len(self._numbers_of(key, start, stop))
        return total

    def run_end(self, start, stop, gap):
        """1 + the last number in [start, stop) present and reached from `start` without a run
        of more than `gap` missing numbers (start itself when none is)."""
        end = start
        for key in self._keys(start, stop):
            if key * PAGE_NUMBERS - end > gap:
                break
            for number in self._numbers_of(key, start, stop):
                if number - end > gap:
                    return end
                end = number + 1
        return end


def probed_run_end(exists, start, stop, gap):
    """Present.run_end over the numbers for which exists(number) is true, asking it of one
    number in gap + 1 where they are dense: the farthest number a run may reach is probed
    first, and only where it is missing are the numbers before it asked, last first, for the
    last present one. At most gap + 1 asks for each number reached, so the work stays bounded
    by the numbers present, however far `stop` lies."""
    end = start
    while end < stop:
        probe = min(end + gap, stop - 1)
        if not exists(probe):
            probe -= 1
            while probe >= end and not exists(probe):
                probe -= 1
            if probe < end:
                break
        # Every number present in [end, probe] lies within gap of the one reached before it.
        end = probe + 1
    return end
