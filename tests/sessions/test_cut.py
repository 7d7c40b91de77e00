"""fbrec cut and cat: stretches of recordings as recordings, compared picture by picture with
the recordings they came from (Python 3)."""

from __future__ import absolute_import, division

import json
import os
import random

import pytest

import frames
from fbrec import cut, layout
from fbrec.errors import FbrecError
from fbrec.recording import Reader, Writer
from fbrec.stream import Encoder
from fbrec.summary import inspect
from fbrec.timeline import Timeline
from tool import fbrec

W, H = 96, 64
START_US = 1700000000 * 10 ** 6


def _record(directory, chunk_bytes, updates=12, seed=3, size=(W, H)):
    """A recording of random updates cut into chunks of chunk_bytes, a quarter second for every
    512 bytes (some 15 s in all), its wall-clock start START_US: records straddle files, files
    hold the end of one update and the start of another."""
    seconds_apart = 0.25 * chunk_bytes / 512
    rng = random.Random(seed)
    width, height = size
    encoder = Encoder(width, height)
    frame = frames.random_frame(rng, width, height)
    stream = [encoder.update(frame)]
    for _ in range(updates - 1):
        frame = frames.changed_frame(rng, frame, width, height, 4)
        stream.append(encoder.update(frame))
    stream = b"".join(stream)
    clock = frames.FakeClock()
    with Writer(directory, width, height, clock=clock, start_us=START_US) as writer:
        for offset in range(0, len(stream), chunk_bytes):
            writer.append(stream[offset:offset + chunk_bytes])
            clock.now += seconds_apart
        clock.now += 1.0
    return Reader(directory)


def _pictures(directory, times):
    """The visible RGBA of the recording's picture at each time (None before any)."""
    timeline = Timeline(directory)
    out = []
    for t in times:
        picture = timeline.picture(t)
        if picture is None:
            out.append(None)
            continue
        x0, y0, x1, y1 = picture.box
        pitch = picture.grid_size[0] * 4
        out.append(b"".join(bytes(picture.rgba[y * pitch + x0 * 4:y * pitch + x1 * 4])
                            for y in range(y0, y1)))
    return out


def _black(pictures):
    # A cut starts with a whole picture: where its source had none yet, a black one.
    return [p if p is not None else bytes(bytearray(W * H * 3)).join([b""]) for p in pictures]


def _grid(length, step=0.125):
    return [i * step for i in range(int(length / step) + 1)] + [length]


def _same(source, copy, offset, length):
    times = _grid(length)
    expected = _pictures(source, [offset + t for t in times])
    got = _pictures(copy, times)
    for t, want, have in zip(times, expected, got):
        if want is None:
            assert have is None or have.strip(b"\0\xff") == b"" or set(have[0::4]) == {0}, t
        else:
            assert have == want, (offset, t)


@pytest.mark.parametrize("chunk_bytes", [512, 1536, 5120])
@pytest.mark.parametrize("start, end", [(3, 9), (3.3, 8.7), (0, 4), (7.1, None)])
def test_a_cut_shows_the_source_shifted_and_checks(tmpdir, chunk_bytes, start, end):
    source, out = str(tmpdir.join("rec")), str(tmpdir.join("cut"))
    reader = _record(source, chunk_bytes)
    end = reader.end_seconds if end is None else end
    made = cut.cut(source, out, start, end)
    assert abs(made.end_seconds - (end - start)) < 1e-6
    assert abs(made.start_utc - (reader.start_utc + start)) < 1e-6
    report = inspect(out)
    assert report["chain_ok"] and not report["times_problem"], report["problems"]
    _same(source, out, start, end - start)
