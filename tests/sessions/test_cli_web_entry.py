"""The web list's entry of a recording that changed between two looks: taken on from the last
look, it is what a fresh look gives, at the cost of the files added; where the files it counted
are no longer those (a --keep removal, the times rewritten, a file counted replaced, one missing
that came back) it is made afresh."""

import os

import pytest

from fbrec import datafile, files, layout, timestable
from fbrec.cli.web.catalogue import Catalogue
from fbrec.recording import Writer
from fbrec.stream import Encoder
from frames import FakeClock
from sessionkit import (LONG_STEP_US, grow_long_recording, rewrite_data, text_frames,
                        write_long_recording)

W, H = 128, 96


class Growing(object):
    """A recording being made in root/rec on a clock moved by hand: a file at each time given."""

    def __init__(self, root, keep_seconds=None):
        self.directory = str(root / "rec")
        self.clock = FakeClock()
        self.origin = self.clock.now
        self.frames = iter(text_frames(W, H, 80))
        self.encoder = Encoder(W, H)
        self.writer = Writer(self.directory, W, H, keep_seconds=keep_seconds, clock=self.clock)

    def add(self, times, end=None):
        """Files at `times` (seconds from the start), then the head and an end mark at `end`
        (default: the last file's time)."""
        for t in times:
            self.clock.now = self.origin + t
            self.writer.append(self.encoder.update(next(self.frames)))
        if end is not None:
            self.clock.now = self.origin + end
        self.writer.sync()


@pytest.fixture
def opened(monkeypatch):
    """The data files whose stream bytes a look reads, by number, as they are read."""
    read, logical_size = [], datafile.logical_size
    monkeypatch.setattr(datafile, "logical_size",
                        lambda path: read.append(layout.data_number(os.path.basename(path))) or
                        logical_size(path))
    return read


def _fresh(root):
    return Catalogue(str(root)).describe("rec")


def _spans(entry):
    return [(s["from"], s["to"], s["files"]) for s in entry["activity"]["spans"]]


TENTHS = [i / 10.0 for i in range(11)]  # 11 files over a second


@pytest.mark.parametrize("first_end, later, end, spans", [
    # closer than the idle threshold to the last file: its span goes on
    (None, [1.5, 2.9], None, [(0, 2.9, 13)]),
    # after an idle stretch: the idle tail of the first look becomes a gap between two spans
    (None, [10, 10.5], None, [(0, 1, 11), (10, 10.5, 2)]),
    # after a quiet end that the writer marked: the recording was longer than its last file
    (6, [6.5], 7.5, [(0, 1, 11), (6.5, 6.5, 1)]),
    # no file, the end mark moved on: only the idle tail grows
    (6, [], 9, [(0, 1, 11)]),
], ids=["within the last span", "after an idle stretch", "after a quiet end", "no file"])
def test_an_entry_taken_on_after_growth_is_a_fresh_one(tmp_path, opened, first_end, later, end,
                                                       spans):
    growing = Growing(tmp_path)
    growing.add(TENTHS, first_end)
    catalogue = Catalogue(str(tmp_path))
    first = catalogue.describe("rec")
    assert (first["files"], first["duration"]) == (11, first_end or 1)
    del opened[:]
    growing.add(later, end)
    second = catalogue.describe("rec")
    assert opened == list(range(11, 11 + len(later)))  # the new files alone are read
    assert second == _fresh(tmp_path)
    assert second["files"] == 11 + len(later)
    assert second["duration"] == pytest.approx(end or later[-1])
    assert _spans(second) == pytest.approx(spans)
    assert second["stream_bytes"] > first["stream_bytes"] or not later
    growing.writer.close()


def _rewrite_times(directory, move):
    """The times file with file n's time (microseconds from the first) as move(n, it) says,
    renamed into place."""
    with open(layout.times_path(directory), "rb") as f:
        data = f.read()
    found = layout.parse_times(data)
    base = found.records[0][2]
    files.write_atomic(layout.times_path(directory), b"".join(
        [data[:layout.TIMES_PREAMBLE_BYTES]] +
        [layout.pack_time_record(n, flags, base + move(n, at - base))
         for n, flags, at in found.records]))


def _longer(directory, number):
    rewrite_data(layout.data_path(directory, number), lambda data: data + bytes(64))


def _gone(directory, number):
    # Back after the first look, which counted none of it.
    path = layout.data_path(directory, number)
    os.rename(path, path + ".away")
    return lambda: os.rename(path + ".away", path)


@pytest.mark.parametrize("change, differs", [
    (lambda d: _rewrite_times(d, lambda n, at: 2 * at), "activity"),
    # the last file's time as it was: only the rewrite itself tells
    (lambda d: _rewrite_times(d, lambda n, at: 3 * 10 ** 6 if n == 5 else at), "activity"),
    (lambda d: _longer(d, 10), "stream_bytes"),
    (lambda d: _longer(d, 0), "stream_bytes"),
    ("missing, then back", "stream_bytes"),
], ids=["times rewritten", "a time in the middle rewritten", "the last file counted replaced", "the first file replaced",
        "a file missing, then back"])
def test_an_entry_whose_files_changed_is_made_afresh(tmp_path, change, differs):
    growing = Growing(tmp_path)
    growing.add(TENTHS[:6] + [5 + t for t in TENTHS[6:]])
    growing.writer.close()
    directory = growing.directory
    back = _gone(directory, 4) if change == "missing, then back" else None
    catalogue = Catalogue(str(tmp_path))
    first = catalogue.describe("rec")
    if back:
        back()
    else:
        change(directory)
    second = catalogue.describe("rec")
    assert second == _fresh(tmp_path)
    assert second[differs] != first[differs]


def test_a_keep_removal_makes_the_entry_afresh(tmp_path, opened):
    growing = Growing(tmp_path, keep_seconds=3)
    growing.add([i / 2.0 for i in range(8)])
    catalogue = Catalogue(str(tmp_path))
    first = catalogue.describe("rec")
    del opened[:]
    growing.add([4 + i / 2.0 for i in range(8)])
    second = catalogue.describe("rec")
    kept = sorted(layout.data_number(n) for n in os.listdir(growing.directory)
                  if layout.data_number(n) is not None)
    assert kept[0] > 0 and opened == kept  # every file present read again, from the new first
    assert second == _fresh(tmp_path)
    growing.writer.close()


@pytest.mark.parametrize("make, kind", [
    (lambda path, outside: os.symlink(outside, path), "a symbolic link"),
    (lambda path, outside: os.mkfifo(path), "a pipe (FIFO)"),
], ids=["link", "fifo"])
def test_a_file_added_that_is_not_a_regular_one_refuses_the_recording(tmp_path, make, kind):
    # Nothing kept is taken on past it: once it is a regular file, the entry is a fresh one.
    growing = Growing(tmp_path / "root")
    growing.add(TENTHS)
    growing.writer.close()
    root, directory = tmp_path / "root", growing.directory
    outside = str(tmp_path / "outside.out")
    with open(outside, "wb") as f:
        f.write(files.read_whole(layout.data_path(directory, 1)))
    catalogue = Catalogue(str(root))
    assert catalogue.describe("rec")["problem"] is None
    added = layout.data_path(directory, 11)
    make(added, outside)
    refused = catalogue.describe("rec")
    assert refused["problem"] == "11.out: %s, not a regular file" % kind
    assert refused == _fresh(root)
    os.remove(added)
    os.link(outside, added)
    whole = catalogue.describe("rec")
    assert whole["problem"] is None and whole["files"] == 12
    assert whole == _fresh(root)


# Past what a times file is checked whole at (its records, end marks among them): a reader
# checks its ends only, and reads it a block at a time.
LONG_FILES = 70000


def _time_in_place(directory, number, micros):
    """File `number`'s time record made to say `micros`, written over in place."""
    path = layout.times_path(directory)
    with open(path, "r+b") as f:
        data = f.read()
        count = (len(data) - layout.TIMES_PREAMBLE_BYTES) // layout.TIME_RECORD_BYTES
        decoded = layout.decode_time_records(data, layout.TIMES_PREAMBLE_BYTES, count)
        at = [i for i, r in enumerate(decoded)
              if r[0] == number and r[2] == layout.KIND_FILE_TIME and not r[1] & layout.FLAG_END]
        f.seek(layout.TIMES_PREAMBLE_BYTES + at[0] * layout.TIME_RECORD_BYTES)
        f.write(layout.pack_time_record(number, decoded[at[0]][1], micros))


@pytest.mark.parametrize("past_end", [False, True], ids=["sound", "a time past the end"])
def test_a_long_recording_grown_is_described_as_afresh(tmp_path, opened, past_end):
    # A time past the end is held to it: once the recording outgrows that time it stands
    # where it says, so what was laid out on the old end does not go on.
    directory = str(tmp_path / "rec")
    os.mkdir(str(tmp_path / "spare"))
    write_long_recording(directory, LONG_FILES, 20000, str(tmp_path / "spare"))
    if past_end:
        _time_in_place(directory, 100, (LONG_FILES + 50) * LONG_STEP_US)
    assert not timestable.open_table(directory).checked
    catalogue = Catalogue(str(tmp_path))
    first = catalogue.describe("rec")
    del opened[:]
    grow_long_recording(directory, 100)
    second = catalogue.describe("rec")
    assert opened == list(range(LONG_FILES, LONG_FILES + 100))
    assert second["files"] == LONG_FILES + 100 and second["problem"] is None
    assert second == _fresh(tmp_path)
    if past_end:  # held to the first look's end, then where it says
        assert [_spans(first)[1][0], _spans(second)[1][0]] == [LONG_FILES / 10.0,
                                                                LONG_FILES / 10.0 + 5]
