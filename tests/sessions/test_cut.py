"""fbrec cut and cat: stretches of recordings as recordings, compared picture by picture with
the recordings they came from (Python 3)."""

from __future__ import absolute_import, division

import json
import os
import random
import re

import pytest

import frames
from fbrec import cut, layout
from fbrec.errors import FbrecError
from fbrec.recording import Reader, Writer
from fbrec.stream import Encoder, raw
from fbrec.stream import flat as stream_flat
from fbrec.summary import inspect
from fbrec.timeline import Timeline
from tool import fbrec

W, H = 96, 64
START_US = 1700000000 * 10 ** 6


def _padded(rng, width, height, updates):
    """A sender's stream: each update's records, the first marked, padded to a block's end."""
    encoder = Encoder(width, height)
    frame = frames.random_frame(rng, width, height)
    stream = [encoder.update(frame)]
    for _ in range(updates - 1):
        frame = frames.changed_frame(rng, frame, width, height, 4)
        stream.append(encoder.update(frame))
    return b"".join(stream)


def _unpadded(rng, width, height, updates, kind="marked"):
    """Updates of a few flat and raw records each, one after the other without padding: update
    starts fall anywhere in a block, and in chunks of any size. kind "unmarked": no record has
    the first-tile bit, so every file is taken as it arrived."""
    tiles = [(tx, ty) for ty in range(height // 16) for tx in range(width // 16)]
    stream = []
    marked = kind != "unmarked"
    for _ in range(updates * 2):
        for i, (tx, ty) in enumerate(rng.sample(tiles, rng.randint(1, 4))):
            if rng.random() < 0.4:
                stream.append(stream_flat(tx, ty, rng.randrange(1, 0x10000), first=marked and not i))
            else:
                pixels = bytes(bytearray(rng.randrange(256) for _ in range(512)))
                stream.append(raw(tx, ty, pixels, first=marked and not i))
    return b"".join(stream)


def _unmarked(rng, width, height, updates):
    return _unpadded(rng, width, height, updates, kind="unmarked")


def _record(directory, chunk_bytes, updates=12, seed=3, size=(W, H), kind=_padded):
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


def _grid(length, step=0.125):
    return [i * step for i in range(int(length / step) + 1)] + [length]


def _rgb(picture):
    return None if picture is None else b"".join(picture[i:i + 3] for i in range(0, len(picture), 4))


def _same(source, copy, offset, length, at=0.0, joined=False):
    """The copy's pictures from `at` on for `length` seconds are the source's from `offset` on.
    joined: a later part of a join draws the tiles its source never drew black, no longer
    undecoded (transparent in the readout): the colours are compared."""
    times = _grid(length)
    expected = _pictures(source, [offset + t for t in times])
    got = _pictures(copy, [at + t for t in times])
    if joined:
        expected, got = [_rgb(p) for p in expected], [_rgb(p) for p in got]
    for t, want, have in zip(times, expected, got):
        if want is None:
            # A part starts with a whole picture: where its source had none yet, a black one.
            assert have is None or not any(_rgb(have)), t
        else:
            assert have == want, (offset, t)


@pytest.mark.parametrize("kind, chunk_bytes", [
    (_padded, 512), (_padded, 1536), (_padded, 5120), (_unpadded, 512), (_unpadded, 700),
    (_unmarked, 700)])
@pytest.mark.parametrize("start, end", [(3, 9), (3.3, 8.7), (0, 4), (7.1, None)])
def test_a_cut_shows_the_source_shifted_and_checks(tmpdir, kind, chunk_bytes, start, end):
    # Cuts inside updates, inside files, between records that straddle files.
    source, out = str(tmpdir.join("rec")), str(tmpdir.join("cut"))
    reader = _record(source, chunk_bytes, kind=kind)
    end = reader.end_seconds if end is None else end
    made = cut.cut(source, out, start, end)
    assert abs(made.end_seconds - (end - start)) < 1e-6
    assert abs(made.start_utc - (reader.start_utc + start)) < 1e-6
    report = inspect(out)
    assert report["chain_ok"] and not report["times_problem"], report["problems"]
    _same(source, out, start, end - start)


@pytest.mark.parametrize("chunk_bytes", [700, 1536])
def test_cuts_that_start_where_an_update_starts_inside_a_file_off_a_block_boundary(tmpdir,
                                                                                 chunk_bytes):
    source = str(tmpdir.join("rec"))
    _record(source, chunk_bytes, kind=_unpadded)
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
        _same(source, out, start, length)


@pytest.mark.parametrize("kind, chunk_bytes", [(_padded, 512), (_unpadded, 700)])
def test_cat_of_two_cuts_is_the_source_over_both_and_keeps_their_starts(tmpdir, kind,
                                                                        chunk_bytes):
    # The first cut ends inside a file, a record cut at its end in the unpadded stream.
    source = str(tmpdir.join("rec"))
    reader = _record(source, chunk_bytes, kind=kind)
    a, b, joined = (str(tmpdir.join(n)) for n in ("a", "b", "joined"))
    cut.cut(source, a, 1.2, 5.1)
    cut.cut(source, b, 5.1, 10.7)
    made = cut.join([a, b], joined)
    assert abs(made.end_seconds - 9.5) < 1e-6
    assert abs(made.start_utc - (reader.start_utc + 1.2)) < 1e-6
    _same(source, joined, 1.2, 3.875)  # at 3.9 the second part begins
    _same(source, joined, 5.1, 5.6, at=3.9, joined=True)
    for directory in (a, b, joined):
        done = fbrec("info", directory, check=0)
        assert re.search(r"^chain +ok$", done.stdout, re.M), done.stdout
    segments = json.loads(fbrec("info", "--json", joined, check=0).stdout)["segments"]
    assert [(round(s["at"], 6), s["name"], s["start_utc"]) for s in segments] == [
        (0.0, "a", "2023-11-14T22:13:21.200Z"), (3.9, "b", "2023-11-14T22:13:25.100Z")]


def test_cat_puts_the_gap_between_parts_and_each_starts_from_its_own_picture(tmpdir):
    # The second part's first picture covers every tile of the first part's last one.
    first, second, joined = (str(tmpdir.join(n)) for n in ("first", "second", "joined"))
    one, two = _record(first, 1536, seed=1), _record(second, 512, seed=2)
    cut.join([first, second], joined, gap=2.0)
    length = one.end_seconds
    _same(first, joined, 0.0, length)
    _same(second, joined, 0.0, two.end_seconds, at=length + 2.0, joined=True)
    # In the gap the first part's last picture stays.
    assert _pictures(joined, [length + 1.0]) == _pictures(first, [length])
    assert inspect(joined)["chain_ok"]


def test_markers_in_the_stretch_come_along_shifted(tmpdir):
    source, out = str(tmpdir.join("rec")), str(tmpdir.join("cut"))
    _record(source, 512)
    for at, text in ((1.0, "before"), (4.5, "broke here"), (8.0, "at the end"), (9.5, "after")):
        fbrec("mark", source, "--at", at, text, check=0)
    fbrec("cut", source, out, "--from", 3, "--to", 8, check=0)
    markers = json.loads(fbrec("info", "--json", out, check=0).stdout)["markers"]
    assert [(round(m["at"], 6), m["text"]) for m in markers] == [(1.5, "broke here"),
                                                                  (5.0, "at the end")]


def _link(tmpdir):
    target = tmpdir.mkdir("elsewhere")
    os.symlink(str(target), str(tmpdir.join("link")))
    return str(tmpdir.join("link"))


@pytest.mark.parametrize("args, message", [
    (("cut", "{rec}", "{out}", "--from", 3, "--to", 99), "--to 99 is past the end of the recording (17.25 s)"),
    (("cut", "{rec}", "{out}", "--from", 5, "--to", 5), "--to 5 is not after --from 5"),
    (("cut", "{rec}", "{rec}/inner", "--from", 1, "--to", 2), "lies in or holds the recording"),
    (("cut", "{rec}", "{rec}", "--from", 1, "--to", 2, "--force"), "lies in or holds the recording"),
    (("cut", "{rec}", "{link}", "--from", 1, "--to", 2, "--force"), "a symbolic link"),
    (("cut", "{rec}", "{other}", "--from", 1, "--to", 2), "already a recording (--force replaces it)"),
    (("cat", "{rec}", "{other}", "{small}", "{out}"), "{rec} is 96x64, {small} is 64x48"),
    (("cat", "{out}"), "needs the recordings to join and OUT"),
])
def test_refusals_name_the_reason_and_write_nothing(tmpdir, args, message):
    names = {n: str(tmpdir.join(n)) for n in ("rec", "out", "other", "small")}
    _record(names["rec"], 512)
    _record(names["other"], 512, seed=9)
    _record(names["small"], 512, size=(64, 48))
    names["link"] = _link(tmpdir)
    before = sorted(os.listdir(names["rec"])), sorted(os.listdir(names["other"]))
    done = fbrec(*[str(a).format(**names) for a in args])
    assert done.returncode in (1, 2), done
    assert message.format(**names) in done.stderr, done.stderr
    assert len(done.stderr.strip().splitlines()) == 1, done.stderr
    assert not os.path.exists(names["out"]) and not os.listdir(str(tmpdir.join("elsewhere")))
    assert (sorted(os.listdir(names["rec"])), sorted(os.listdir(names["other"]))) == before


def test_force_replaces_an_earlier_cut(tmpdir):
    source, out = str(tmpdir.join("rec")), str(tmpdir.join("cut"))
    _record(source, 512)
    fbrec("cut", source, out, "--from", 1, "--to", 9, check=0)
    fbrec("cut", source, out, "--from", 2, "--to", 4, "--force", check=0)
    assert abs(Reader(out).end_seconds - 2.0) < 1e-6
    _same(source, out, 2.0, 2.0)
