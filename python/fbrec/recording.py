"""Writing and reading recordings (layout in fbrec.layout), on Python 2.7 and 3.

    writer = Writer(directory, width, height, keep_seconds=None, compress=True)
    writer.append(chunk)        # one chunk as handed to videoSink, whole 512-byte blocks
    writer.close()              # final head file, everything fsynced, lock released

    reader = Reader(directory)  # FbrecError naming the directory or head file if unusable
    for chunk in reader.chunks(start=None):
        chunk.number, chunk.problem   # problem is None, or why the file was passed over
    player = Player(width, height)    # plays sound chunks into the module's frame store
    player.play(chunk)                # returns a chain problem or None
    replay(reader)              # the same as one loop: yields (player, chunk, problem)

The writer and the player own the module's frame store and decoder state while they work:
don't interleave them with other decoding in the same process. A second thread that tries
is refused with FbrecError while they live (fbrec.framestore).
"""

from __future__ import absolute_import, division, print_function

import array
import bisect
import errno
import collections
import os
import stat
import time

import fbext

from fbrec import datafile, digests, files, framestore, layout, timestable
from fbrec.canvas import readout_expand
from fbrec.errors import Damage, FbrecError, os_message
from fbrec.present import Present, probed_run_end
from fbrec.geometry import frame_size_problem, shown_size, tile_grid, tile_side
from fbrec.stream import RAW_BYTES, raw_header

# Chunk times are measured on a clock that NTP cannot step; 2.7 has only the wall clock.
MONOTONIC = getattr(time, "monotonic", time.time)
# How often, at most, the head file is rewritten while recording. A writer killed in between
# leaves whole files past the head's count, which the reader takes up (it probes on), so this
# only bounds how stale a head file can be.
HEAD_SECONDS = 0.2
# How often, at most, the data files written since are fsynced; every file is renamed into
# place whole anyway, so only a power cut can cost this much. The head file is fsynced before
# each rename, so even a power cut never leaves it torn or empty.
SYNC_SECONDS = 1.0
# Chunks a Reader keeps after reading them.
RECENT_CHUNKS = 4
# A run of missing files longer than this ends a recording for the reader, whatever its head
# file claims: taking a claimed range costs work per file, and a gap that long is not damage to
# pass over but the end of what is there.
MAX_MISSING_RUN = 1024
# Numbers whose flags are learnt from elsewhere at a time (Reader.learn_lazily): a block of the
# times file.
LEARN_PAGE = timestable.BLOCK_RECORDS


def fresh_decoder(width, height):
    """A fresh frame store and an empty carry-over state, counters zeroed."""
    framestore.claim()
    fbext.createBuffer(width, height)
    # An empty recorded chunk with the pair (0, 0) is the only way to empty the carry-over.
    fbext.playvideo(layout.pack_chunk_header(0, 0, width, height))
    fbext.getStats()


def _as_bytes(data):
    # Python 3 takes any bytes-like object wherever a chunk goes; 2.7 wants str.
    return bytes(data) if bytes is str and not isinstance(data, bytes) else data


def count_changed_tiles(tiles_w, tiles_h):
    """Tiles marked changed since the last call, the marks cleared."""
    # A scan longer than the row runs on through the following rows: one call for the map.
    return sum(length for _, length in fbext.getChanges(0, tiles_w * tiles_h))


def _recording_seconds(span):
    # Whole seconds, at least 1 once there is a file, so that the head's rate is never 0/0.
    return max(1, int(span + 0.5))


class Writer(object):
    """Appends recorded chunks to a new recording directory and keeps its head file current.

    keep_seconds: when set, files older than that are removed once the recording is longer
    (removefiles), and the head's first number advances with them.
    replace: allows writing where a recording already is; its files are removed first.
    start_us: the wall-clock start the times file states (microseconds since 1970), when it is
    not now: a recording made from another keeps that one's clock.
    compress: data files compressed (fbrec.datafile); False writes the bare layout.
    sign: signs the closed recording (fbrec.digests), sign(message) -> (public key, signature).
    """

    def __init__(self, directory, width, height, keep_seconds=None, replace=False, clock=MONOTONIC,
                 start_us=None, compress=True, sign=None):
        problem = frame_size_problem(width, height)
        if problem:
            raise FbrecError("%s: cannot record a %s" % (directory, problem))
        self.directory, self.width, self.height = directory, width, height
        self.keep_seconds, self._clock = keep_seconds, clock
        self.compress = compress
        # The stream's rate, over a second at least, picks the zlib level (datafile.level_for).
        self._level = datafile.LEVEL
        self._window_start, self._window_bytes = None, 0
        self.first = self.count = 0
        self.first_arrival = None  # the clock's reading when the first chunk arrived
        self._first_micros = None  # and its time record's
        self._times = _Arrivals(keep_seconds is not None)
        self._unsynced = []
        self._closed = False
        self._times_fd = None
        self._digests = None
        self._sign = sign
        self._failed = None  # why a chunk could not be stored, which ended the recording
        self._records_on_disk = 0
        try:
            self._prepare_directory(replace)
        except EnvironmentError as e:
            raise FbrecError(os_message(e.filename or directory, e))
        self._lock = layout.Lock(directory)
        try:
            if replace:
                try:
                    self._remove_old_recording()
                except EnvironmentError as e:
                    raise FbrecError(os_message(e.filename or directory, e))
            if keep_seconds is not None:
                # Asks the module to build no path at all: it still refuses a directory name
                # too long for its path buffer, which must be known before recording starts.
                try:
                    fbext.removefiles(directory, 0, 0, 1)
                except ValueError as e:
                    raise FbrecError("%s: %s; --keep cannot remove files there" % (directory, e))
            framestore.claim(self, "or write recordings")
            fresh_decoder(width, height)
            self._start = clock()
            self._start_us = int(round(time.time() * 1e6)) if start_us is None else start_us
            self._rewrite_times()
            try:
                self._digests = digests.Chain(directory, self._start_us, width, height,
                                              kept=keep_seconds is not None)
            except EnvironmentError as e:
                raise FbrecError(os_message(e.filename or directory, e))
            self._last_sync = clock()
            self._checkpoint()
        except Exception:
            if self._digests is not None:
                self._digests.release()
            self._close_times()
            self._lock.release()
            raise

    def _prepare_directory(self, replace):
        # As for every output: what a link leads to is not the directory named, and --force
        # would remove the recording found there.
        if os.path.islink(os.path.normpath(self.directory)):
            raise FbrecError("%s: a symbolic link; not recorded into, --force or not"
                             % self.directory)
        if os.path.exists(self.directory):
            if not os.path.isdir(self.directory):
                raise FbrecError("%s: exists and is not a directory" % self.directory)
            if layout.is_recording(self.directory) and not replace:
                raise FbrecError("%s: already a recording (--force replaces it)" % self.directory)
            others = [n for n in os.listdir(self.directory)
                      if not _recording_file(n) and not (replace and n == layout.INDEX_DIR)]
            if others:
                raise FbrecError("%s: not empty and not a recording (holds %s)"
                                 % (self.directory, others[0]))
        else:
            try:
                os.makedirs(self.directory)
            except OSError as e:
                raise FbrecError(os_message(self.directory, e))

    def _remove_old_recording(self):
        """Removes the old recording's files and its keyframe index: regular files by the names
        a writer gives them (a link or pipe there is refused), and what the index folder holds
        under the names the index gives (a link or pipe there loses its name only, as the
        index itself does when it saves)."""
        index = os.path.join(self.directory, layout.INDEX_DIR)
        found = files.lstat_or_none(index)
        doomed = [os.path.join(self.directory, n) for n in os.listdir(self.directory)
                  if _recording_file(n) and n != layout.LOCK_NAME]
        if found is not None:
            if not stat.S_ISDIR(found.st_mode):
                raise FbrecError("%s: %s, not a keyframe index; not removed"
                                 % (index, files.kind_of(found.st_mode)))
            names = os.listdir(index)
            strangers = [n for n in names if not layout.is_index_file(n) or
                         stat.S_ISDIR(os.lstat(os.path.join(index, n)).st_mode)]
            if strangers:
                raise FbrecError("%s: holds %s, which no index writes; not removed"
                                 % (index, strangers[0]))
            index_files = [os.path.join(index, n) for n in names]
        for path in doomed:
            mode = os.lstat(path).st_mode
            if not stat.S_ISREG(mode):
                raise FbrecError("%s: %s, not a recording's file; not removed"
                                 % (path, files.kind_of(mode)))
        for path in doomed:
            os.remove(path)
        if found is not None:
            for path in index_files:
                os.remove(path)
            os.rmdir(index)

    def clock(self):
        """The writer's clock, on which chunks arrive and the recording ends."""
        return self._clock()

    @property
    def seconds(self):
        """Recording time covered by the files present, as the head file states it."""
        if not self._times:
            return 0
        return _recording_seconds(self._clock() - self._times.first)

    def append(self, chunk, now=None):
        """Records one chunk and hands it to the decoder; FbrecError if it cannot be stored.
        now: the clock's reading by which the chunk had arrived (default: now), never before
        the chunk before's.

        The chunk is decoded first, as its time record tells whether it holds an update's
        first tile, and that record must be on file before the chunk's file is: a chunk that
        could not be stored ends the recording, every file already written stays whole.
        """
        if self._failed:
            raise FbrecError(self._failed)
        now = self._clock() if now is None else now
        if self._times:
            now = max(now, self._times.last)
        framestore.claim(self, "or write recordings")
        chunk = _as_bytes(chunk)
        if len(chunk) > layout.MAX_CHUNK_BYTES + 512:
            raise FbrecError("%s: a chunk of %d bytes; a recording holds chunks of at most %d"
                             % (self.directory, len(chunk), layout.MAX_CHUNK_BYTES + 512))
        needed, size = fbext.record()
        number = self.first + self.count
        path = layout.data_path(self.directory, number)
        micros = self._micros(now)
        flags = _sink(chunk)
        record = layout.pack_time_record(number, flags, micros)
        self._append_times(record)
        header = layout.pack_chunk_header(needed, size, self.width, self.height)
        logical = (header, chunk)
        self._digests.add_file(number, flags, micros, logical)
        try:
            self._write(path, datafile.encode(header + chunk, self._compress_level(now, len(chunk)))
                        if self.compress else logical, early=True)
        except FbrecError as e:
            self._digests.withdraw()  # its record stays, the chain goes on without it
            self._failed = "%s; the recording ended there" % e
            raise
        self.count += 1
        self._times.append(now)
        if self.first_arrival is None:
            self.first_arrival, self._first_micros = now, micros
        self._unsynced.append(path)
        # The end mark says the chunk's time, not the moment its writing was done: a recording
        # stopped at a set time right after its last chunk must not have been past it.
        if now - self._last_sync >= SYNC_SECONDS:
            self.sync(now)
        elif now - self._last_head >= HEAD_SECONDS:
            self._checkpoint(now)

    def _compress_level(self, now, size):
        if self._window_start is None or now - self._window_start >= 1.0:
            if self._window_start is not None:
                self._level = datafile.level_for(self._window_bytes / (now - self._window_start))
            self._window_start, self._window_bytes = now, 0
        self._window_bytes += size
        # A burst is compressed fast from the chunk that makes it one, not a second later.
        if self._window_bytes > datafile.SLOW_STREAM_BYTES:
            self._level = datafile.FAST_LEVEL
        return self._level

    def _checkpoint(self, end=None):
        """Applies the rolling window, rewrites the head file and marks the time reached: end
        (a clock reading, never past now nor before the last chunk), default now."""
        dropped = 0
        if self.keep_seconds is not None:
            now = self._clock()
            while self.count - dropped > 1 and now - self._times.at(dropped) > self.keep_seconds:
                dropped += 1
        old_first = self.first
        self.first += dropped
        self.count -= dropped
        self._times.drop(dropped)
        # The head moves first, so no reader is ever pointed at a removed file.
        self._head_bytes = layout.pack_head(self.first, self.count, self.seconds)
        self._write(layout.head_path(self.directory), self._head_bytes, sync=True)
        self._last_head = self._clock()
        # How far the recording has come, so that readers know where a quiet end ends.
        if self._records_on_disk > 2 * self.count + 64:
            self._rewrite_times()
        reached = self._last_head if end is None else min(end, self._last_head)
        if self._times:
            reached = max(reached, self._times.last)
        self._end_micros = self._micros(reached)
        self._append_times(layout.pack_time_record(self.first + self.count, layout.FLAG_END,
                                                   self._end_micros))
        if dropped:
            try:
                self._digests.moved_to(self.first)
            except EnvironmentError as e:
                raise FbrecError(os_message(e.filename or self.directory, e))
            fbext.removefiles(self.directory, old_first, self.first, 1)
            removed = set(layout.data_path(self.directory, n) for n in range(old_first, self.first))
            self._unsynced = [p for p in self._unsynced if p not in removed]

    def _micros(self, now):
        # From the first chunk's time on: a recording stopped N seconds after its first chunk
        # ends N * 10^6 microseconds after it, exactly, however the clock's readings round.
        if self.first_arrival is None:
            return int(round((now - self._start) * 1e6))
        return self._first_micros + int(round((now - self.first_arrival) * 1e6))

    def _rewrite_times(self):
        """Writes the times file afresh, whole: the preamble and the records of the files
        present (at the start: none), and opens it for appending."""
        path = layout.times_path(self.directory)
        kept = self._present_records()
        self._close_times()
        self._write(path, (layout.pack_times_preamble(self._start_us),) + kept, sync=True)
        self._times_fd = files.open_for_append(path, layout.TIMES_MAX_BYTES)[0]
        self._records_on_disk = self.count

    def _present_records(self):
        """The records of the files present, read back from the times file a block at a time
        (nothing per chunk is kept in memory): a tuple of joined runs of them."""
        if self._times_fd is None:
            return ()
        runs, offset, block = [], layout.TIMES_PREAMBLE_BYTES, 4096 * layout.TIME_RECORD_BYTES
        while True:
            data = os.pread(self._times_fd, block, offset) if hasattr(os, "pread") else \
                _read_at(self._times_fd, block, offset)
            records = layout.decode_time_records(data, 0, len(data) // layout.TIME_RECORD_BYTES)
            whole = records.index(None) if None in records else len(records)
            runs.append(b"".join(
                layout.pack_time_record(r[0], r[1], r[3]) for r in records[:whole]
                if layout.usable_time_record(r) and not r[1] & layout.FLAG_END and
                r[0] >= self.first))
            if whole < len(records) or len(data) < block:
                return tuple(runs)
            offset += block

    def _append_times(self, record):
        try:
            # One write of a whole record: a process killed around it leaves all or nothing.
            if os.write(self._times_fd, record) != len(record):
                raise OSError(errno.ENOSPC, "short write")
        except OSError as e:
            raise FbrecError(os_message(layout.times_path(self.directory), e))
        self._records_on_disk += 1

    def _close_times(self):
        if self._times_fd is not None:
            os.close(self._times_fd)
            self._times_fd = None

    def _write(self, path, data, sync=False, early=False):
        try:
            files.write_atomic(path, data, sync, early)
        except (IOError, OSError) as e:
            raise FbrecError(os_message(path, e))

    def sync(self, end=None):
        """Makes everything written so far durable: data files, head file, directory."""
        self._checkpoint(end)
        files.sync_files(self.directory, self._unsynced + [layout.head_path(self.directory),
                                                           layout.times_path(self.directory),
                                                           layout.digests_path(self.directory)])
        self._unsynced = []
        self._last_sync = self._clock()

    def close(self, end=None):
        """Writes the final head file and end mark, fsyncs everything and releases the lock.

        end: the clock's reading at which the recording was stopped, when it was stopped at a
        set time (default: now); the end mark never goes before the last chunk nor past now.
        """
        if self._closed:
            return
        self._closed = True
        try:
            self.sync(end)
            self._digests.close(self._head_bytes, self._end_micros, self._sign)
        finally:
            self._digests.release()
            self._close_times()
            self._lock.release()
            framestore.release(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


if bytes is str:
    def _split_front(chunk):
        # 2.7's videoSink takes a buffer: no copy of a large chunk.
        return buffer(chunk, 0, layout.EARLY_BYTES), buffer(chunk, layout.EARLY_BYTES)  # noqa: F821
else:
    def _split_front(chunk):
        view = memoryview(chunk)
        return view[:layout.EARLY_BYTES], view[layout.EARLY_BYTES:]


def _sink(chunk):
    """Hands a chunk to the decoder; returns its time record's flags: whether an update's first
    tile was decoded, and whether one was decoded past the chunk's first EARLY_BYTES.

    Two calls split at a block boundary decode as one does (blocks count from each call's first
    byte, and a record cut there is carried over); the second tells readers where to look for
    update starts, so that a file holding one update is not walked through."""
    if len(chunk) <= layout.EARLY_BYTES:
        return layout.FLAG_UPDATE_START if fbext.videoSink(chunk)[1] else 0
    head, rest = _split_front(chunk)
    first = fbext.videoSink(head)[1]
    later = fbext.videoSink(rest)[1]
    return ((layout.FLAG_UPDATE_START if first or later else 0) |
            (layout.FLAG_LATER_START if later else 0))


def _read_at(fd, count, offset):
    # 2.7 has no os.pread; only the writer reads its own times file.
    os.lseek(fd, offset, os.SEEK_SET)
    return os.read(fd, count)


class _Arrivals(object):
    """The clock's readings at which the files present arrived: only the first and last, but
    every one of them while --keep needs them to know which to remove (a compact array of
    the window, 8 bytes a file)."""

    def __init__(self, keep):
        self._window = array.array("d") if keep else None
        self._start = self._count = 0
        self.first = self.last = None

    def __len__(self):
        return self._count

    def append(self, now):
        if self._window is not None:
            self._window.append(now)
        if not self._count:
            self.first = now
        self.last = now
        self._count += 1

    def at(self, index):
        return self._window[self._start + index]

    def drop(self, count):
        if not count:
            return
        self._start += count
        self._count -= count
        self.first = self._window[self._start] if self._count else None
        if self._start > len(self._window) // 2:
            del self._window[:self._start]
            self._start = 0


def _recording_file(name):
    # The text catalogue of a recording indexed on its own belongs to it (fbrec.textcatalogue).
    if name in (layout.HEAD_NAME, layout.LOCK_NAME, layout.TIMES_NAME, layout.MARKS_NAME,
                layout.DIGESTS_NAME, layout.TEXT_NAME) or \
            name.startswith(layout.TEMP_PREFIX):
        return True
    return layout.data_number(name) is not None


def _flag_words(flags):
    if flags & layout.FLAG_LATER_START:
        return "an update start past its first %d bytes" % layout.EARLY_BYTES
    if flags & layout.FLAG_UPDATE_START:
        return "update starts in its first %d bytes only" % layout.EARLY_BYTES
    return "no update start"


# 2.7's array has no "q"; its "l" is 64 bits where the module is built (Linux, 64-bit).
try:
    array.array("q")
    _I64 = "q"
except ValueError:
    _I64 = "l"


class _FileTimes(object):
    """The times of the files present, from the first one's, in seconds: a sequence read from
    the times table as it is asked (bisect searches it), of which only a few blocks are kept.
    A table checked whole (at most timestable.CHECKED_RECORDS records) is kept as two arrays,
    10 bytes a file, so that an ordinary recording's times cost no more than a list did."""

    def __init__(self, table, first, count):
        self.table, self.first, self.count = table, first, count
        self._micros = self._flags = None
        if table.checked:
            micros, flags = array.array(_I64, [0]) * count, array.array("H", [0]) * count
            known = bytearray(count)
            for number, stated, at in table.file_records(first):
                if number < first + count:
                    micros[number - first], flags[number - first] = at, stated
                    known[number - first] = 1
            # A file without a record is found missing by the reader's check, by lookup.
            if all(known):
                self._micros, self._flags = micros, flags
        found = self.record(first)
        self.base_us = found[0] if found else 0

    def record(self, number):
        """(micros, flags) of file `number`. A file without a record of its own in a long
        file, which only damage inside it leaves, takes the next file's."""
        if self._micros is not None:
            return self._micros[number - self.first], self._flags[number - self.first]
        found = self.table.lookup(number)
        if found is None and not self.table.checked:
            for later, flags, micros in self.table.file_records(number):
                if later >= number:
                    return micros, flags
        return found

    def seconds(self):
        """The seconds of every file as an array, where the table was checked whole; else
        None."""
        if self._micros is None:
            return None
        base = self.base_us
        return array.array("d", [(m - base) / 1e6 for m in self._micros])

    def __len__(self):
        return self.count

    def __getitem__(self, index):
        if index < 0:
            index += self.count
        if not 0 <= index < self.count:
            raise IndexError(index)
        return (self.record(self.first + index)[0] - self.base_us) / 1e6


class _FileFlags(object):
    """Per file present, the bits `mask` of its record's flags (as a sequence, read as asked)."""

    def __init__(self, times, mask, as_bool=False):
        self.times, self.mask, self.as_bool = times, mask, as_bool

    def __len__(self):
        return self.times.count

    def __getitem__(self, index):
        if not 0 <= index < self.times.count:
            raise IndexError(index)
        flags = self.times.record(self.times.first + index)[1] & self.mask
        return bool(flags) if self.as_bool else flags


class Chunk(object):
    """One raw data file: number, path, and either data (the recorded chunk) or a problem."""

    __slots__ = ("number", "path", "data", "problem")

    def __init__(self, number, path, data=None, problem=None):
        self.number, self.path, self.data, self.problem = number, path, data, problem

    @property
    def header(self):
        """(leftoverDataNeeded, leftoverDataSize, width, height)."""
        return layout.unpack_chunk_header(self.data)

    @property
    def stream_bytes(self):
        return len(self.data) - layout.CHUNK_HEADER_BYTES


class Reader(object):
    """A recording's head file, its times file and its raw data files, read in order.

    first and seconds are the head file's; listed is its count of files, and count also takes
    in the files that follow on from them without a gap (written after the head's last rewrite).

    clock is "recorded" when the times file gives the time of every file present, else "even"
    (no times file, or one that does not fit: times_problem says why), and the files are
    spread evenly over the head's seconds, as every reader of the bare layout does.

    Raises FbrecError (naming the directory or head file) when there is no usable head file;
    damaged or missing data files are reported per file by chunks().
    """

    def __init__(self, directory):
        self.directory = directory
        if not os.path.isdir(directory):
            raise FbrecError("%s: no such directory" % directory)
        path = layout.head_path(directory)
        try:
            data = files.read_whole(path, layout.HEAD_BYTES)
        except files.UnreadableFile as e:
            if e.missing:
                raise FbrecError("%s: not a recording (no head file '%s')"
                                 % (directory, layout.HEAD_NAME))
            raise
        # Lines about the head file for the commands to report: Damage where it claims files
        # that are not there, plain notes where the files make up for what it lacks.
        self.problems = []
        # The directory is listed only where the head cannot be believed (emptied, listing no
        # files, or claiming files that are not there); else the files are probed by name.
        listing = None
        if data:
            self.first, self.listed, self.seconds = layout.unpack_head(data, path)
            seconds_stated = self.seconds
        else:
            # A head file emptied by a crash of the file system: the files tell what it said.
            self.first = self.listed = self.seconds = 0
            seconds_stated = None
            listing = Present.of(directory)
            self.problems.append("%s: empty head file; the %d data files present are taken "
                                 "as the recording" % (path, len(listing)))
        self.count = self._count(listing, path)
        if self.count and not self.seconds:
            self.seconds = self._seconds_from_times(path, bool(data))
        # A head made up from the files stands for them, so that it changes as they do.
        self.head_bytes = data if self.seconds == seconds_stated else \
            layout.pack_head(self.first, self.count, self.seconds)
        self._frame_size = None
        self._recent = collections.OrderedDict()
        self._read_times()

    def _read_times(self):
        self.clock, self.times_problem, self.torn_time_bytes = "even", None, 0
        self.start_utc = None  # wall-clock seconds since 1970 of the first file present
        self._seconds = None   # time of each file present, from the first, on the real clock
        self._times = None     # the times table's view of the files present (_FileTimes)
        self.update_flags = None  # per file present: the writer saw an update's first tile
        self.later_flags = None
        self.stated_flags = None  # per file present: both, as bits of the record's flags
        # Files whose data, decoded, contradicted their flags: number -> the data's flags (the
        # corrections in the order found, and the line naming each).
        self.corrected = {}
        self.corrections = []
        # What decodes elsewhere showed (learn_lazily): taken a page of numbers at a time, as
        # the flags in it are first asked for.
        self._facts_of, self._learnt = None, set()
        self.base_us = None  # the first file present's time on the times file's clock
        self._end_seconds = None
        table = timestable.open_table(self.directory)
        if table is None:
            return
        self.torn_time_bytes = table.torn_bytes
        if table.problem is not None:
            self.times_problem = table.problem
            table.close()
            return
        if not self.count:
            return
        path = layout.times_path(self.directory)
        times = _FileTimes(table, self.first, self.count)
        # A short file is checked through, every file present; a long one at the ends, and
        # where it is read (fbrec.timestable): opening costs the same however long it is.
        checked = self.numbers if table.checked else \
            sorted(set((self.first, self.first + self.count - 1)))
        previous = None
        for number in checked:
            found = times.record(number)
            if found is None:
                lacking = [n for n in checked if times.record(n) is None]
                self.times_problem = "%s: no time for %d of the %d files present (the first: " \
                    "%s)" % (path, len(lacking), self.count, layout.data_name(lacking[0]))
                return
            if previous is not None and found[0] < previous:
                self.times_problem = "%s: time goes back at %s" % (path, layout.data_name(number))
                return
            previous = found[0]
        self.base_us = times.base_us
        self.clock = "recorded"
        self._times = times
        # Seconds of each file as one array where the table was checked whole (8 bytes a file,
        # searched at C speed), else read from the table as asked.
        found = times.seconds()
        self._seconds = times if found is None else found
        self.stated_flags = _FileFlags(times, layout.FLAG_UPDATE_START | layout.FLAG_LATER_START)
        self.update_flags = _FileFlags(times, layout.FLAG_UPDATE_START, True)
        # Per file present: an update's first tile was decoded past the file's first 1024 bytes.
        self.later_flags = _FileFlags(times, layout.FLAG_LATER_START, True)
        end_us = table.end_us
        self._end_seconds = max(times[-1], ((end_us or times.base_us) - times.base_us) / 1e6)
        self.start_utc = (table.start_us + times.base_us) / 1e6

    def flags_of(self, number):
        """File `number`'s update-start flags, as the data showed where a decode corrected the
        times file; None without times flags."""
        if self.stated_flags is None:
            return None
        self._learn_page(number)
        return self.corrected.get(number, self.stated_flags[number - self.first])

    def flagged(self, start=None, stop=None, backwards=False):
        """The files present from `start` up to `stop` whose flags say they hold an update
        start (as flags_of), read from the times file as they are asked for: in order, or
        backwards from the one before `stop`."""
        start = self.first if start is None else max(start, self.first)
        stop = self.first + self.count if stop is None else min(stop, self.first + self.count)
        table = self._times.table
        records = table.file_records_back(stop) if backwards else table.file_records(start)
        for number, flags, _ in records:
            if not start <= number < stop:
                if (number < start) if backwards else (number >= stop):
                    return
                continue
            self._learn_page(number)
            if self.corrected.get(number, flags) & layout.FLAG_UPDATE_START:
                yield number

    def learn_lazily(self, facts_of):
        """learn_all(facts_of(start, stop)) for each page of LEARN_PAGE numbers, once, before
        any flag in it is read: opening costs nothing per file, and a command that reads a
        short stretch learns that stretch. facts_of yields (number, flags, known) of numbers
        in [start, stop), in order. A contradiction is thus named (corrections) once its page
        is read, not at once."""
        self._facts_of, self._learnt = facts_of, set()

    def _learn_page(self, number):
        if self._facts_of is None:
            return
        page = (number - self.first) // LEARN_PAGE
        if page in self._learnt:
            return
        self._learnt.add(page)
        start = self.first + page * LEARN_PAGE
        self.learn_all(self._facts_of(start, min(start + LEARN_PAGE, self.first + self.count)),
                       start)

    def learn_all(self, facts, start=None):
        """learn_flags() of each (number, flags, known) of `facts`, in number order, none before
        `start` (default: the first file): the times file is gone through once alongside, not
        looked up for each."""
        if self.stated_flags is None:
            return
        stated = self._times.table.file_records(self.first if start is None else start)
        mask = layout.FLAG_UPDATE_START | layout.FLAG_LATER_START
        at, at_flags = -1, 0
        for number, flags, known in facts:
            while at < number:
                at, at_flags = next(stated, (float("inf"), 0, 0))[:2]
            # A file without a record of its own (damage in a long file) is looked up.
            said = at_flags & mask if at == number else self.stated_flags[number - self.first]
            if (said ^ flags) & known:
                self.learn_flags(number, flags, known)

    def learn_flags(self, number, flags, known=layout.FLAG_UPDATE_START | layout.FLAG_LATER_START):
        """Takes what a decode of file `number` showed (flags, of which the bits in `known` were
        told): where the times file says otherwise, the data's word is kept (`corrected`) and
        the mismatch named (`corrections`). A recording without times flags has nothing to
        check, and its readers look at every file anyway."""
        # Called for every file a replay plays: the common case returns at once.
        if self.stated_flags is None:
            return
        stated = self.stated_flags[number - self.first]
        if not (stated ^ flags) & known or number in self.corrected:
            return
        truth = self.corrected[number] = (stated & ~known) | (flags & known)
        self.corrections.append(Damage(
            "%s: the times file says %s, the data %s; going by the data"
            % (layout.data_name(number), _flag_words(stated), _flag_words(truth))))

    def _count(self, listing, path):
        """The files taken, from first: the head's count only as far as files exist, and the
        files a writer finished after its last head rewrite, which follow on without a gap.
        Presence is the name's, whatever it names (as a listing gives it): a pipe or link
        under a data file's name is taken and reported by chunks() as it is read."""
        exists = self._exists
        if not self.listed and not exists(self.first):
            listing = Present.of(self.directory) if listing is None else listing
            if listing:
                later = listing.lowest(self.first)
                self.first = listing.lowest() if later is None else later
        claimed_end = self.first + self.listed
        end = probed_run_end(exists, self.first, claimed_end, MAX_MISSING_RUN)
        if end == claimed_end:
            while exists(end):
                end += 1
        elif self.listed:
            # Damage: the directory, listed, tells how many of the files claimed are there.
            listing = Present.of(self.directory) if listing is None else listing
            end = listing.run_end(self.first, claimed_end, MAX_MISSING_RUN)
            within = listing.count(self.first, claimed_end)
            taken = listing.count(self.first, end)
            self.problems.append(Damage(
                "%s: claims %d files from %s, %d present; taking %d files, to the last present%s"
                % (path, self.listed, layout.data_name(self.first), within, end - self.first,
                   "" if taken == within else
                   " before a run of more than %d missing" % MAX_MISSING_RUN)))
        return end - self.first

    def _exists(self, number):
        try:
            return files.lstat_or_none(layout.data_path(self.directory, number)) is not None
        except OSError as e:
            raise FbrecError(os_message(self.directory, e))

    def _seconds_from_times(self, path, stated):
        """The recording time of files the head file lists no time for, from their mtimes:
        each file is renamed into place as its chunk arrives."""
        times = [files.mtime(layout.data_path(self.directory, n))
                 for n in (self.first, self.first + self.count - 1)]
        seconds = _recording_seconds(max(times) - min(times)) if None not in times else 1
        if stated:
            self.problems.append("%s: states no recording time for the %d files present (a "
                                 "writer stopped before its first rewrite?); %d s by their "
                                 "times" % (path, self.count, seconds))
        return seconds

    @property
    def numbers(self):
        return range(self.first, self.first + self.count)

    def time_of(self, number):
        """Seconds from the first file present: recorded, or the head's rate taken as even."""
        if self._seconds is not None:
            return self._seconds[number - self.first]
        return (number - self.first) * self.seconds / self.count if self.count else 0.0

    def file_times(self, start=None):
        """time_of() of every file present from `start` (default: the first), in order, read
        through once (a long recording's times are never all in memory)."""
        start = self.first if start is None else max(start, self.first)
        end = self.first + self.count
        if self._seconds is None:
            for number in range(start, end):
                yield self.time_of(number)
            return
        expected, base = start, self._times.base_us
        for number, _, micros in self._times.table.file_records(start):
            if number < expected:
                continue  # a record written twice, or out of order in a damaged file
            # A file lacking its record takes the next one's time, as time_of() gives it.
            for _ in range(expected, min(number + 1, end)):
                yield (micros - base) / 1e6
            expected = number + 1
            if expected >= end:
                return
        for number in range(expected, end):
            yield self.time_of(number)

    @property
    def last_seconds(self):
        """Time of the last file present."""
        return self.time_of(self.first + self.count - 1) if self.count else 0.0

    @property
    def end_seconds(self):
        """Where the recording ends, from the first file present: on the recorded clock the
        writer's last end mark (a quiet end lasts), on the even one the last file."""
        return self._end_seconds if self._end_seconds is not None else self.last_seconds

    def number_at(self, seconds):
        """The last file recorded at or before `seconds` from the first file present."""
        if not self.count:
            return None
        if self._seconds is not None:
            index = bisect.bisect_right(self._seconds, seconds + 1e-9) - 1
            return self.first + max(index, 0)
        # A time computed as number / rate must find that number again, not the one before it.
        index = int(seconds * self.count / self.seconds + 1e-9) if self.seconds else self.count
        return self.first + min(max(index, 0), self.count - 1)

    def renewed(self):
        """The recording as its head file now stands (a writer may have gone on), keeping the
        frame size already learnt."""
        fresh = Reader(self.directory)
        fresh._frame_size = self._frame_size
        return fresh

    def frame_size(self):
        """(width, height) from the first sound chunk; FbrecError when there is none."""
        if self._frame_size is None:
            for chunk in self.chunks():
                if chunk.problem is None:
                    break
            else:
                raise FbrecError("%s: no readable raw data file" % self.directory)
        return self._frame_size

    def chunks(self, start=None, stop=None):
        """Yields a Chunk for every number from start (default: the first) up to stop."""
        start = self.first if start is None else start
        stop = self.first + self.count if stop is None else stop
        for number in range(max(start, self.first), min(stop, self.first + self.count)):
            yield self.chunk(number)

    def chunk(self, number):
        """The Chunk of file `number` (read, or one of the last few read)."""
        # The files a reading sees do not change (each is renamed into place whole), and the
        # update scan reads a file just before the replay plays it: the last few are kept.
        chunk = self._recent.get(number)
        if chunk is None:
            chunk = self._recent[number] = self._read_file(number)
            if len(self._recent) > RECENT_CHUNKS:
                self._recent.popitem(last=False)
        return chunk

    def _read_file(self, number):
        path = layout.data_path(self.directory, number)
        try:
            data = datafile.read_logical(path)
        except files.UnreadableFile as e:
            return Chunk(number, path, problem=e.reason)
        chunk = Chunk(number, path, data)
        chunk.problem = self._problem(chunk)
        if chunk.problem is not None:
            chunk.data = None
        return chunk

    def _problem(self, chunk):
        if len(chunk.data) < layout.CHUNK_HEADER_BYTES:
            return "truncated: %d bytes, less than the %d-byte chunk header" % (
                len(chunk.data), layout.CHUNK_HEADER_BYTES)
        needed, size, width, height = chunk.header
        problem = layout.chunk_header_problem(needed, size)
        if problem is not None:
            return problem
        if self._frame_size is None:
            size_problem = frame_size_problem(width, height)
            if size_problem:
                return "damaged chunk header: " + size_problem
            self._frame_size = (width, height)
        elif (width, height) != self._frame_size:
            return "damaged chunk header: frame size %dx%d, the recording's is %dx%d" % (
                (width, height) + self._frame_size)
        return None


class Player(object):
    """Plays recorded chunks into the module's frame store and checks the chain between them.

    Each chunk header states the carry-over pair that the decoder held before it. After a
    passed-over file (or at the first chunk played) the decoder cannot hold the start of a
    record cut at the chunk's front, so the player first plants a stand-in record start of the
    same length, for a tile outside the grid: the cut record is then dropped instead of being
    completed from stale bytes into a wrong tile.
    """

    def __init__(self, width, height):
        self.width, self.height = width, height
        self.tiles_w, self.tiles_h = tile_grid(width, height)
        self.padding = self.bogus = 0
        self._bridged = 0
        self._previous = None  # number of the chunk played last, None after a gap
        self._partial = None   # (number, planted) of a chunk played only up to a cut
        # The module's carry-over buffer as the chunks played here have filled it; Python cannot
        # read the module's own, and a keyframe must put it back.
        self.carry = bytearray(RAW_BYTES)
        framestore.claim(self)
        # (flags, bits of them known) that the last chunk played whole showed, or None
        self.facts = None
        # playvideo leaves the decoder's first-tile word set for the next videoSink to report.
        self._first_word_stale = True
        fresh_decoder(width, height)

    def pass_over(self):
        """Tells the player that a file was skipped: the next chunk starts afresh."""
        self._previous = None
        self._partial = None

    @property
    def last_played(self):
        """Number of the chunk played last; None at the start and after a passed-over file."""
        return self._previous

    def resume(self, last_played, padding, bogus, carry):
        """Takes up the state a keyframe kept: the chain after chunk `last_played`, the counters
        so far and the carry-over buffer's bytes."""
        self._previous = last_played
        self._partial = None
        self.padding, self.bogus = padding, bogus
        self.carry = bytearray(carry)
        self._first_word_stale = True  # the keyframe was put back with playvideo

    def play(self, chunk, upto=None):
        """Plays one sound chunk; returns None, or the chain problem found before it.

        upto: plays only the first `upto` stream bytes, a cut at the start of a tile record
        (an update's first). To go on, the chunk is played again from its start: tile records
        write whole tiles, so the bytes played twice leave the same pixels, and the counters
        count the chunk once, when it is played whole.
        """
        framestore.claim(self)
        needed, size = chunk.header[:2]
        problem = None
        # Whether the decoder holds the pair the header states (None: not known yet).
        holds = None
        if self._partial is not None and self._partial[0] == chunk.number:
            planted = self._partial[1]
        else:
            after_gap = self._previous is None
            if not after_gap:
                holds = fbext.record() == (needed, size)
                if not holds:
                    problem = "chain broken between %s and %s: header states (%d, %d), the " \
                        "decoder holds (%d, %d) after the first" % (
                            (layout.data_name(self._previous), layout.data_name(chunk.number),
                             needed, size) + fbext.record())
            planted = bool(needed and (after_gap or problem))
        if planted:
            self._plant(size)
            holds = True  # the stand-in leaves the pair pending that the header states
        if upto is None:
            if holds is None:
                holds = fbext.record() == (needed, size)
            flags = self._playvideo(chunk.data, sink=holds)
            if flags is None:
                self.facts = None
            elif planted and not flags & layout.FLAG_UPDATE_START:
                # The record cut at the front was completed from a stand-in, whose first-tile
                # bit is not the recorded one's: whether it started an update is not known.
                self.facts = (flags, layout.FLAG_LATER_START)
            else:
                self.facts = (flags, layout.FLAG_UPDATE_START | layout.FLAG_LATER_START)
            self._previous, self._partial = chunk.number, None
            self._collect_stats()
        else:
            self._playvideo(memoryview(chunk.data)[:layout.CHUNK_HEADER_BYTES + upto].tobytes())
            self._partial = (chunk.number, planted)
            self.facts = None
            fbext.getStats()
            self._bridged = 0
        return problem

    def _plant(self, size):
        # Tile column 127 lies outside every grid the module holds (120 columns at most).
        stand_in = raw_header(127, 127) + bytes(bytearray(RAW_BYTES - 4))
        self._playvideo(layout.pack_chunk_header(0, 0, self.width, self.height) + stand_in[:size])
        self._bridged += 1

    def _playvideo(self, recorded, sink=False):
        """playvideo, mirroring the two ways it fills the carry-over buffer: a pending record's
        tail appended from the stream's first bytes, a cut record captured from its last.

        sink: the decoder holds the pair the header states, so the stream goes through
        videoSink as the writer handed it over, which decodes it alike and tells the flags its
        time record should have; returns them, or None where playvideo was used."""
        needed, size = layout.unpack_chunk_header(recorded)[:2]
        stream = memoryview(recorded)[layout.CHUNK_HEADER_BYTES:]
        flags = None
        if sink:
            if self._first_word_stale:
                fbext.videoSink(b"")  # clears the first-tile word that playvideo leaves behind
                self._first_word_stale = False
            # 2.7's videoSink takes a buffer, not a memoryview.
            flags = _sink(buffer(recorded, layout.CHUNK_HEADER_BYTES) if bytes is str  # noqa: F821
                          else stream)
        else:
            fbext.playvideo(recorded)
            self._first_word_stale = True
        main_call = True
        if needed:
            taken = min(needed - size, len(stream))
            self.carry[size:size + taken] = stream[:taken]
            main_call = size + taken == needed
        pending, captured = fbext.record()
        if main_call and pending:
            self.carry[:captured] = stream[len(stream) - captured:]
        return flags

    def _collect_stats(self):
        padding, bogus = fbext.getStats()
        self.padding += padding & 0xFFFFFFFF
        self.bogus += bogus & 0xFFFFFFFF
        if self._bridged:
            # The stand-in records count as out of the grid; they are not the stream's.
            self.bogus -= self._bridged
            self._bridged = 0

    def rgba(self, scale=1.0, full_range=False):
        return frame_rgba(self.width, self.height, scale, full_range)


def frame_rgba(width, height, scale=1.0, full_range=False):
    """The module's frame as (rgba_bytes, (w, h)), cut to the frame, shrunk when scale < 1;
    full_range as for fbrec.canvas.Canvas.

    The readout gives whole tiles; a frame whose sides are no multiple of 16 is cut here.
    """
    tiles_w, tiles_h = tile_grid(width, height)
    data, (full_w, full_h) = fbext.toRGBString(0, 0, tiles_w, tiles_h, scale, *readout_expand(full_range))
    out_w, out_h = shown_size(width, height, tile_side(scale))
    if out_w == full_w:
        return data[:out_w * out_h * 4], (out_w, out_h)
    rows = [data[y * full_w * 4:(y * full_w + out_w) * 4] for y in range(out_h)]
    return b"".join(rows), (out_w, out_h)


def replay(reader, stop=None, start=None, player=None):
    """Plays the recording's sound files in order, up to number stop (exclusive).

    Yields (player, chunk, problem) for every file: problem is None, or why the file was passed
    over, or the chain problem found before it; player is None until the first sound file.
    start and player resume a replay: the player holds the state after file start - 1.
    Each file played whole has its flags checked (Reader.learn_flags).
    """
    stated = reader.stated_flags
    for chunk in reader.chunks(start=start, stop=stop):
        if chunk.problem is not None:
            if player is not None:
                player.pass_over()
            yield player, chunk, chunk.problem
            continue
        if player is None:
            player = Player(*reader.frame_size())
        problem = player.play(chunk)
        facts = player.facts
        # The flags are checked here, on every file played: only a mismatch costs a call.
        if facts is not None and stated is not None and \
                (stated[chunk.number - reader.first] ^ facts[0]) & facts[1]:
            reader.learn_flags(chunk.number, *facts)
        yield player, chunk, problem
