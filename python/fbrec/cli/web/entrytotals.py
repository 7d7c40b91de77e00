"""What the web list's entry of a recording adds up over all of its files (the stream bytes and
the activity), kept from one look to the next so that a recording that grew costs its new files:
a long recording has millions, and one being made changes between any two requests.

    before = EntryTotals.times_before(directory)       # then open the Reader
    totals = EntryTotals.resumed(kept, reader, idle)   # kept ones that still hold, or new ones
    stream_bytes, activity = totals.add_up(reader, account, before)

Kept totals are taken on only where the files they were made of are, as far as can be seen
cheaply, still the recording's first files: the same first file (a --keep removal moves it),
its data file and the last one counted unchanged (inode, size, mtime), and for the activity the
recorded clock on the same times file grown only by appending (a rewrite renames a new one into
place), the same base time, the last file counted at the same time and no time held back by the
old duration. Else they are made afresh. What is not looked at: the middle of a file changed in
place with its size and mtime put back (`fbrec verify` is what finds that).
"""

from __future__ import absolute_import, division

import os
import stat

from fbrec import datafile, files, layout
from fbrec.account import ActivityTally
from fbrec.errors import FbrecError


def _identity(path):
    """What changes when the file at path (a link itself) is replaced or written: inode, size
    and mtime; None when there is nothing to look at."""
    try:
        st = os.lstat(path)
    except OSError:
        return None
    return st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns


class EntryTotals(object):
    """The stream bytes and the activity of a recording's first files (each its own count of
    them), and what identifies those files."""

    def __init__(self, idle):
        self.idle = idle
        self.first = None
        self.streamed = 0        # files whose stream bytes are in stream_bytes
        self.stream_bytes = 0
        self.files_seen = None   # (first file's identity, last counted file's identity)
        self.tally = ActivityTally(idle)
        self.times_seen = None   # (times file's identity, size, base time, last file's time)

    @classmethod
    def resumed(cls, kept, reader, idle):
        """kept, where it still holds for the recording that `reader` has just opened (the
        times file looked at, by `times_before`, before it was opened), else new totals."""
        if kept is None or kept.idle != idle or kept.first != reader.first:
            return cls(idle)
        return kept

    @staticmethod
    def times_before(directory):
        """What the totals need of the times file, looked at before a Reader opens it, so that
        one renamed into place in between is never taken for the one read."""
        found = _identity(layout.times_path(directory))
        return None if found is None else (found[:2], found[2])

    def add_up(self, reader, account, times_before):
        """(stream bytes, activity) of every file present, taking on from what is kept where
        it still holds. FbrecError for a data file that is a link or not a regular file."""
        self.first = reader.first
        if not (self.streamed <= reader.count and self.files_seen == self._files_seen(reader)):
            self.streamed, self.stream_bytes = 0, 0
        added, whole = stream_bytes(reader, reader.first + self.streamed)
        total = self.stream_bytes + added
        # A file missing among them may come back: totals with a gap are never taken on.
        self.streamed, self.stream_bytes = (reader.count, total) if whole else (0, 0)
        self.files_seen = self._files_seen(reader)
        if not self._tally_holds(reader, account, times_before):
            self.tally = ActivityTally(self.idle)
        activity = account.activity(self.tally)
        self.times_seen = None
        if reader.clock == "recorded" and times_before is not None and reader.count:
            # On the even clock every file's time moves as files are added: never taken on.
            self.times_seen = (times_before[0], times_before[1], reader.base_us,
                               reader.last_seconds)
        return total, activity

    def _files_seen(self, reader):
        if not self.streamed:
            return None
        directory = reader.directory
        return (_identity(layout.data_path(directory, reader.first)),
                _identity(layout.data_path(directory, reader.first + self.streamed - 1)))

    def _tally_holds(self, reader, account, times_before):
        seen = self.times_seen
        if seen is None or times_before is None or reader.clock != "recorded":
            return False
        identity, size, base_us, last_seconds = seen
        counted = self.tally.files
        return (times_before[0] == identity and times_before[1] >= size and
                reader.base_us == base_us and 0 < counted <= reader.count and
                reader.time_of(reader.first + counted - 1) == last_seconds and
                self.tally.extends(account.duration))


def stream_bytes(reader, start):
    """(stream bytes, whether none was missing) of the data files from `start` on (0 for one
    missing), summed as they are looked at (a long recording has millions); FbrecError for one
    that is a link or not a regular file, which the recording is refused for."""
    total, whole = 0, True
    for number in range(start, reader.first + reader.count):
        path = layout.data_path(reader.directory, number)
        try:
            # A compressed file's header states its length: its stream, not its bytes on disk.
            logical = datafile.logical_size(path)
        except files.UnreadableFile as e:
            if e.missing:
                whole = False
                continue
            # Looked at only here, so that a sound file costs no more calls than it needs.
            try:
                st = os.lstat(path)
            except OSError:
                whole = False  # gone since: as if missing
                continue
            if not stat.S_ISREG(st.st_mode):
                raise FbrecError("%s: %s, not a regular file" % (layout.data_name(number),
                                                                 files.kind_of(st.st_mode)))
            logical = 0
        total += max(0, logical - layout.CHUNK_HEADER_BYTES)
    return total, whole
