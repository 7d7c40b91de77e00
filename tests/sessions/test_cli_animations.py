"""Animated GIF, APNG and WebP frames as the export hands them over, from one readout buffer
rewritten in place: each frame is the rectangle of the pixels that changed, decodes to the
picture exactly, and a GIF reuses the first frame's colour table and leaves unchanged pixels
transparent where that is what pays."""

import struct

import numpy as np
import pytest
from PIL import Image, ImageSequence

from fbrec.cli import animations, encoders, pngchunks

W, H = 96, 64


def gif_frames(path):
    """[(x, y, w, h, has a local table, transparent index or None)] of a GIF's frames."""
    data = open(path, "rb").read()
    flags = data[10]
    at = 13 + (3 * (2 << (flags & 7)) if flags & 0x80 else 0)
    out, transparent = [], None
    while data[at] != 0x3B:
        if data[at] == 0x21:
            if data[at + 1] == 0xF9:
                packed, index = data[at + 3], data[at + 6]
                transparent = index if packed & 1 else None
            at += 2
            while data[at]:
                at += 1 + data[at]
            at += 1
            continue
        x, y, w, h, local = struct.unpack_from("<HHHHB", data, at + 1)
        at += 10 + (3 * (2 << (local & 7)) if local & 0x80 else 0) + 1
        while data[at]:
            at += 1 + data[at]
        at += 1
        out.append((x, y, w, h, bool(local & 0x80), transparent))
        transparent = None
    return out


def apng_frames(path):
    """[(x, y, w, h, blend op)] of an APNG's frames (its fcTL chunks)."""
    with open(path, "rb") as f:
        chunks = pngchunks.chunks_of(f.read())
    out = []
    for kind, payload in chunks:
        if kind == b"fcTL":
            w, h, x, y = struct.unpack_from(">IIII", payload, 4)
            out.append((x, y, w, h, payload[25]))
    return out


def decoded(path):
    with Image.open(path) as image:
        return [np.array(frame.convert("RGB")) for frame in ImageSequence.Iterator(image)]


def scene():
    """Pictures and the tile rectangles the export would report, each picture drawn into the
    same buffer: a background of 200 colours; then a 3x2 pixel change in the top left corner
    and one in the bottom right (tile rectangles reach far wider); then a scroll of the top
    half by a row; then nothing new inside the reported rectangle."""
    rng = np.random.RandomState(5)
    palette = rng.randint(0, 256, (200, 3)).astype(np.uint8)
    base = np.zeros((H, W, 4), np.uint8)
    base[..., :3] = palette[rng.randint(0, 200, (H, W))]
    base[..., 3] = 255
    corners = base.copy()
    corners[2:4, 3:6, :3] = palette[7]
    corners[60:62, 90:93, :3] = palette[9]
    scrolled = corners.copy()
    scrolled[:31] = corners[1:32]
    return [(base, None, None),
            (corners, [(0, 0, 16, 16), (80, 48, 16, 16)], (3, 2, 93, 62)),
            (scrolled, [(0, 0, W, 32)], (0, 0, W, 31)),
            (scrolled, [(16, 16, 32, 16)], None)]


@pytest.mark.parametrize("suffix", [".gif", ".png", ".webp"])
def test_frames_from_one_buffer_are_the_changed_pixels_and_decode_exactly(tmp_path, suffix):
    out = str(tmp_path / ("a" + suffix))
    buffer = np.zeros((H, W, 4), np.uint8)
    encoder = encoders.open_encoder(out, (W, H))
    shots = scene()
    for k, (picture, rects, _) in enumerate(shots):
        buffer[...] = picture  # the readout writes into the one canvas each time
        encoder.add(buffer, k * 0.5, rects)
    encoder.finish(2.0)
    got = decoded(out)
    assert len(got) == len(shots)
    for k, (frame, (picture, _, _)) in enumerate(zip(got, shots)):
        assert np.array_equal(frame, picture[..., :3]), "frame %d" % k
    if suffix == ".webp":
        return
    rects = [f[:4] for f in (gif_frames(out) if suffix == ".gif" else apng_frames(out))]
    for (x, y, w, h), (_, _, want) in zip(rects[1:], shots[1:]):
        if want is None:
            assert w * h == 1  # nothing changed: a pixel, for the time
        else:
            assert (x, y, x + w, y + h) == want


def written(out, shots):
    buffer = np.zeros((H, W, 4), np.uint8)
    encoder = encoders.open_encoder(out, (W, H))
    for k, (picture, rects, _) in enumerate(shots):
        buffer[...] = picture
        encoder.add(buffer, k * 0.5, rects)
    encoder.finish(2.0)
    return out


def test_a_gif_reuses_the_first_table_and_leaves_unchanged_pixels_transparent(tmp_path):
    first, corners, scrolled, still = gif_frames(written(str(tmp_path / "a.gif"), scene()))
    assert not first[4] and not corners[4] and not scrolled[4]  # the global table serves all
    # The corners' box is the noisy background but for two specks: left as it was shown.
    assert corners[5] == 200
    # A scroll moves nearly every pixel: drawing them all makes fewer runs.
    assert scrolled[5] is None


def test_an_apng_blends_its_frames_over_where_unchanged_pixels_are_left_transparent(tmp_path):
    first, corners, scrolled, still = apng_frames(written(str(tmp_path / "a.png"), scene()))
    assert (first[4], corners[4], scrolled[4]) == (0, 1, 0)


def test_a_picture_that_draws_the_apng_key_colour_still_shows_it(tmp_path):
    # The colour that stands for "left as it was" cannot come from the module's readout; drawn
    # anyway, it is shown a red level darker, never as a hole to what lay below.
    shots = scene()
    keyed = shots[1][0].copy()
    keyed[2:4, 3:6, :3] = animations.APNG_KEY
    shots[1] = (keyed,) + shots[1][1:]
    got = decoded(written(str(tmp_path / "a.png"), shots))
    assert got[1][2, 3].tolist() == [0, 2, 3]
    want = keyed[..., :3].copy()
    want[2:4, 3:6] = (0, 2, 3)
    assert np.array_equal(got[1], want)


def test_a_gif_keeps_the_changed_pixels_of_a_many_coloured_rectangle_exact(tmp_path):
    # A photo-like background of thousands of colours is quantised once; a small change far
    # from another, of close colours that quantising would merge, takes them exactly, the
    # photo left as first shown.
    rng = np.random.RandomState(9)
    photo = np.zeros((H, W, 4), np.uint8)
    photo[..., :3] = rng.randint(0, 256, (H, W, 3))
    photo[..., 3] = 255
    changed = photo.copy()
    changed[1:7, 1:7, 0] = 200 + np.arange(36).reshape(6, 6)
    changed[1:7, 1:7, 1:3] = (100, 50)
    changed[61:63, 91:95, :3] = (10, 250, 10)
    shots = [(photo, None, None), (changed, [(0, 0, 16, 16), (80, 48, 16, 16)], None)]
    first, second = decoded(written(str(tmp_path / "a.gif"), shots))
    moved = (changed != photo).any(2)
    assert np.array_equal(second[moved], changed[..., :3][moved])
    assert np.array_equal(second[~moved], first[~moved])
    assert not np.array_equal(first, photo[..., :3])  # the photo itself was quantised
