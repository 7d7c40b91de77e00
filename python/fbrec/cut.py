"""Stretches of recordings as recordings of their own: a cut of one, the join of several.

    cut(source, out, start, end)          # [start, end] of source, its clock starting at 0
    join(sources, out, gap=0.0)           # each source whole, one after the other

The new recording plays, seeks and checks as a recorded one does, on the source's clock
shifted: its picture at t is the source's at start + t, its start (UTC) the source's + start.
A part begins with a whole picture: the source's frame at the part's start packed as tile
records, marked as one update, padded to whole blocks and followed by the front of the record
that the next file completes, so that the files after it, re-recorded as they are, chain on.
Those files are the ones from where the update in progress at the start began (earlier ones
at time 0); the last ends where the source's last whole update by the end does, and no record
is left cut at the end (the next part's picture would complete it).

The Writer makes the new recording, on a clock that reads each file's time, so the head,
times and lock files are as `record` writes them. Markers in the stretch are carried over; a
join also keeps where each part begins and when it started (fbrec.marks, kind 3).

Standard library and fbext only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import os

import fbext

from fbrec import keyframes, layout, marks
from fbrec.errors import Damage, FbrecError, UsageError
from fbrec.geometry import tile_grid
from fbrec.recording import Player, Reader, Writer, fresh_decoder
from fbrec import redact
from fbrec.stream import (FIRST_BIT, RAW_BYTES, UNIT_WORDS, flat, is_raw_start, pad_to_block,
                          raw_header)
from fbrec.timeline import Timeline, seconds_text


class _Clock(object):
    """The Writer's clock: it reads what the re-recording sets, each file's time."""

    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


class _Part(object):
    """What one source gives: entries [data or file number, stream bytes taken, seconds from
    the part's start], its length, its start (UTC), markers [(seconds, text)] and name."""

    def __init__(self, reader, entries, length, start_utc, markers):
        self.reader, self.entries, self.length = reader, entries, length
        self.start_utc, self.markers = start_utc, markers
        self.name = os.path.basename(os.path.normpath(reader.directory))
        self.redactor = None  # a Redactor when masks are taken out of the bytes

    def files(self):
        """(seconds from the part's start, stream bytes) of each file to write."""
        entries = ((entry[2], _entry_bytes(self.reader, entry)) for entry in self.entries)
        return entries if self.redactor is None else self.redactor.files(entries)


def _whole_picture(records, marked, cover, width, height):
    """A frame's tile records as one chunk of whole blocks; marked: as one update.

    The module's records leave out the tiles never decoded. cover draws those black, as a
    picture that follows another part's must; without it they stay undecoded, as in the
    source (black, and transparent in an RGBA readout)."""
    tiles_w, tiles_h = tile_grid(width, height)
    black = b"".join(flat(tx, ty, 0) for ty in range(tiles_h) for tx in range(tiles_w)) \
        if cover else b""
    records = black + records
    if marked and records:
        colour, word = UNIT_WORDS.unpack_from(records)
        records = UNIT_WORDS.pack(colour, word | FIRST_BIT) + records[UNIT_WORDS.size:]
    return pad_to_block(records)


def _stand_in(size):
    # What a Player plants where the record's true front is not known: a record for a tile
    # outside every grid, dropped by the decoder.
    return (raw_header(127, 127) + bytes(bytearray(RAW_BYTES)))[:size]


def _check_range(timeline, start, end):
    if start < 0:
        raise UsageError("--from %s is before the recording's start (0)" % seconds_text(start))
    if not end > start:
        raise UsageError("--to %s is not after --from %s"
                         % (seconds_text(end), seconds_text(start)))
    timeline.check_time(end, "--to")


def _check_clock(reader):
    if reader.clock != "recorded":
        raise FbrecError("%s: has no usable times file (%s), so no clock to cut on"
                         % (reader.directory, reader.times_problem or "none"))


def _plan(source, start, end, report, mark=None, cover=False, masks=()):
    """The _Part of [start, end] of source (end None: its end). mark: whether the picture is
    marked as an update (None: as the source's own marks have it at start); cover: it draws
    every tile (_whole_picture); masks (fbrec.masks, on the source's clock): taken out of the
    part's bytes (fbrec.redact)."""
    # A stored keyframe index is read (and never written: the source is not the output);
    # without one the source is played once from its first file, as building one would.
    timeline = Timeline(source, report=report, save_index=False,
                        use_index=os.path.isdir(os.path.join(source, layout.INDEX_DIR)))
    reader = timeline.reader
    _check_clock(reader)
    end = timeline.duration if end is None else end
    _check_range(timeline, start, end)
    width, height = reader.frame_size()
    at_start, at_end = timeline.point_at(start), timeline.point_at(end)
    # The first file re-recorded: after the one played whole, or the one played in part.
    first = reader.first if at_start is None else at_start[0] + (at_start[1] is None)
    # A point inside a file lies after a record of it, never at its offset 0.
    last, limit = (first - 1, None) if at_end is None else at_end
    entries = []
    for number in range(first, last + 1):
        chunk = reader.chunk(number)
        if chunk.problem is not None:
            report(Damage("passed over %s: %s" % (chunk.path, chunk.problem)))
            continue
        taken = chunk.stream_bytes if number != last or limit is None else limit
        entries.append([number, taken, max(0.0, reader.time_of(number) - start)])
    front = b""
    if entries:
        front = _carried_front(timeline, reader, entries[0][0])
    if at_start is None:
        records = keyframes.capture(Player(width, height))["records"]
        timeline.seeker.forget()
    else:
        timeline.seek(*at_start)
        records = keyframes.capture(timeline.player)["records"]
    if mark is None:
        marked = timeline.updates.first_marked()
        mark = marked is not None and marked < first
    entries.insert(0, [_whole_picture(records, mark, cover, width, height) + front, None, 0.0])
    if len(entries) > 1:
        timeline.seek(*at_end)
        _trim_cut_record(reader, entries, fbext.record())
    found = marks.read_markers(reader)
    if found.problem:
        report(Damage("passed over %s" % found.problem))
    markers = [(max(0.0, t - start), text) for t, text in found.markers
               if start - 1e-9 <= t <= end + 1e-9]
    part = _Part(reader, entries, end - start, reader.start_utc + start, markers)
    if masks:
        shifted = [_shifted(m, start) for m in masks]
        changes = [(t, on) + _entry_of(entries, timeline.point_at(start + t))
                   for t, on in redact.edges(shifted, end - start)]
        part.redactor = redact.Redactor(width, height, shifted, changes)
    return part


def _shifted(mask, start):
    """A mask on the source's clock on the part's, which starts at `start`."""
    return mask._replace(start=None if mask.start is None else max(mask.start - start, 0.0),
                         end=None if mask.end is None else max(mask.end - start, 0.0))


def _entry_of(entries, point):
    """(entry index, stream offset or None for its end) of a point of the source's updates:
    the picture's entry for a point before the first file re-recorded or where none is."""
    if point is None:
        return 0, None
    number, upto = point
    index = 0
    for i in range(1, len(entries)):
        if entries[i][0] <= number:
            index = i
    if index == 0 or entries[index][0] != number:
        return index, None
    taken = entries[index][1]
    return index, upto if upto is not None and upto < taken else None


def _carried_front(timeline, reader, number):
    """The front of the record that file `number` completes, as its header states one: the
    source's own bytes when the file before chains to it, else a stand-in."""
    needed, size = reader.chunk(number).header[:2]
    if not needed:
        return b""
    if number > reader.first:
        timeline.seek(number - 1)
        player = timeline.player
        if player is not None and fbext.record() == (needed, size):
            return bytes(player.carry[:size])
    return _stand_in(size)


def _entry_bytes(reader, entry):
    data, taken = entry[0], entry[1]
    if not isinstance(data, int):
        return data if taken is None else data[:taken]
    chunk = reader.chunk(data)
    if chunk.problem is not None or chunk.stream_bytes < taken:
        raise FbrecError("%s: changed while being read (%s)" % (
            chunk.path, chunk.problem or "shorter now"))
    return memoryview(chunk.data)[layout.CHUNK_HEADER_BYTES:layout.CHUNK_HEADER_BYTES + taken].tobytes()


def _trim_cut_record(reader, entries, pending):
    """Drops the front of a record cut at the end: the stream's last `captured` bytes."""
    needed, captured = pending
    if not needed:
        return
    tail, i = b"", len(entries)
    while len(tail) < captured and i > 0:
        i -= 1
        tail = _entry_bytes(reader, entries[i]) + tail
    if len(tail) < captured or not is_raw_start(tail[len(tail) - captured:]):
        return  # the stream does not end as the replay says (damage): left as it is
    left = captured
    while left:
        entry = entries[-1]
        size = len(entry[0]) if entry[1] is None else entry[1]
        if size > left:
            if entry[1] is None:
                entry[0] = entry[0][:size - left]
            else:
                entry[1] = size - left
            return
        left -= size
        if len(entries) == 1:
            entry[0] = b""
            return
        entries.pop()


def _check_out(out, sources):
    """UsageError when OUT is, holds or lies inside a source."""
    real_out = os.path.realpath(out)
    for source in sources:
        real = os.path.realpath(source)
        if real_out == real or real_out.startswith(real.rstrip(os.sep) + os.sep) or \
                real.startswith(real_out.rstrip(os.sep) + os.sep):
            raise UsageError("%s: lies in or holds the recording %s; choose another place"
                             % (out, source))


def _write(out, plans, size, gap, replace, report, segments):
    """plans: [(length, a function that plans the part)], each planned only once the part
    before is written: planning plays the source, which wipes the decoder's state."""
    clock = _Clock()
    offsets, offset = [], 0.0
    for length, _ in plans:
        offsets.append(offset)
        offset += length + gap
    end = offset - gap
    parts = []
    writer = None
    try:
        for (_, plan), at in zip(plans, offsets):
            part = plan()
            parts.append(part)
            if writer is None:
                writer = Writer(out, size[0], size[1], replace=replace, clock=clock,
                                start_us=int(round(part.start_utc * 1e6)))
            else:
                # The part before ended with no record cut: the decoder starts this one empty.
                fresh_decoder(*size)
            for seconds, data in part.files():
                clock.now = at + seconds
                writer.append(data, clock.now)
        clock.now = end
    finally:
        if writer is not None:
            writer.close(clock.now)
    reader = Reader(out)
    for part, at in zip(parts, offsets):
        for t, text in part.markers:
            try:
                marks.add_marker(reader, at + t, text)
            except UsageError as e:
                report(Damage("%s: a marker not carried over (%s)" % (part.reader.directory, e)))
        if segments:
            marks.add_segment(reader, at, part.start_utc, part.name)
    return reader


def cut(source, out, start, end, replace=False, report=lambda message: None, masks=()):
    """Writes [start, end] of the recording `source` as the recording `out`; its Reader.
    masks: fbrec.masks on the source's clock, black in the new recording's bytes."""
    _check_out(out, [source])
    part = _plan(source, start, end, report, masks=masks)
    return _write(out, [(part.length, lambda: part)], part.reader.frame_size(), 0.0, replace,
                  report, segments=False)


def join(sources, out, gap=0.0, replace=False, report=lambda message: None):
    """Writes the recordings `sources` one after the other, `gap` seconds between them, as the
    recording `out`, each part's start kept in its segment table; its Reader."""
    if not sources:
        raise UsageError("no recordings to join")
    if not gap >= 0:
        raise UsageError("--gap %r: a gap is 0 seconds or more" % gap)
    _check_out(out, sources)
    size, plans = None, []
    for i, source in enumerate(sources):
        # Every part is checked before OUT is made: a refusal leaves nothing behind.
        reader = Reader(source)
        _check_clock(reader)
        found = reader.frame_size()
        if size is not None and found != size:
            raise FbrecError("%s is %dx%d, %s is %dx%d: only recordings of one frame size join"
                             % ((sources[0],) + size + (source,) + found))
        size = found
        # A later part's picture is marked: it ends the update the part before left open.
        plans.append((reader.end_seconds, lambda s=source, later=bool(i): _plan(
            s, 0.0, None, report, mark=True if later else None, cover=later)))
    return _write(out, plans, size, gap, replace, report, segments=True)
