# -*- coding: utf-8 -*-
"""Markers: put on a recording (also while it is recorded, also several at once), read back
on its clock, and hostile marks files (2.7 and 3)."""

from __future__ import absolute_import, division, unicode_literals

import os
import random
import shutil
import struct
import threading
import zlib

import pytest

import frames
import hostile
import sessionkit
from fbrec import files, layout, marks
from fbrec.errors import FbrecError, UsageError
from fbrec.recording import Reader, Writer

W, H = 96, 64
FILES = 8


def _stream(count):
    """The updates of `count` frames, each a few tiles changed from the one before."""
    return frames.random_updates(random.Random(2), W, H, count, 3)


def _recording(directory, count=FILES):
    """A recording of `count` files a second apart, closed a second after the last: files at
    0, 1, ... s on the times clock, its end at `count` s."""
    clock = frames.FakeClock()
    with Writer(directory, W, H, clock=clock) as writer:
        for piece in _stream(count):
            writer.append(piece)
            clock.now += 1.0
    return Reader(directory)


@pytest.fixture(scope="module")
def sound(tmpdir_factory):
    return _recording(str(tmpdir_factory.mktemp("marks").join("rec"))).directory


@pytest.fixture
def rec(sound, tmpdir):
    directory = str(tmpdir.join("rec"))
    shutil.copytree(sound, directory)
    return directory


def _texts(directory):
    found = marks.read_markers(Reader(directory))
    return [text for _, text in found.markers], found.problem


def test_markers_stay_where_they_were_put_while_keep_drops_files(tmpdir):
    # Put while the writer records (it holds the lock), on the times clock: when --keep has
    # dropped the files before them, they still mark the same moment, and those on files
    # dropped are gone.
    directory = str(tmpdir.join("rec"))
    clock = frames.FakeClock()
    with Writer(directory, W, H, clock=clock, keep_seconds=5) as writer:
        for n, piece in enumerate(_stream(12)):
            writer.append(piece)
            if n == 9:  # 9 s in: files from 4 s on are kept
                reader = Reader(directory)
                base = reader.base_us / 1e6
                assert (base, reader.end_seconds) == (4.0, 5.0)
                marks.add_marker(reader, 8.5 - base, "second ✓")
                marks.add_marker(reader, reader.end_seconds, "at the end")
                marks.add_marker(reader, 0.0, "on a file to be dropped")
            clock.now += 1.0
    reader = Reader(directory)
    base = reader.base_us / 1e6
    assert base == 7.0
    assert marks.read_markers(reader).markers == [(8.5 - base, "second ✓"),
                                                  (9.0 - base, "at the end")]
    assert marks.read_markers(reader).problem is None


def test_marks_put_at_once_all_land(rec):
    # The file is made by whichever comes first, and each append is whole.
    start = threading.Event()
    errors = []

    def put(worker):
        reader = Reader(rec)
        start.wait()
        try:
            for n in range(10):
                marks.add_marker(reader, worker + n / 10.0, "w%d n%d" % (worker, n))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)
    threads = [threading.Thread(target=put, args=(w,)) for w in range(4)]
    for thread in threads:
        thread.start()
    start.set()
    for thread in threads:
        thread.join()
    assert not errors
    found = marks.read_markers(Reader(rec))
    assert found.problem is None
    assert sorted(text for _, text in found.markers) == sorted(
        "w%d n%d" % (w, n) for w in range(4) for n in range(10))
    assert [t for t, _ in found.markers] == sorted(w + n / 10.0 for w in range(4) for n in range(10))
    assert [n for n in os.listdir(rec) if n.startswith(files.TEMP_PREFIX)] == []


def test_on_the_even_spread_a_marker_counts_from_a_file(tmpdir):
    # Without a times file the clock is the head's even spread from the first file present:
    # a marker counts from the file that was first, and goes with it.
    directory = str(tmpdir.join("bare"))
    count = sessionkit.write_bare_recording(directory, W, H, b"".join(_stream(4)), 512, 8)
    reader = Reader(directory)
    assert reader.clock == "even" and count > 4
    marks.add_marker(reader, 1.0, "one")
    assert marks.read_markers(Reader(directory)).markers == [(1.0, "one")]
    os.remove(layout.data_path(directory, 0))
    files.write_atomic(layout.head_path(directory), layout.pack_head(1, count - 1, 7))
    later = Reader(directory)
    marks.add_marker(later, later.time_of(3), "three")
    found = marks.read_markers(Reader(directory))
    assert found.problem is None and [text for _, text in found.markers] == ["three"]
    assert found.markers[0][0] == pytest.approx(later.time_of(3), abs=1e-6)  # whole microseconds


def test_a_marker_must_lie_within_the_recording_and_be_a_short_plain_text(rec):
    reader = Reader(rec)
    for seconds in (-0.5, reader.end_seconds + 0.01):
        with pytest.raises(UsageError):
            marks.add_marker(reader, seconds, "out")
    for text in ("", "a\nb", "bell\x07", "\u202egnp.exe", "x" * 257, "é" * 129):
        with pytest.raises(UsageError):
            marks.add_marker(reader, 1.0, text)
    assert not os.path.exists(layout.marks_path(rec))
    marks.add_marker(reader, 1.0, "é" * 128)  # 256 bytes
    marks.add_marker(reader, 2.0, "as bytes ✓".encode("utf-8"))  # a str of 2.7
    with pytest.raises(UsageError):
        marks.add_marker(reader, 2.0, b"\xff not UTF-8")
    assert _texts(rec) == (["é" * 128, "as bytes ✓"], None)


def test_shown_text_escapes_what_would_act_on_a_terminal():
    table = [("plain ✓", "plain ✓"), ("\x1b[2J", "\\u001b[2J"), ("a\u2028b", "a\\u2028b"),
             ("\u202eevil", "\\u202eevil"), ("\U000e0001tag", "\\U000e0001tag")]
    for text, shown in table:
        assert marks.shown_text(text) == shown
        assert (marks.text_problem(text) is None) == (text == shown)


# The marks file as another writer, a crash or an attacker leaves it.
def _record(kind, body):
    head = struct.pack("<HH", len(body), kind) + body
    return head + struct.pack("<I", zlib.crc32(head) & 0xFFFFFFFF)


def _marker(seconds, text):
    """A marker on the times clock; the recording's first file is at its 0 s."""
    return _record(1, struct.pack("<q", int(seconds * 1e6)) + text)


PREAMBLE = b"FBMARKS1" + bytes(bytearray(8))
ONE, TWO = _marker(1.0, b"one"), _marker(2.0, b"two")


def _contents(data):
    def make(path, outside):
        with open(path, "wb") as f:
            f.write(data)
    return make


def _flipped(record, at):
    data = bytearray(record)
    data[at] ^= 0x40
    return bytes(data)


def _huge(path, outside):
    with open(path, "wb") as f:
        f.write(PREAMBLE + ONE)
        f.truncate(4 << 30)


def _times_gone(path, outside):
    _contents(PREAMBLE + ONE)(path, outside)
    os.remove(layout.times_path(os.path.dirname(path)))


# (what, make(path, outside), texts read, problem (a part of it) or None, whether a mark goes on)
HOSTILE_MARKS = [
    ("sound", _contents(PREAMBLE + ONE + TWO), ["one", "two"], None, True),
    ("a kind of a later build between", _contents(PREAMBLE + ONE + _record(9, b"\xff" * 40) + TWO),
     ["one", "two"], None, True),
    ("a torn tail", _contents(PREAMBLE + ONE + TWO[:9]), ["one"], None, True),
    ("a torn record header", _contents(PREAMBLE + ONE + b"\x05"), ["one"], None, True),
    ("a bad check", _contents(PREAMBLE + _flipped(ONE, 13) + TWO), [],
     "damaged record at byte 16; the %d bytes from there passed over" % (len(ONE) + len(TWO)),
     False),
    ("text not UTF-8", _contents(PREAMBLE + _marker(1.0, b"\xff\xfeA") + TWO), ["two"],
     "1 marker passed over (byte 16: its text is not UTF-8)", True),
    ("past the end", _contents(PREAMBLE + _marker(FILES + 1.0, b"late") + TWO), ["two"],
     "at %.3f s, past the recording's end (%.3f s)" % (FILES + 1.0, FILES), True),
    # Before the first file present: on files --keep removed, not damage.
    ("before the files present", _contents(PREAMBLE + _marker(-3.0, b"early") + TWO), ["two"],
     None, True),
    ("a text too long", _contents(PREAMBLE + _marker(1.0, b"x" * 300) + TWO), ["two"],
     "a text of 300 bytes, more than 256", True),
    ("a body too short", _contents(PREAMBLE + _record(1, b"\x01\x02") + TWO), ["two"],
     "2 bytes, too short for a marker", True),
    ("counted from a file not there", _contents(
        PREAMBLE + _record(2, struct.pack("<Iq", 999, 0) + b"far") + TWO), ["two"],
     "counted from 999.out, past the files present", True),
    # Kept as written, escaped wherever shown.
    ("control characters", _contents(PREAMBLE + _marker(1.0, b"\x1b[2Jred")), ["\x1b[2Jred"],
     None, True),
    ("a newer writer's feature", _contents(b"FBMARKS1\x01\x00\x00\x00\x00\x00\x00\x00" + ONE), [],
     "written by a newer fbrec (features 0x1, which this one does not know)", False),
    ("not a marks file", _contents(b"NOTMARKS" + bytes(bytearray(8)) + ONE), [],
     "not a marks file", False),
    ("empty", _contents(b""), [], "0 bytes, shorter than its preamble", False),
    ("the times file gone", _times_gone, [],
     "on the recorded clock, which the times file does not give", True),
    ("a link out", lambda path, outside: os.symlink(os.path.join(outside, "victim.txt"), path), [],
     "a symbolic link, not a regular file", False),
    ("a FIFO", lambda path, outside: os.mkfifo(path), [], "a pipe (FIFO), not a regular file",
     False),
    ("a directory", lambda path, outside: os.mkdir(path), [], "a directory, not a regular file",
     False),
    ("4 GB", _huge, [], "4294967296 bytes, more than the %d" % marks.MAX_MARKS_BYTES, False),
]


@pytest.mark.parametrize("what, make, texts, problem, markable", HOSTILE_MARKS,
                         ids=[row[0] for row in HOSTILE_MARKS])
def test_a_hostile_marks_file_is_read_as_far_as_it_holds_and_never_written_through(
        rec, tmpdir, what, make, texts, problem, markable):
    outside = str(tmpdir.join("outside"))
    hostile.decoys(outside)
    path = layout.marks_path(rec)
    make(path, outside)
    around = hostile.tree(outside)
    assert _texts(rec)[0] == texts
    found = _texts(rec)[1]
    if problem is None:
        assert found is None
    else:
        assert found.startswith(path + ": ") and problem in found, found
    before = hostile.tree(rec)
    if markable:
        marks.add_marker(Reader(rec), 0.5, "new")
        after = _texts(rec)
        assert after[0] == (["new"] + texts if what != "the times file gone" else ["new"])
        assert after[1] == found
    else:
        with pytest.raises(FbrecError) as refused:
            marks.add_marker(Reader(rec), 0.5, "new")
        assert str(refused.value).startswith(path + ": ")
        assert hostile.tree(rec) == before
    assert hostile.tree(outside) == around


def test_a_recording_made_afresh_over_a_marked_one_has_none_of_its_markers(rec):
    marks.add_marker(Reader(rec), 1.0, "of the old recording")
    with Writer(rec, W, H, clock=frames.FakeClock(), replace=True) as writer:  # record --force
        writer.append(_stream(1)[0])
    assert not os.path.exists(layout.marks_path(rec))
    assert _texts(rec) == ([], None)
