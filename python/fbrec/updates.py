"""Whole screen updates of a recording, and when each had fully arrived.

A sender marks the first tile record of every update with the first-tile bit (the decoder's
hasfirst). An update is the run of records from one marked record to the next; it has fully
arrived with the file that holds its last record. A picture of time T shows the screen as the
last update fully arrived by T left it, never one drawn in part.

A point is where the replay stops for such a picture: (number, None) after file `number`
played whole, or (number, upto) after its first `upto` stream bytes, just before the marked
record that starts the next update. Records before the first marked one (a window that
--keep cut, or a stream that marks nothing at all) are taken file by file as they arrived.

The files are scanned for marked records only where needed: the writer's times file says
which files hold one, so the rest are passed over unread. Its word is checked wherever a file
is decoded anyway (recording.replay, which the keyframe index, an export and `info` play every
file through): a file whose data says otherwise is taken as its data says from then on, and
a picture found on the flags' word is looked for again (fbrec.timeline). A file that nothing
decodes is taken at its flags' word: a flag that hides an update start there goes unseen.

Standard library only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import collections

from fbrec import layout
from fbrec.geometry import tile_grid
from fbrec.stream import (BLOCK_BYTES, COORD_MASK, FIRST_BIT, FLAT_BIT, FLAT_BYTES, PADDING_WORD,
                          RAW_BYTES, ROW_SHIFT, UNIT_HEAD_BYTES, UNIT_WORDS, in_grid, is_raw_word)


def scan(recorded, tiles_w, tiles_h, carried_word=None, limit=None):
    """Where updates start in one recorded chunk, walking its units as the decoder does.

    carried_word: the tile header word of the record pending before the chunk (its header
    states one), or None when it is unknown or a stand-in. Returns (starts, tail_word, drawn):
    starts lists (offset, drawn_before) for each marked record inside the grid, offset in
    stream bytes (0 for a pending record that this chunk completes), drawn_before whether a
    record inside the grid was decoded before it in this chunk; tail_word is the header word
    of a raw record that the chunk's end cuts, or None; drawn whether the chunk decoded any
    record inside the grid (a completed record of unknown header counts). limit: units from
    that stream offset on are not looked at (the writer decoded no update start that ends
    past it), and tail_word and drawn stop there too.
    """
    needed, size = layout.unpack_chunk_header(recorded)[:2]
    start = layout.CHUNK_HEADER_BYTES
    end = len(recorded)
    starts, drawn, pos = [], False, start
    if needed:
        pos = start + min(needed - size, end - start)
        if size + pos - start < needed:
            return starts, carried_word, False
        if carried_word is None:
            drawn = True
        elif in_grid(carried_word, tiles_w, tiles_h):
            if carried_word & FIRST_BIT:
                starts.append((0, False))
            drawn = True
    # The hot loop of every export: a unit's grid test is made only where its answer counts
    # (a marked record, or while nothing has been drawn yet). The stream's constants are bound
    # to locals and the grid test written out: a call or a global per unit costs the export.
    unpack = UNIT_WORDS.unpack_from
    first_bit, flat_bit, padding, mask, shift = FIRST_BIT, FLAT_BIT, PADDING_WORD, COORD_MASK, ROW_SHIFT
    head_bytes, flat_bytes, raw_bytes = UNIT_HEAD_BYTES, FLAT_BYTES, RAW_BYTES
    stop = end if limit is None else start + limit
    while end - pos >= head_bytes and pos < stop:
        colour, word = unpack(recorded, pos)
        if word & flat_bit:
            if word == padding and colour == padding:
                pos += min(BLOCK_BYTES - (pos - start) % BLOCK_BYTES, end - pos)
                continue
            step = flat_bytes
        elif end - pos < raw_bytes:
            return starts, word, drawn
        else:
            step = raw_bytes
        if (word & first_bit or not drawn) and \
                (word & mask) < tiles_w and ((word >> shift) & mask) < tiles_h:
            if word & first_bit:
                starts.append((pos - start, drawn))
            drawn = True
        pos += step
    return starts, None, drawn


def pending_word(recorded, size):
    """Header word of the raw record whose first `size` bytes end a recorded chunk, or None."""
    at = len(recorded) - size
    if size < UNIT_HEAD_BYTES or at < layout.CHUNK_HEADER_BYTES:
        return None
    word = UNIT_WORDS.unpack_from(recorded, at)[1]
    return word if is_raw_word(word) else None


# Scans of files kept: a seek looks at a file and the few before it, a replay goes forward.
KEPT_SCANS = 4096


class Updates(object):
    """The update points of one reading of a recording (a fresh Reader wants a fresh map).

    finished: the writer has let go, so the last update has fully arrived with the last file.
    """

    def __init__(self, reader, finished=True):
        self.reader = reader
        self.finished = finished
        # The scans of the files read last: a long recording's are never all kept.
        self._scans = collections.OrderedDict()
        self._tiles = None
        # Files that can hold a marked record: those the writer saw one in (asked of the
        # reader as needed: a long recording has millions), else all.
        self._flagged = reader.stated_flags is not None
        self._first_marked = False  # not looked for yet
        self._corrected = set()  # of reader.corrected, the files taken in
        # events_of by file: each step of a viewer asks for the same few files' again; the
        # last KEPT_SCANS of them, as a replay of a long recording asks for millions.
        self._events = collections.OrderedDict()
        self.correct()

    def correct(self):
        """Takes in the files whose decode contradicted their flags since the last call."""
        corrected = self.reader.corrected
        if len(corrected) == len(self._corrected):
            return
        for number in [n for n in corrected if n not in self._corrected]:
            self._scans.pop(number, None)
            self._corrected.add(number)
        self._first_marked = False
        self._events.clear()  # any file's events may follow from the first marked one

    def _candidates(self, start=None, stop=None):
        """The files from `start` to `stop` that can hold a marked record, in order."""
        reader = self.reader
        if self._flagged:
            return reader.flagged(start, stop)
        start = reader.first if start is None else max(start, reader.first)
        return range(start, reader.first + reader.count if stop is None else
                     min(stop, reader.first + reader.count))

    def _grid(self):
        if self._tiles is None:
            self._tiles = tile_grid(*self.reader.frame_size())
        return self._tiles

    def starts_of(self, number):
        """The update starts (marked records) of file `number`, or None when it cannot be
        read: [(offset, whether the file drew anything before it)]."""
        self.correct()
        return self._scanned(number)[0]

    def _scan(self, number):
        return self._scanned(number)[0]

    def _scanned(self, number):
        """(starts, bytes of a record pending before file `number`, 0 when none)."""
        if number in self._scans:
            return self._scans[number]
        flags = self.reader.flags_of(number)
        if flags is not None and not flags & layout.FLAG_UPDATE_START:
            return [], 0
        found = (None, 0)
        chunk = self.reader.chunk(number)
        if chunk.problem is None:
            needed, size = chunk.header[:2]
            carried = self._before(number - 1, size)[0] if needed else None
            # Update starts all in the first EARLY_BYTES, by the writer's word.
            limit = layout.EARLY_BYTES if flags is not None and \
                not flags & layout.FLAG_LATER_START else None
            found = (scan(chunk.data, *(self._grid() + (carried, limit)))[0],
                     size if needed else 0)
        self._scans[number] = found
        if len(self._scans) > KEPT_SCANS:
            self._scans.popitem(last=False)
        return found

    def _before(self, number, size):
        """(header word of the record file `number` leaves pending, `size` bytes of it, and
        whether the file drew anything before it); (None, True) when it cannot be told."""
        if number < self.reader.first or not size:
            return None, True
        chunk = self.reader.chunk(number)
        word = pending_word(chunk.data, size) if chunk.problem is None else None
        if word is None:
            return None, True
        return word, scan(chunk.data, *(self._grid() + (None,)))[2]

    def first_marked(self):
        """The first file that starts an update, or None when no file does."""
        self.correct()
        if self._first_marked is False:
            self._first_marked = None
            for number in self._candidates():
                if self._scan(number):
                    self._first_marked = number
                    break
        return self._first_marked

    def events_of(self, number):
        """[(seconds, point)] of the updates that file `number` completes, in order (a list
        kept for the next call: not to be changed)."""
        self.correct()
        events = self._events.get(number)
        if events is None:
            events = self._events[number] = self._find_events(number)
            if len(self._events) > KEPT_SCANS:
                self._events.popitem(last=False)
        return events

    def _find_events(self, number):
        reader = self.reader
        starts = self._scan(number)
        seconds = reader.time_of(number)
        last = number == reader.first + reader.count - 1
        if starts is None:
            # Unreadable: it completes nothing, but the end is still played to (and it named).
            return [(seconds, (number, None))] if last and self.finished else []
        first_marked = self.first_marked()
        leading = first_marked is None or number < first_marked
        events = []
        if leading or (last and self.finished and not starts):
            events.append((seconds, (number, None)))
            return events
        for i, (offset, drawn_before) in enumerate(starts):
            if i == 0 and not drawn_before:
                # Nothing of this file's came before the mark: the update ended with the file
                # before (or, when that file holds only the mark's cut front, the one before
                # it), and that is the point, unless the leading part already took it.
                ended = number - 1
                if offset == 0 and ended >= reader.first and not self._before(
                        ended, self._scanned(number)[1])[1]:
                    ended -= 1
                if ended >= reader.first and number != first_marked:
                    events.append((reader.time_of(ended), (ended, None)))
                continue
            events.append((seconds, (number, offset)))
        if last and self.finished:
            events.append((seconds, (number, None)))
        return events

    def point_at(self, seconds):
        """The point of the last update fully arrived by `seconds`, or None before any."""
        self.correct()
        reader = self.reader
        number = reader.number_at(seconds)
        if number is None:
            return None
        # A file's events lie at its own time or at one of the two files before it.
        following = [e for n in (number + 1, number + 2) if n < reader.first + reader.count
                     for e in self.events_of(n) if e[0] <= seconds + 1e-9]
        if following:
            return following[-1][1]
        first_marked = self.first_marked()
        while number >= reader.first:
            if first_marked is None or number < first_marked:
                return (number, None)
            events = self.events_of(number)
            if events:
                return events[-1][1]
            number = self._candidate_before(number)
        return None

    def _candidate_before(self, number):
        """The file before `number` that can complete an update: files that hold no marked
        record complete none, save in the leading part and at the end."""
        if not self._flagged:
            return number - 1
        for before in self.reader.flagged(stop=number, backwards=True):
            return before
        return self.reader.first - 1

    def events(self, start_number=None):
        """(seconds, point) of every update completed from file start_number on, in order."""
        reader = self.reader
        start = reader.first if start_number is None else max(start_number, reader.first)
        for number in range(start, reader.first + reader.count):
            for event in self.events_of(number):
                yield event

    def estimate(self, start, end):
        """About how many updates complete from `start` to `end` seconds: the files that can."""
        self.correct()
        reader = self.reader
        first, last = reader.number_at(start), reader.number_at(end)
        if first is None:
            return 0
        if not self._flagged:
            return last - first + 1
        return sum(1 for _ in self.reader.flagged(first, last + 3))

    def count(self):
        """Marked records (update starts) in the files present."""
        self.correct()
        return sum(len(self._scan(n) or ()) for n in self._candidates())
