"""The web list's entry of a recording that changed between two looks: taken on from the last
look, it is what a fresh look gives, at the cost of the files added; where the files it counted
are no longer those (a --keep removal, the times rewritten, a file counted replaced, one missing
that came back) it is made afresh."""

import os

import pytest

from fbrec import datafile, files, layout
from fbrec.cli.web.catalogue import Catalogue
from fbrec.recording import Writer
from fbrec.stream import Encoder
from frames import FakeClock
from sessionkit import rewrite_data, text_frames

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
