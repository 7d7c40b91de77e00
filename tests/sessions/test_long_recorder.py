"""The recorder's memory flat over 10^6 chunks, and over 2 * 10^5 with --keep: nothing kept per
chunk but the window --keep needs (the recordings of millions of files themselves are in
test_long_recording.py)."""

import os
import tracemalloc

import pytest

from fbrec import layout
from fbrec.recording import Reader, Writer

from frames import FakeClock
from sessionkit import LONG_HEIGHT as HEIGHT, LONG_WIDTH as WIDTH, remove_long_recording


# (--keep, chunks a millisecond apart): the window of --keep is all the writer keeps per file.
@pytest.mark.parametrize("keep, chunks", [(None, 10 ** 6), (1.0, 2 * 10 ** 5)])
def test_the_recorders_memory_is_flat(tmp_path, keep, chunks):
    # Once every chunk kept its time and its record in memory: 115-119 bytes a chunk.
    directory = str(tmp_path / "rec")
    clock = FakeClock()
    writer = Writer(directory, WIDTH, HEIGHT, clock=clock, keep_seconds=keep)
    marks = []
    tracemalloc.start()
    try:
        for n in range(chunks):
            writer.append(b"")
            clock.now += 0.001
            if n % (chunks // 4) == chunks // 4 - 1:
                marks.append(tracemalloc.get_traced_memory()[0])
    finally:
        tracemalloc.stop()
        writer.close()
    try:
        assert marks[-1] - marks[0] < 256 * 1024, marks
        reader = Reader(directory)
        assert reader.first + reader.count == chunks and reader.clock == "recorded"
        if keep is not None:
            # The times file was rewritten from itself as --keep left its records stale.
            assert reader.count < 1100 and os.path.getsize(layout.times_path(directory)) < \
                24 + 20 * (4 * 1100 + 64)
            assert reader.time_of(reader.first + 10) == pytest.approx(0.010)
    finally:
        remove_long_recording(directory)
