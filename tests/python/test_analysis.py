"""toGreyscale and getBlackEdges on the framebuffer."""

import ctypes
import struct

import pytest

import fbext


def fill(state, pixel):
    """Every pixel of the frame set to the bytes of `pixel`."""
    size = state.frameWidth * state.frameHeight
    ctypes.memmove(state.frameBuffer, bytes(pixel) * size, size * 4)


def put(state, x, y, w, h, pixel):
    row = bytes(pixel) * w
    for yy in range(y, y + h):
        ctypes.memmove(state.frameBuffer + (yy * state.frameWidth + x) * 4, row, w * 4)


@pytest.mark.parametrize("rgba, grey", [
    ((255, 255, 254, 7), (254, 254, 254, 7)),
    ((1, 1, 0, 255), (0, 0, 0, 255)),
    ((10, 20, 30, 0), (20, 20, 20, 0)),
])
def test_grey_values_keep_alpha(state, rgba, grey):
    fbext.createBuffer(17, 3)
    fill(state, rgba)
    assert fbext.toGreyscale() is None
    assert state.frame() == bytes(grey) * (17 * 3)


@pytest.mark.parametrize("args, marked", [((), True), ((1,), True), ((5,), True), ((0,), False)])
def test_greyscale_marks_the_map_unless_told_not_to(state, args, marked):
    fbext.createBuffer(100, 40)
    fbext.toGreyscale(*args)
    assert state.changed() == (b"\1" if marked else b"\0") * (7 * 3)


def test_greyscale_touches_only_the_frames_own_pixels(state):
    fbext.createBuffer(64, 64)
    fill(state, (90, 60, 30, 255))
    fbext.clearbuffer(30, 30)
    put(state, 0, 0, 30, 30, (3, 6, 9, 1))
    fbext.toGreyscale()
    whole = state.buffer("frameBuffer", 64 * 64 * 4)
    assert whole[:30 * 30 * 4] == bytes((6, 6, 6, 1)) * 900
    assert whole[30 * 30 * 4:] == bytes((90, 60, 30, 255)) * (64 * 64 - 900)


@pytest.mark.parametrize("rgba, black", [
    ((31, 31, 63, 255), True), ((0, 0, 0, 0), True), ((0, 0, 0, 255), True),
    ((32, 0, 0, 255), False), ((0, 32, 0, 255), False), ((0, 0, 64, 255), False),
])
def test_black_pixel_thresholds(state, rgba, black):
    fbext.createBuffer(200, 200)
    fill(state, (200, 200, 200, 255))
    put(state, 0, 0, 200, 10, rgba)  # ten rows at the top
    assert fbext.getBlackEdges(200, 200) == ((0, 0, 10, 0) if black else (0, 0, 0, 0))


def test_black_borders_of_an_active_area(state):
    fbext.createBuffer(1200, 1100)
    fill(state, (120, 130, 140, 255))
    black = (0, 0, 0, 255)
    put(state, 0, 0, 1000, 10, black)
    put(state, 0, 997, 1000, 3, black)
    put(state, 0, 0, 20, 1000, black)
    assert fbext.getBlackEdges(1000, 1000) == (20, 0, 10, 3)


def test_a_75_line_border_reads_as_none_on_its_axis(state):
    fbext.createBuffer(400, 300)
    fill(state, (120, 130, 140, 255))
    put(state, 0, 0, 400, 80, (0, 0, 0, 255))
    put(state, 0, 295, 400, 5, (0, 0, 0, 255))
    put(state, 399, 0, 1, 300, (0, 0, 0, 255))
    assert fbext.getBlackEdges(400, 300) == (0, 1, 0, 0)


def test_a_blank_frame_has_no_borders(state):
    fbext.createBuffer(1920, 1600)
    assert fbext.getBlackEdges(1920, 1600) == (0, 0, 0, 0)


@pytest.mark.parametrize("w, h, expected", [
    (5000, 5000, (2, 18, 0, 4)),  # cut to the 120 x 100 frame
    (120, 100, (2, 18, 0, 4)),
    (50, 40, (2, 0, 0, 0)),       # smaller than 75 lines: scans stop at the area's edge
    (1, 1, (0, 0, 0, 0)),         # a single non-black pixel
    (0, 100, (0, 0, 0, 0)),
    (-5, -5, (0, 0, 0, 0)),
])
def test_areas_outside_the_usual_range_stay_inside_the_frame(state, w, h, expected):
    fbext.createBuffer(120, 100)
    fill(state, (0, 0, 0, 255))
    put(state, 2, 0, 100, 96, (99, 99, 99, 255))
    if (w, h) == (1, 1):
        put(state, 0, 0, 1, 1, (99, 99, 99, 255))
    assert fbext.getBlackEdges(w, h) == expected


def test_a_wholly_black_small_area_has_no_borders(state):
    fbext.createBuffer(120, 100)
    assert fbext.getBlackEdges(40, 30) == (0, 0, 0, 0)


def test_before_any_frame_both_tools_do_nothing():
    from conftest import run_fresh
    assert run_fresh("import fbext; print(fbext.toGreyscale(), fbext.getBlackEdges(1920, 1600))").stdout \
        == "None (0, 0, 0, 0)\n"
