"""The times file read by offset, the data files listed as bits and the head's count probed by
name: what readers of a long recording take, against what reading it whole gives. Also on the
real 2.7."""

from __future__ import absolute_import, division

import bisect
import contextlib
import os
import random

import pytest

from fbrec import files, layout, timestable
from fbrec.present import PAGE_NUMBERS, Present, probed_run_end
from fbrec.recording import MAX_MISSING_RUN, Reader

from sessionkit import LONG_STEP_US, remove_long_recording, write_long_recording

# Past CHECKED_RECORDS (a file time and half an end mark each), so the long way is taken.
FILES = 50000
CHANGE_EVERY = 7000


def _brute_run_end(ordered, start, stop, gap):
    end = start
    for number in ordered[bisect.bisect_left(ordered, start):bisect.bisect_left(ordered, stop)]:
        if number - end > gap:
            break
        end = number + 1
    return end


@pytest.mark.parametrize("seed", range(6))
def test_present_answers_as_the_set_of_numbers_did(seed):
    rng = random.Random(seed)
    # Dense runs, runs with holes, lone numbers far off and runs across page edges.
    numbers = set()
    for _ in range(rng.randrange(1, 6)):
        low = rng.choice([0, rng.randrange(10 ** 6), PAGE_NUMBERS * rng.randrange(50) - 3])
        low = max(low, 0)
        keep = rng.choice([1.0, 0.999, 0.5, 0.001])
        numbers.update(n for n in range(low, low + rng.randrange(1, 5000)) if rng.random() < keep)
    numbers.update(rng.randrange(1 << 32) for _ in range(3))
    present = Present(numbers)
    assert len(present) == len(numbers) and bool(present)
    assert present.lowest() == min(numbers)
    ordered = sorted(numbers)
    probes = ordered[::97] + [rng.randrange(2 * 10 ** 6) for _ in range(50)]
    for start in probes:
        for stop in (start + 1, start + 1500, start + 10 ** 6):
            assert present.count(start, stop) == \
                bisect.bisect_left(ordered, stop) - bisect.bisect_left(ordered, start)
            for gap in (0, 3, MAX_MISSING_RUN):
                want = _brute_run_end(ordered, start, stop, gap)
                assert present.run_end(start, stop, gap) == want, (start, stop, gap)
                asked = []
                assert probed_run_end(lambda n: asked.append(n) or n in numbers,
                                      start, stop, gap) == want, (start, stop, gap)
                # Bounded by the numbers reached, however far stop lies.
                assert len(asked) <= (gap + 1) * (1 + present.count(start, want))
        assert (start in present) == (start in numbers)
        later = ordered[bisect.bisect_left(ordered, start):]
        assert present.lowest(start) == (later[0] if later else None)
    assert not Present() and Present().lowest() is None


def test_probing_a_dense_run_asks_one_number_in_a_run_of_missing_allowed():
    asked = []
    stop = 10 ** 6
    assert probed_run_end(lambda n: asked.append(n) or n < stop, 0, 1 << 32, MAX_MISSING_RUN) \
        == stop
    # and, at the end, the run after the last number present, found missing twice at most.
    assert len(asked) <= stop // (MAX_MISSING_RUN + 1) + 2 * (MAX_MISSING_RUN + 1)


def _listed_count(directory, first, listed):
    """The head's count as a listing of the whole directory takes it."""
    present = Present(n for n in map(layout.data_number, os.listdir(directory)) if n is not None)
    end = present.run_end(first, first + listed, MAX_MISSING_RUN)
    if end == first + listed:
        while end in present:
            end += 1
    return end - first


# (what is under the data files' names, the head's (first, listed)): the count a reader takes
# by probing names is the one a listing gave, whatever lies there.
_GAP = MAX_MISSING_RUN


@pytest.mark.parametrize("layout_of, head", [
    ("dense", (0, 3000)),
    ("dense", (0, 2000)),             # files follow on past the head (written since)
    ("dense", (0, 0xFFFFFFFF)),       # a head claiming far too much
    ("dense", (5, 10)),               # a rolling window's first
    ("run of the most missing", (0, 4000)),
    ("run of one too many", (0, 4000)),
    ("run of one too many", (0, 0xFFFFFFFF)),
    ("first missing", (0, 3000)),
    ("pipes and links", (0, 3000)),
    ("pipes and links", (0, 0xFFFFFFFF)),
])
def test_the_heads_count_probed_is_the_one_a_listing_gives(tmpdir, monkeypatch, layout_of, head):
    directory = str(tmpdir.join("rec"))
    os.mkdir(directory)
    numbers = set(range(3000))
    if layout_of == "run of the most missing":
        numbers -= set(range(1000, 1000 + _GAP))
    elif layout_of == "run of one too many":
        numbers -= set(range(1000, 1001 + _GAP))
    elif layout_of == "first missing":
        numbers -= set(range(0, 7))
    for number in numbers:
        path = layout.data_path(directory, number)
        if layout_of == "pipes and links" and number % 500 == 499:
            if number % 1000 == 499:
                os.mkfifo(path)
            else:
                os.symlink("/dev/zero", path)
        else:
            open(path, "wb").close()
    files.write_atomic(layout.head_path(directory), layout.pack_head(head[0], head[1], 300))
    listings = []
    names = files.names
    monkeypatch.setattr(files, "names", lambda d: listings.append(d) or names(d))
    reader = Reader(directory)
    assert reader.count == _listed_count(directory, *head)
    damaged = [str(p) for p in reader.problems if "claims" in str(p)]
    assert bool(damaged) == (head[0] + reader.count < head[0] + head[1])
    # Only a head that claims files not there has the directory listed, to say how many are.
    assert bool(listings) == bool(damaged)
    # A pipe or a link under a data file's name is passed over, named, as it is read.
    if layout_of == "pipes and links":
        chunk = reader.chunk(499)
        assert chunk.problem is not None and "pipe" in chunk.problem, chunk.problem


def test_a_times_file_just_under_the_old_cap_reads_as_it_did(tmpdir):
    # A times file of today's format as big as readers once took whole (2^22 records), read
    # by offset: every file's time, its flags and the end are those the records hold.
    path = str(tmpdir.join("rec"))
    os.mkdir(path)
    records = (1 << 22) - 1
    files = records * 2 // 3
    with open(layout.times_path(path), "wb") as f:
        f.write(layout.pack_times_preamble(123456789))
        out = []
        for n in range(files):
            out.append(layout.pack_time_record(n, n % 3 & 1 | (n % 5 == 0) * 4 if n % 3 else 0,
                                               n * 1000 + n % 7))
            if n % 2:
                out.append(layout.pack_time_record(n + 1, layout.FLAG_END, n * 1000 + 500))
            if len(out) > 50000:
                f.write(b"".join(out))
                out = []
        f.write(b"".join(out))
    table = timestable.open_table(path)
    assert table.problem is None and not table.checked and table.torn_bytes == 0
    assert table.start_us == 123456789
    rng = random.Random(1)
    for n in [0, 1, 2, files // 2, files - 2, files - 1] + [rng.randrange(files) for _ in range(500)]:
        flags = n % 3 & 1 | (n % 5 == 0) * 4 if n % 3 else 0
        assert table.lookup(n) == (n * 1000 + n % 7, flags), n
    assert table.lookup(files) is None
    assert table.end_us == (files - 1) * 1000 + 500 - (0 if (files - 1) % 2 else 500)
    middle = files // 2
    assert [r[0] for r in table.file_records(middle)][:3] == [middle, middle + 1, middle + 2]
    assert [r[0] for r in table.file_records_back(middle)][:2] == [middle - 1, middle - 2]
    table.close()


@pytest.fixture(scope="module")
def long_recording(tmpdir_factory):
    base = tmpdir_factory.mktemp("long")
    directory, spare = str(base.join("rec")), str(base.join("spare"))
    os.mkdir(spare)
    write_long_recording(directory, FILES, CHANGE_EVERY, spare)
    yield directory
    remove_long_recording(directory)


def _times(reader):
    return list(reader.file_times())


@contextlib.contextmanager
def _damaged(directory, change):
    """The long recording with `change` made to its times file's bytes, put back after."""
    path = layout.times_path(directory)
    with open(path, "rb") as f:
        data = f.read()
    try:
        with open(path, "wb") as f:
            f.write(change(data))
        yield directory
    finally:
        with open(path, "wb") as f:
            f.write(data)


def _record_at(data, number):
    """The offset of file `number`'s time record."""
    return layout.TIMES_PREAMBLE_BYTES + (number + number // 2) * layout.TIME_RECORD_BYTES


def _flip(number):
    def change(data):
        changed = bytearray(data)
        changed[_record_at(data, number) + 9] ^= 0x40
        return bytes(changed)
    return change


def _insert(number, record):
    def change(data):
        at = _record_at(data, number)
        return data[:at] + record + data[at:]
    return change


# (what is done to a long times file, (clock, torn bytes), the files whose time changes to
# the next file's)
LONG_DAMAGE = [
    ("untouched", lambda d: d, ("recorded", 0), []),
    ("torn tail", lambda d: d + b"\x07" * 13, ("recorded", 13), []),
    ("tail of zeros", lambda d: d + b"\0" * 40, ("recorded", 40), []),
    # Inside a long file a bad record is found where it is read: passed over, the file it
    # timed takes the next one's time; the clock stays.
    ("a record inside damaged", _flip(30001), ("recorded", 0), [30001]),
    ("a record of a new kind inside",
     _insert(20000, layout.pack_time_record(0xFFFFFFFF, 0xFFFF, -(1 << 63), kind=0xFFFF)),
     ("recorded", 0), []),
    ("the last file's record lost",
     lambda d: d[:_record_at(d, FILES - 1)] + d[_record_at(d, FILES - 1) +
                                                layout.TIME_RECORD_BYTES:],
     ("even", 0), None),
]


@pytest.mark.parametrize("what, change, state, moved", LONG_DAMAGE,
                         ids=[row[0] for row in LONG_DAMAGE])
def test_a_long_times_file_is_checked_where_it_is_read(long_recording, what, change, state,
                                                       moved):
    with _damaged(long_recording, change):
        reader = Reader(long_recording)
        _check_long_reading(reader, state, moved)


def _check_long_reading(reader, state, moved):
    assert (reader.clock, reader.torn_time_bytes) == state
    if moved is None:
        assert reader.times_problem.endswith("no time for 1 of the %d files present (the "
                                             "first: %d.out)" % (FILES, FILES - 1))
        return
    expected = [n * LONG_STEP_US / 1e6 for n in range(FILES)]
    for n in moved:
        expected[n] = expected[n + 1]
    assert _times(reader) == expected
    assert [reader.time_of(n) for n in range(0, FILES, 997)] == expected[::997]
    for n in (0, 7, FILES // 3, FILES - 1):
        assert reader.number_at(expected[n] + 0.01) == n
    assert reader.end_seconds == FILES * LONG_STEP_US / 1e6
    # The files that hold an update start, forwards and backwards.
    changes = list(range(0, FILES, CHANGE_EVERY))
    assert list(reader.flagged()) == changes
    assert list(reader.flagged(stop=CHANGE_EVERY * 3 + 1, backwards=True)) == changes[3::-1]
