"""cut with masks: the masked pixels are gone from the new recording's bytes, file by file, and
everything else is the source's (Python 2.7 and 3)."""

from __future__ import absolute_import, division

import math
import os

import pytest

from fbrec import cut
from fbrec.masks import parse
from fbrec.recording import Reader, frame_rgba, replay
from fbrec.summary import inspect
from fbrec.timeline import Timeline
from test_cut import W, H, grid, padded, pictures, record, unmarked, unpadded

# Times on the source's clock; the cuts below start at 3 or 3.3.
ALWAYS = "5,7,30,20"           # two by two tiles, none whole
OPENS_INSIDE = "40,0,56,33@5.2-"
CLOSES_INSIDE = "0,30,64,34@1-6.4"
BOTH_INSIDE = "16,16,16,16@4.1-7.6"  # one whole tile
AFTER = "0,0,96,64@20-30"      # past the cut: nothing
ON_FILES = "8,8,40,40@4.5-6"    # on the files' quarter seconds (of the padded sources)
BACK_TO_BACK = ["60,20,20,20@4-5", "60,20,20,20@5-7.25"]  # one ends where the next starts


def on_the_cut(masks, start):
    """The masks on the clock of a cut that starts at `start`, their spans widened to whole
    microseconds, the recording clock's step."""
    def widened(t, up):
        if t is None:
            return None
        steps = (t - start) * 1e6
        return (math.ceil(steps - 1e-3) if up else math.floor(steps + 1e-3)) / 1e6
    return [m._replace(start=widened(m.start, False), end=widened(m.end, True)) for m in masks]


def black_where(rgba, masks, seconds, width):
    """rgba with the pixels of the masks holding at `seconds` black (RGB 0, alpha kept)."""
    out = bytearray(rgba)
    for m in masks:
        if not m.holds(seconds):
            continue
        for y in range(m.y, min(m.y + m.h, len(out) // (width * 4))):
            for x in range(m.x, min(m.x + m.w, width)):
                at = (y * width + x) * 4
                out[at:at + 3] = b"\0\0\0"
    return bytes(out)


def rgb_black_inside(rgba, m, width):
    height = len(rgba) // (width * 4)
    return all(rgba[(y * width + x) * 4:(y * width + x) * 4 + 3] == b"\0\0\0"
               for y in range(m.y, min(m.y + m.h, height)) for x in range(m.x, min(m.x + m.w, width)))


def rgb(picture):
    return None if picture is None else b"".join(picture[i:i + 3] for i in range(0, len(picture), 4))


@pytest.mark.parametrize("kind, chunk_bytes", [(padded, 512), (padded, 1536), (unpadded, 700),
                                               (unmarked, 700)])
@pytest.mark.parametrize("start, end", [(3, 9), (3.3, 8.7)])
@pytest.mark.parametrize("spans", [[ALWAYS], [OPENS_INSIDE, CLOSES_INSIDE, BOTH_INSIDE, AFTER],
                                   [ALWAYS, BOTH_INSIDE], [ON_FILES] + BACK_TO_BACK])
def test_every_file_is_black_in_the_mask_and_every_picture_the_source_elsewhere(
        tmpdir, kind, chunk_bytes, start, end, spans):
    source, out = str(tmpdir.join("rec")), str(tmpdir.join("cut"))
    record(source, chunk_bytes, kind=kind)
    masks = [parse(s) for s in spans]
    made = cut.cut(source, out, start, end, masks=masks)
    report = inspect(out)
    assert report["chain_ok"] and not report["times_problem"], report["problems"]
    assert abs(made.end_seconds - (end - start)) < 1e-6

    # Every file decoded in turn: a mask that holds at the file's time, and held before it,
    # is black in the decoder's frame, whatever update is still in progress.
    shifted = on_the_cut(masks, start)
    reader = Reader(out)
    for player, chunk, problem in replay(reader):
        assert problem is None
        seconds = reader.time_of(chunk.number)
        rgba = frame_rgba(W, H)[0]
        for m in shifted:
            if m.holds(seconds) and (m.start is None or m.start < seconds):
                assert rgb_black_inside(rgba, m, W), (chunk.number, seconds, str(m))

    # The pictures, at every update of the copy and on a grid across the mask edges.
    times = set(grid(end - start))
    times.update(t for t, _ in Timeline(out).updates.events())
    for m in shifted:
        for edge in (m.start, m.end):
            if edge is not None and 0 < edge <= end - start:
                times.update((edge - 1e-4, edge))
    times = sorted(times)
    want = pictures(source, [start + t for t in times])
    got = pictures(out, times)
    for t, expected, have in zip(times, want, got):
        if expected is None:
            assert have is None or not rgb(have).strip(b"\0"), t
            continue
        assert rgb(have) == rgb(black_where(expected, shifted, t, W)), t


def test_a_mask_no_record_reaches_leaves_the_files_byte_for_byte(tmpdir):
    # The last column of tiles: the padded source's updates change other tiles as well, so
    # the files that hold none of its records are compared with an unmasked cut's.
    source, plain, masked = (str(tmpdir.join(n)) for n in ("rec", "plain", "masked"))
    record(source, 1536)
    cut.cut(source, plain, 3, 9)
    cut.cut(source, masked, 3, 9, masks=[parse("90,0,6,64")])
    names = sorted(n for n in os.listdir(plain) if n.endswith(".dat") or n[:1].isdigit())
    same = [n for n in names
            if open(os.path.join(plain, n), "rb").read() == open(os.path.join(masked, n), "rb").read()]
    assert names and len(same) < len(names)  # the picture's file at least is rewritten
    assert len(same) > 1
