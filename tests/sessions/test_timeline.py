"""Pictures read run by run as the timeline plays on equal the frame read whole (2.7 and 3)."""

from __future__ import absolute_import, division

import pytest

import frames
from fbrec import files, layout
from fbrec.recording import Reader, Writer, frame_rgba
from fbrec.timeline import Timeline

W, H = 1000, 40  # wide: a shrink run on across many tiles drifts from one per tile


@pytest.fixture(scope="module")
def noisy(tmpdir_factory):
    """Random pixels: any difference at a tile's edge shows."""
    directory = str(tmpdir_factory.mktemp("noisy").join("rec"))
    stream, _ = frames.session_stream(W, H, frames=12, seed=9)
    clock = frames.FakeClock()
    with Writer(directory, W, H, clock=clock) as writer:
        for offset in range(0, len(stream), 1024):
            writer.append(stream[offset:offset + 1024])
            clock.now += 0.1
    return directory


def _visible(picture):
    x0, y0, x1, y1 = picture.box
    pitch = picture.grid_size[0] * 4
    return b"".join(bytes(picture.rgba[y * pitch + x0 * 4:y * pitch + x1 * 4]) for y in range(y0, y1))


@pytest.mark.parametrize("scale", [1.0, 0.5, 0.25, 0.75, 0.99])
def test_pictures_played_on_equal_the_whole_frame(noisy, scale):
    timeline = Timeline(noisy, scale=scale, use_index=False)
    reader = Reader(noisy)
    steps = [k * 0.1 for k in range(reader.count)]
    for seconds in steps + [1.0, 0.0]:  # on file by file, then back
        picture = timeline.picture(seconds)
        if picture is None:
            continue  # before the first whole update
        assert _visible(picture) == frame_rgba(W, H, scale)[0], (scale, seconds)


@pytest.mark.parametrize("count, seconds", [(154, 15), (86, 9), (7, 3), (36000, 3600)])
def test_the_time_of_each_file_finds_that_file(tmpdir, count, seconds):
    # Exported frame k at the head's rate is at k * seconds / count: float rounding must not
    # land it on the file before.
    directory = str(tmpdir)
    files.write_atomic(layout.head_path(directory), layout.pack_head(5, count, seconds))
    reader = Reader(directory)
    assert [reader.number_at(reader.time_of(n)) for n in reader.numbers] == list(reader.numbers)
