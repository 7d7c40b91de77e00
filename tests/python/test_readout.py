"""toRGBString: checks, clamping, scale, the copy and shrink paths, scratch buffers, edges."""

import ctypes
import random

import pytest

import fbext
import tilestream as ts


def paint(w, h, seed=3):
    """A frame of random raw tiles; returns its bytes."""
    rng = random.Random(seed)
    fbext.createBuffer(w, h)
    fbext.videoSink(ts.full_frame((w + 15) // 16, (h + 15) // 16,
                                  lambda tx, ty: ts.raw(tx, ty, ts.random_raw_pixels(rng))))


def frame_rect(state, x0, y0, wpx, hpx):
    """The framebuffer's pixels of a rectangle, 0 bytes outside the frame."""
    out = bytearray()
    for y in range(y0, y0 + hpx):
        for x in range(x0, x0 + wpx):
            inside = x < state.frameWidth and y < state.frameHeight
            out += state.pixel(x, y) if inside else bytes(4)
    return bytes(out)


@pytest.mark.parametrize("args, message", [
    ((-1, 0, 0), "top-left x,y out of range"),  # the first check wins over the width
    ((4, 0), "top-left x,y out of range"),
    ((0, 3), "top-left x,y out of range"),
    ((0, -1), "top-left x,y out of range"),
    ((0, 0, 0), "width out of range"),
    ((3, 0, 5), "width out of range"),
    ((0, 0, 1, 0), "height out of range"),
    ((0, 0, 1, 4), "height out of range"),
    ((0, 0, 1, 1, 0.06), "scale out of range"),
    ((0, 0, 1, 1, 0.0), "scale out of range"),
    ((0, 0, 1, 1, -1.0), "scale out of range"),
    ((0, 0, 1, 1, float("nan")), "scale out of range"),
])
def test_checks_in_order(state, args, message):
    fbext.createBuffer(64, 48)
    sizes = (state.tempSize1, state.tempSize2)
    with pytest.raises(ValueError, match=f"^{message}"):
        fbext.toRGBString(*args)
    assert (state.tempSize1, state.tempSize2) == sizes


def test_no_frame_rejects_every_tile():
    from conftest import run_fresh
    script = """
import fbext
try:
    fbext.toRGBString(0, 0)
except ValueError as error:
    print(error)
"""
    assert run_fresh(script).stdout.strip() == "top-left x,y out of range"


def test_defaults_read_one_tile_at_full_size(state):
    paint(64, 48)
    data, size = fbext.toRGBString(1, 2)
    assert size == (16, 16) and type(data) is bytes
    assert (data, size) == fbext.toRGBString(1, 2, 1, 1, 1.0) == fbext.toRGBString(1, 2, 1, 1, 2.0)
    assert data == frame_rect(state, 16, 32, 16, 16)


@pytest.mark.parametrize("scale, newsize", [(0.99, 15), (0.75, 12), (0.5, 8), (0.3, 4), (0.1, 1),
                                            (0.0625, 1), (0.99999999, 16)])
def test_scale_gives_the_tile_side(state, scale, newsize):
    paint(64, 48)
    data, size = fbext.toRGBString(0, 0, 3, 2, scale)
    assert size == (3 * newsize, 2 * newsize)
    assert len(data) == size[0] * size[1] * 4


def test_rectangles_are_cut_at_the_grid_edge(state):
    fbext.createBuffer(1920, 1600)
    assert fbext.toRGBString(119, 0, 120)[1] == (16, 16)
    assert fbext.toRGBString(0, 99, 1, 100, 0.5)[1] == (8, 8)
    with pytest.raises(ValueError, match="width out of range"):
        fbext.toRGBString(0, 0, 121)


def test_scratch_buffers_grow_and_are_kept(state):
    fbext.createBuffer(1920, 1600)
    assert (state.tempSize1, state.tempSize2) == (122_880, 122_880)
    data, size = fbext.toRGBString(0, 0, 120, 100)
    assert size == (1920, 1600) and len(data) == 12_288_000
    assert state.tempSize1 == 12_288_000 and state.tempSize2 == 122_880
    fbext.toRGBString(0, 0, 2, 2)
    assert state.tempSize1 == 12_288_000
    fbext.toRGBString(0, 0, 120, 100, 0.5)
    assert state.tempSize2 == 960 * 1600 * 4


@pytest.mark.parametrize("newsize, values", [
    (1, {255}), (2, {255}), (4, {255}), (8, {255}),
    (3, {253}), (5, {253}), (6, {253}), (7, {253}), (9, {253}), (10, {253}),
    (11, {252, 253}), (12, {252, 253}), (14, {252, 253}), (15, {252, 253}),
    (13, {251, 252, 253}),
])
def test_uniform_255_shrinks_as_the_truncating_arithmetic_gives(state, newsize, values):
    fbext.createBuffer(32, 32)
    ctypes.memset(state.frameBuffer, 255, 32 * 32 * 4)
    data, _ = fbext.toRGBString(0, 0, 2, 2, newsize / 16)
    assert set(data) == values


def test_uniform_1_at_newsize_3_becomes_0_alpha_included(state):
    fbext.createBuffer(16, 16)
    ctypes.memset(state.frameBuffer, 1, 16 * 16 * 4)
    assert set(fbext.toRGBString(0, 0, 1, 1, 3 / 16)[0]) == {0}


def test_halving_averages_pixel_pairs_down(state):
    paint(64, 48)
    data, (nw, _) = fbext.toRGBString(1, 1, 2, 1, 0.5)
    src = frame_rect(state, 16, 16, 32, 16)
    for k in (0, 5, 15):
        for j in (0, 7):
            for c in range(4):
                quad = [src[((2 * j + dy) * 32 + 2 * k + dx) * 4 + c] for dy in (0, 1) for dx in (0, 1)]
                # width pass first, each pass truncating
                top, bottom = (quad[0] + quad[1]) // 2, (quad[2] + quad[3]) // 2
                assert data[(j * nw + k) * 4 + c] == (top + bottom) // 2


def test_edge_tiles_read_zero_outside_the_frame(state):
    paint(100, 100)
    data, size = fbext.toRGBString(5, 5, 2, 2)
    assert size == (32, 32)
    assert data == frame_rect(state, 80, 80, 32, 32)
    assert data[(31 * 32 + 31) * 4:] == bytes(4)
    # The shrink sees the same zero-padded tile: shrink a 16 x 16 frame holding that tile.
    padded_tile, shrunk = fbext.toRGBString(6, 6)[0], fbext.toRGBString(6, 6, 1, 1, 0.75)[0]
    fbext.createBuffer(16, 16)
    ctypes.memmove(state.frameBuffer, padded_tile, 1024)
    assert fbext.toRGBString(0, 0, 1, 1, 0.75)[0] == shrunk
