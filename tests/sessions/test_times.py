"""The times file, whole updates inside recorded files and the even spread of the bare layout
(2.7 and 3)."""

from __future__ import absolute_import, division

import os
import struct

import pytest

import frames
import sessionkit
from fbrec import files, layout, updates
from fbrec.recording import Reader, Writer, frame_rgba
from fbrec.stream import FLAT_BYTES, RAW_BYTES, Encoder
from fbrec.summary import inspect
from fbrec.timeline import IdleCuts, Timeline

W, H = 96, 64


def _session(count=8, seed=4):
    """(updates, frames): the stream of each frame's update, and the frames' pictures."""
    import random
    rng = random.Random(seed)
    encoder = Encoder(W, H)
    frame = frames.random_frame(rng, W, H)
    shown, pieces = [frame], [encoder.update(frame)]
    for _ in range(count - 1):
        frame = frames.changed_frame(rng, frame, W, H, 5)
        shown.append(frame)
        pieces.append(encoder.update(frame))
    return pieces, [frames.rgba_of(f) for f in shown]


def _record(directory, stream, chunk_bytes, clock=None, **options):
    clock = clock or frames.FakeClock()
    writer = Writer(directory, W, H, clock=clock, **options)
    for offset in range(0, len(stream), chunk_bytes):
        writer.append(stream[offset:offset + chunk_bytes])
        clock.now += 1.0
    writer.close()
    return Reader(directory)


def _visible(picture):
    x0, y0, x1, y1 = picture.box
    pitch = picture.grid_size[0] * 4
    return b"".join(bytes(picture.rgba[y * pitch + x0 * 4:y * pitch + x1 * 4]) for y in range(y0, y1))


@pytest.mark.parametrize("chunk_bytes", [512, 1536, 4096, 20480])
def test_a_picture_shows_the_last_whole_update_even_inside_a_file(tmpdir, chunk_bytes):
    # Files of several blocks hold the end of one update and the start of the next (or many
    # updates); raw records straddle files.
    pieces, pictures = _session()
    directory = str(tmpdir.join("rec"))
    reader = _record(directory, b"".join(pieces), chunk_bytes)
    ends = []  # the file (one a second) by which each update had fully arrived
    total = 0
    for piece in pieces:
        total += len(piece)
        ends.append((total - 1) // chunk_bytes)
    for use_index in (False, True):
        timeline = Timeline(directory, use_index=use_index)
        seconds = [n + 0.5 for n in range(reader.count)] + [3.0, 0.0, reader.end_seconds]
        for t in seconds:
            done = [i for i, end in enumerate(ends) if end <= t]
            picture = timeline.picture(t)
            if not done:
                assert picture is None, t
                continue
            assert _visible(picture) == pictures[done[-1]], (chunk_bytes, t, done[-1])
            # What the canvas shows is what the module holds.
            assert _visible(picture) == frame_rgba(W, H)[0]


def _length(recorded, offset):
    word = struct.unpack_from("<H", recorded, layout.CHUNK_HEADER_BYTES + offset + 2)[0]
    return FLAT_BYTES if word & 0x4000 else RAW_BYTES


def test_update_starts_are_found_as_the_decoder_finds_them(tmpdir):
    # The scan finds a start in a file exactly when the decoder reported a first tile, and past
    # the file's first 1024 bytes exactly when the writer's second call did. Files of 3 and 8
    # blocks: some hold one update's start at their front, some several.
    pieces, _ = _session(count=6, seed=7)
    stream = b"".join(pieces)
    tiles = ((W + 15) // 16, (H + 15) // 16)
    found = early_only = later = 0
    for chunk_bytes in (1536, 4096):
        reader = _record(str(tmpdir.join("rec%d" % chunk_bytes)), stream, chunk_bytes)
        previous = None
        for chunk in reader.chunks():
            needed, size = chunk.header[:2]
            carried = updates.pending_word(previous, size) if needed else None
            starts = updates.scan(chunk.data, tiles[0], tiles[1], carried)[0]
            found += len(starts)
            index = chunk.number - reader.first
            assert bool(starts) == reader.update_flags[index], chunk.number
            late = [offset for offset, _ in starts
                    if offset and offset + _length(chunk.data, offset) > layout.EARLY_BYTES]
            assert bool(late) == reader.later_flags[index], chunk.number
            if not late:
                # The walk through the front alone finds them all.
                early = updates.scan(chunk.data, tiles[0], tiles[1], carried,
                                     limit=layout.EARLY_BYTES)[0]
                assert early == starts, chunk.number
            early_only += bool(starts) and not late
            later += bool(late)
            previous = chunk.data
    assert found >= 6 and early_only >= 1 and later >= 1


FLAG_LIES = [
    # (what, flags of file N as the times file then says)
    ("no update start flagged", lambda n, f: 0),
    ("starts flagged on odd files only", lambda n, f: f if n % 2 else 0),
    ("later starts cleared", lambda n, f: f & ~layout.FLAG_LATER_START),
    ("a later start on every file", lambda n, f: f | layout.FLAG_UPDATE_START | layout.FLAG_LATER_START),
]


@pytest.mark.parametrize("what, change", FLAG_LIES, ids=[row[0] for row in FLAG_LIES])
@pytest.mark.parametrize("use_index", [True, False])
def test_flags_that_lie_are_caught_by_the_replay_and_the_data_wins(tmpdir, what, change, use_index):
    # Files of 8 blocks: some hold an update's start at the front, some past it, some none.
    pieces, _ = _session(count=10, seed=7)
    directory = str(tmpdir.join("rec"))
    reader = _record(directory, b"".join(pieces), 4096)
    honest = inspect(directory)
    assert honest["flag_problems"] == []
    times = [reader.time_of(n) for n in reader.numbers]
    wanted = _pictures(directory, times, use_index)
    assert len(set(wanted)) > 2
    sessionkit.relabel_times(directory, change)
    lying = inspect(directory)
    assert lying["updates"] == honest["updates"] and lying["chain_ok"]
    assert lying["flag_problems"] and all("; going by the data" in p for p in lying["flag_problems"])
    if use_index:
        # The index is built with the lie in place: its replay checks every file first.
        import shutil
        shutil.rmtree(os.path.join(directory, layout.INDEX_DIR))
    told = []
    pictures = _pictures(directory, times, use_index, told.append)
    if use_index:
        assert pictures == wanted
    else:
        # Without the index a file is checked once played: a picture found before the files
        # after it were played went by their flags' word, the last one by the data.
        assert pictures[-1] == wanted[-1]
    told = [line for line in told if "the times file says" in line]
    assert told and set(told) <= set(lying["flag_problems"])


def _pictures(directory, times, use_index, report=None):
    """The visible picture at each time (None before the first whole update), read at once:
    the canvas is the timeline's own."""
    timeline = Timeline(directory, use_index=use_index, report=report)
    pictures = []
    for seconds in times:
        picture = timeline.picture(seconds)
        pictures.append(None if picture is None else _visible(picture))
    return pictures


def test_the_bare_layout_keeps_the_even_spread(tmpdir):
    # Written by a plain script: data files and the head file, no times file.
    pieces, pictures = _session(count=4)
    stream = b"".join(pieces)
    directory = str(tmpdir.join("plain"))
    count = sessionkit.write_bare_recording(directory, W, H, stream, 512, 4)
    reader = Reader(directory)
    assert (reader.clock, reader.times_problem, reader.start_utc) == ("even", None, None)
    assert reader.time_of(count - 1) == pytest.approx((count - 1) * 4.0 / count)
    assert reader.end_seconds == reader.time_of(count - 1)
    report = inspect(directory)
    assert report["chain_ok"] and report["clock"] == "even" and report["updates"] == 4
    picture = Timeline(directory, use_index=False).picture(reader.end_seconds)
    assert _visible(picture) == pictures[-1]


def _recorded(tmpdir):
    pieces, _ = _session(count=3)
    directory = str(tmpdir.join("rec"))
    _record(directory, b"".join(pieces), 512)
    return directory


def _append(directory, data):
    with open(layout.times_path(directory), "ab") as f:
        f.write(data)


def _rewrite(directory, change):
    path = layout.times_path(directory)
    with open(path, "rb") as f:
        data = f.read()
    files.write_atomic(path, change(data))


def _fifo(directory):
    os.remove(layout.times_path(directory))
    os.mkfifo(layout.times_path(directory))


TIMES_DAMAGE = [
    # (what is done to the times file, clock, problem starts, torn bytes)
    ("torn tail", lambda d: _append(d, b"\x07" * 13), "recorded", None, 13),
    ("tail of zeros", lambda d: _append(d, b"\0" * 40), "recorded", None, 40),
    ("record of a file not written", lambda d: _append(d, layout.pack_time_record(999, 0, 5)),
     "recorded", None, 0),
    ("last record lost", lambda d: _rewrite(d, lambda b: b[:len(b) - 3 * layout.TIME_RECORD_BYTES]),
     "even", "no time for 1 of the", 0),
    ("bad magic", lambda d: _rewrite(d, lambda b: b"XXXXXXXX" + b[8:]), "even", "not a times file", 0),
    ("short preamble", lambda d: _rewrite(d, lambda b: b[:10]), "even", "10 bytes, shorter", 0),
    ("a FIFO", _fifo, "even", "a pipe (FIFO), not a regular file", 0),
    # A feature this build does not know may change what every record means.
    ("a newer writer's feature", lambda d: _rewrite(d, lambda b: b[:16] + b"\x00\x01\x00\x00" + b[20:]),
     "even", "written by a newer fbrec (features 0x100, which this one does not know)", 0),
    # The reserved word is not read.
    ("reserved word set", lambda d: _rewrite(d, lambda b: b[:20] + b"\xff" * 4 + b[24:]),
     "recorded", None, 0),
]


@pytest.mark.parametrize("what, damage, clock, problem, torn", TIMES_DAMAGE,
                         ids=[row[0] for row in TIMES_DAMAGE])
def test_a_damaged_times_file_is_named_and_never_trusted(tmpdir, what, damage, clock, problem, torn):
    directory = _recorded(tmpdir)
    damage(directory)
    reader = Reader(directory)
    assert reader.clock == clock
    assert reader.torn_time_bytes == torn
    if problem is None:
        assert reader.times_problem is None
        assert [reader.time_of(n) for n in reader.numbers] == [float(n) for n in reader.numbers]
    else:
        assert reader.times_problem.startswith(layout.times_path(directory) + ": " + problem)
        assert inspect(directory)["times_problem"] == reader.times_problem


def test_the_times_file_follows_the_rolling_window_and_stays_small(tmpdir):
    pieces, _ = _session(count=8)
    stream = b"".join(pieces) * 20
    directory = str(tmpdir.join("rec"))
    clock = frames.FakeClock()
    reader = _record(directory, stream, 512, clock=clock, keep_seconds=30)
    assert reader.clock == "recorded" and reader.first > 100 and reader.count == 30
    assert [reader.time_of(n) for n in reader.numbers] == [float(i) for i in range(30)]
    # The records of removed files are dropped once they are the greater part: records of the
    # files kept, end marks, and no more than as many again.
    records = (os.path.getsize(layout.times_path(directory)) - 24) // layout.TIME_RECORD_BYTES
    assert records <= 2 * (2 * 30 + 64)
    assert reader.end_seconds == 30.0  # closed a second after the last file


# (seconds after the first chunk at which close() is told the recording was stopped, the end
# a reader finds)
@pytest.mark.parametrize("end, expected", [
    (120.0, 120.0),  # exactly, though the first chunk's own time rounds at half a microsecond
    (0.1, 0.25),     # never before the last chunk
    (300.0, 200.0),  # never past the moment of closing
    (None, 200.0),   # that moment
])
def test_the_end_mark_goes_where_close_is_told_within_the_chunks_and_now(tmpdir, end, expected):
    pieces, _ = _session(count=2)
    directory = str(tmpdir.join("rec"))
    clock = frames.FakeClock(now=1861.1355171564196)
    writer = Writer(directory, W, H, clock=clock)
    clock.now = first = 1861.1674636564196  # 31946.5 microseconds after the start
    writer.append(pieces[0])
    clock.now = first + 0.25
    writer.append(pieces[1])
    clock.now = first + 200
    writer.close(None if end is None else first + end)
    assert Reader(directory).end_seconds == expected


def test_a_head_rewrite_marks_the_chunks_time_not_when_it_was_written(tmpdir):
    # A recorder stopped at a set time right after its last chunk once read as longer: the
    # head rewrite the chunk brought on marked the moment its writing was done.
    pieces, _ = _session(count=2)
    directory = str(tmpdir.join("rec"))
    clock = frames.FakeClock()
    start = clock.now
    writer = Writer(directory, W, H, clock=clock)
    writer.append(pieces[0])
    clock.now = start + 1.5  # the head and a sync are due
    writer.append(pieces[1], start + 1.25)
    writer.close(start + 1.25)
    assert Reader(directory).end_seconds == 1.25


def test_idle_cuts_map_both_ways():
    cuts = IdleCuts([1.0, 2.0, 10.0, 11.0, 30.0], 0.0, 40.0, limit=2.0)
    table = [(0.0, 0.0), (2.0, 2.0), (4.0, 4.0), (9.0, 4.0), (10.0, 4.0), (11.0, 5.0),
             (13.0, 7.0), (30.0, 7.0), (31.0, 8.0), (40.0, 9.0)]
    for recording, output in table:
        assert cuts.output(recording) == pytest.approx(output), recording
    assert cuts.length == pytest.approx(9.0)
    # Back: a change keeps its time; a time inside a cut is where the cut begins.
    for recording in (0.0, 2.0, 11.0, 13.0, 31.0):
        assert cuts.recording(cuts.output(recording)) == pytest.approx(recording)
    assert cuts.next_change(20.0) == 30.0 and cuts.next_change(10.5) is None
    assert IdleCuts([1.0], 0.0, 40.0).length == 40.0


def _with_records(directory, records):
    """The times file with `records(number, micros)` put in after the record of file 1, as a
    later writer that adds records as the recording goes would have them."""
    def insert(data):
        parsed = layout.parse_times(data)
        index = [r[0] == 1 and not r[1] & layout.FLAG_END for r in parsed.records].index(True)
        cut = 24 + (index + 1) * layout.TIME_RECORD_BYTES
        return data[:cut] + b"".join(records(*parsed.records[index][::2])) + data[cut:]
    _rewrite(directory, insert)


# Records of a later build, made from (number, micros) of the file time they follow.
LATER_RECORDS = [
    # As a later writer adds them: to builds from before kinds, an end mark at a time reached.
    ("a new kind as a later writer puts it",
     lambda number, micros: [layout.pack_time_record(number, layout.FLAG_END, micros, kind=7)]),
    ("a new kind claiming the file's time",
     lambda number, micros: [layout.pack_time_record(number, 0, micros + 500000, kind=1)]),
    ("a file time with a flag this build does not know",
     lambda number, micros: [layout.pack_time_record(number, 8, micros + 500000)]),
    ("an end mark with a flag this build does not know",
     lambda number, micros: [layout.pack_time_record(number, layout.FLAG_END | 0x100, 1 << 50)]),
    ("new kinds with every bit set",
     lambda number, micros: [layout.pack_time_record(0xFFFFFFFF, 0xFFFF, -(1 << 63), kind=0xFFFF),
                             layout.pack_time_record(number, 0, 1 << 62, kind=2)]),
]


def _account_of(directory, use_index, seconds):
    """What every reader makes of a recording: the times of its files and its end, its account
    (as info and the web list give it), its keyframes and the pictures a timeline shows at
    each of `seconds`."""
    timeline = Timeline(directory, use_index=use_index, save_index=False)
    reader = timeline.reader
    account = timeline.account().as_dict()
    del account["directory"]
    report = inspect(directory)
    keyframes = [k["number"] for k in timeline.seeker.index.keyframes] if use_index else None
    pictures = []
    for t in seconds:
        picture = timeline.picture(t)
        pictures.append(None if picture is None else _visible(picture))
    return ([reader.time_of(n) for n in reader.numbers], reader.end_seconds, reader.clock,
            reader.times_problem, account, report["times_problem"], report["duration"],
            keyframes, pictures)


@pytest.mark.parametrize("what, records", LATER_RECORDS, ids=[row[0] for row in LATER_RECORDS])
def test_records_this_build_does_not_know_are_passed_over(tmpdir, what, records):
    # Once a record with a flag unknown here was taken as a file's time: file 1 moved to 1.5 s
    # and no reader said a word.
    directory = _recorded(tmpdir)
    seconds = [n * 0.5 for n in range(int(Reader(directory).end_seconds * 2) + 2)]
    for use_index in (False, True):
        before = _account_of(directory, use_index, seconds)
        changed = str(tmpdir.join("changed-%s" % use_index))
        __import__("shutil").copytree(directory, changed)
        _with_records(changed, records)
        after = _account_of(changed, use_index, seconds)
        assert after == before
        assert after[0] == [float(n) for n in range(len(after[0]))] and after[3] is None
