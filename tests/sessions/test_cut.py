"""Cuts and joins of recordings (fbrec.cut), compared picture by picture with the recordings
they came from (Python 2.7 and 3)."""

from __future__ import absolute_import, division

import os
import random

import pytest

import frames
from fbrec import cut
from fbrec.account import utc_text
from fbrec.recording import Reader, Writer
from fbrec.stream import raw
from fbrec.stream import flat as stream_flat
from fbrec.summary import inspect
from fbrec.timeline import Timeline

W, H = 96, 64
START_US = 1700000000 * 10 ** 6


def padded(rng, width, height, updates):
    """A sender's stream: each update's records, the first marked, padded to a block's end."""
    return b"".join(frames.random_updates(rng, width, height, updates, 4))


def unpadded(rng, width, height, updates, kind="marked"):
    """Updates of a few flat and raw records each, one after the other without padding: update
    starts fall anywhere in a block, and in chunks of any size. kind "unmarked": no record has
    the first-tile bit, so every file is taken as it arrived."""
    tiles = [(tx, ty) for ty in range(height // 16) for tx in range(width // 16)]
    stream = []
    marked = kind != "unmarked"

    def pick(n):  # random() alone draws the same numbers on 2.7 and 3
        return int(rng.random() * n)
    for _ in range(updates * 3):
        for i in range(1 + pick(4)):
            tx, ty = tiles[pick(len(tiles))]
            if rng.random() < 0.4:
                stream.append(stream_flat(tx, ty, 1 + pick(0xFFFF), first=marked and not i))
            else:
                pixels = bytes(bytearray(pick(256) for _ in range(512)))
                stream.append(raw(tx, ty, pixels, first=marked and not i))
    return b"".join(stream)


def unmarked(rng, width, height, updates):
    return unpadded(rng, width, height, updates, kind="unmarked")


def record(directory, chunk_bytes, updates=12, seed=3, size=(W, H), kind=padded):
    """A recording of random updates cut into chunks of chunk_bytes, a quarter second for every
    512 bytes (some 15 s in all), its wall-clock start START_US: records straddle files, files
    hold the end of one update and the start of another."""
    seconds_apart = 0.25 * chunk_bytes / 512
    width, height = size
    stream = kind(random.Random(seed), width, height, updates)
    clock = frames.FakeClock()
    with Writer(directory, width, height, clock=clock, start_us=START_US) as writer:
        for offset in range(0, len(stream), chunk_bytes):
            writer.append(stream[offset:offset + chunk_bytes])
            clock.now += seconds_apart
        clock.now += 1.0
    return Reader(directory)


def pictures(directory, times):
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


def grid(length, step=0.125):
    return [i * step for i in range(int(length / step) + 1)] + [length]


def rgb(picture):
    return None if picture is None else b"".join(picture[i:i + 3] for i in range(0, len(picture), 4))


def same(source, copy, offset, length, at=0.0, joined=False):
    """The copy's pictures from `at` on for `length` seconds are the source's from `offset` on.
    joined: a later part of a join draws the tiles its source never drew black, no longer
    undecoded (transparent in the readout): the colours are compared."""
    times = grid(length)
    expected = pictures(source, [offset + t for t in times])
    got = pictures(copy, [at + t for t in times])
    if joined:
        expected, got = [rgb(p) for p in expected], [rgb(p) for p in got]
    for t, want, have in zip(times, expected, got):
        if want is None:
            # A part starts with a whole picture: where its source had none yet, a black one.
            assert have is None or not rgb(have).strip(b"\0"), t
        else:
            assert have == want, (offset, t)


@pytest.mark.parametrize("kind, chunk_bytes", [
    (padded, 512), (padded, 1536), (padded, 5120), (unpadded, 512), (unpadded, 700),
    (unmarked, 700)])
@pytest.mark.parametrize("start, end", [(3, 9), (3.3, 8.7), (0, 4), (7.1, None)])
def test_a_cut_shows_the_source_shifted_and_checks(tmpdir, kind, chunk_bytes, start, end):
    # Cuts inside updates, inside files, between records that straddle files.
    source, out = str(tmpdir.join("rec")), str(tmpdir.join("cut"))
    reader = record(source, chunk_bytes, kind=kind)
    end = reader.end_seconds if end is None else end
    made = cut.cut(source, out, start, end)
    assert abs(made.end_seconds - (end - start)) < 1e-6
    assert abs(made.start_utc - (reader.start_utc + start)) < 1e-6
    report = inspect(out)
    assert report["chain_ok"] and not report["times_problem"], report["problems"]
    same(source, out, start, end - start)


@pytest.mark.parametrize("chunk_bytes", [700, 1536])
def test_cuts_that_start_where_an_update_starts_inside_a_file_off_a_block_boundary(tmpdir,
                                                                                 chunk_bytes):
    source = str(tmpdir.join("rec"))
    record(source, chunk_bytes, kind=unpadded)
    timeline = Timeline(source, use_index=False)
    starts = [t / 4.0 for t in range(40)]
    inside = [t for t in starts if (timeline.point_at(t) or (0, None))[1] not in (None, 0)]
    assert [t for t in inside if timeline.point_at(t)[1] % 512], "no start off a block boundary"
    for i, start in enumerate(inside):
        out = str(tmpdir.join("cut%d" % i))
        length = min(2.0, timeline.duration - start)
        made = cut.cut(source, out, start, start + length)
        assert inspect(out)["chain_ok"]
        assert abs(made.end_seconds - length) < 1e-6
        same(source, out, start, length)


def ends_with_a_cut_record(source, low, high):
    """A time from low to high at which the last whole update ends with a file that ends in a
    record's front (the next file's header states one), else None."""
    reader, timeline = Reader(source), Timeline(source, use_index=False)
    for t in [low + i / 8.0 for i in range(int((high - low) * 8))]:
        number, upto = timeline.point_at(t)
        if upto is None and number + 1 < reader.count and reader.chunk(number + 1).header[0]:
            return t
    return None


@pytest.mark.parametrize("kind, chunk_bytes, split", [(padded, 512, 5.1), (unpadded, 700, None)])
def test_cat_of_two_cuts_is_the_source_over_both_and_keeps_their_starts(tmpdir, kind,
                                                                        chunk_bytes, split):
    # split None: the first cut ends where a record was cut at a file's end, which the join
    # must not complete with the second part's picture.
    source = str(tmpdir.join("rec"))
    reader = record(source, chunk_bytes, kind=kind)
    if split is None:
        split = ends_with_a_cut_record(source, 4.0, 6.0)
        assert split is not None
    a, b, joined = (str(tmpdir.join(n)) for n in ("a", "b", "joined"))
    cut.cut(source, a, 1.2, split)
    cut.cut(source, b, split, 10.7)
    made = cut.join([a, b], joined)
    assert abs(made.end_seconds - 9.5) < 1e-6
    assert abs(made.start_utc - (reader.start_utc + 1.2)) < 1e-6
    same(source, joined, 1.2, split - 1.2 - 0.01)  # where the second part begins, its picture
    same(source, joined, split, 10.7 - split, at=split - 1.2, joined=True)
    for directory in (a, b, joined):
        assert inspect(directory)["chain_ok"]
    segments = inspect(joined)["segments"]
    assert [(round(s["at"], 6), s["name"], s["start_utc"]) for s in segments] == [
        (0.0, "a", utc_text(START_US / 1e6 + 1.2)),
        (round(split - 1.2, 6), "b", utc_text(START_US / 1e6 + split))]


def test_cat_puts_the_gap_between_parts_and_each_starts_from_its_own_picture(tmpdir):
    # The second part's first picture covers every tile of the first part's last one.
    first, second, joined = (str(tmpdir.join(n)) for n in ("first", "second", "joined"))
    one, two = record(first, 1536, seed=1), record(second, 512, seed=2)
    cut.join([first, second], joined, gap=2.0)
    length = one.end_seconds
    same(first, joined, 0.0, length)
    same(second, joined, 0.0, two.end_seconds, at=length + 2.0, joined=True)
    # In the gap the first part's last picture stays.
    assert pictures(joined, [length + 1.0]) == pictures(first, [length])
    assert inspect(joined)["chain_ok"]


def test_a_cut_reads_a_stored_index_and_leaves_the_source_as_it_was(tmpdir):
    source, out = str(tmpdir.join("rec")), str(tmpdir.join("cut"))
    record(source, 512)
    Timeline(source)  # builds and saves the index
    before = sorted((n, os.path.getmtime(os.path.join(source, n))) for n in os.listdir(source))
    cut.cut(source, out, 6.3, 12.0)
    after = sorted((n, os.path.getmtime(os.path.join(source, n))) for n in os.listdir(source))
    assert after == before
    same(source, out, 6.3, 5.7)
