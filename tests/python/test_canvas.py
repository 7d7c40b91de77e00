"""toRGBInto: the pixels of toRGBString, written in place into the caller's buffer."""

import mmap
import os
import random
import sys

import numpy as np
import pytest

import fbext
import tilestream as ts

os.environ.setdefault("SDL_VIDEODRIVER", "dummy")
os.environ.setdefault("PYGAME_HIDE_SUPPORT_PROMPT", "1")
import pygame  # noqa: E402

SENTINEL = 0xA5


def paint(w, h, seed=5):
    rng = random.Random(seed)
    fbext.createBuffer(w, h)
    fbext.videoSink(ts.full_frame((w + 15) // 16, (h + 15) // 16,
                                  lambda tx, ty: ts.raw(tx, ty, ts.random_raw_pixels(rng))))


def image_canvas(rows, cols):
    return np.full((rows, cols, 4), SENTINEL, dtype=np.uint8)


def pasted(canvas_rows, canvas_cols, x, y, data, size, order="RGBA"):
    """What an image canvas of sentinel bytes holds after the pixels are pasted at (x, y)."""
    expected = image_canvas(canvas_rows, canvas_cols)
    w, h = size
    pixels = np.frombuffer(data, dtype=np.uint8).reshape(h, w, 4)
    expected[y:y + h, x:x + w] = pixels[:, :, [2, 1, 0, 3]] if order == "BGRA" else pixels
    return expected


# Rectangles chosen by code path: one tile, many tiles wide, the whole grid, and partial tiles at
# the frame's right and bottom edges (the frame is 100 x 100 pixels, 7 x 7 tiles).
RECTS = [(0, 0, 1, 1), (1, 2, 5, 1), (0, 0, 7, 7), (5, 5, 2, 2), (6, 0, 1, 7), (2, 6, 7, 1)]


@pytest.mark.parametrize("newsize", range(1, 17))
def test_every_scale_writes_toRGBString_pixels_at_the_place_and_nothing_else(state, newsize):
    paint(100, 100)
    for tx, ty, w, h in RECTS:
        data, size = fbext.toRGBString(tx, ty, w, h, newsize / 16)
        for x, y in ((0, 0), (3, 1)):
            canvas = image_canvas(size[1] + y + 2, size[0] + x + 5)
            assert fbext.toRGBInto(canvas, tx, ty, w, h, newsize / 16, x, y) == size
            np.testing.assert_array_equal(canvas, pasted(*canvas.shape[:2], x, y, data, size))
            # A window's order: red and blue change places, green and the fourth byte stay.
            canvas = image_canvas(size[1] + y + 2, size[0] + x + 5)
            assert fbext.toRGBInto(canvas, tx, ty, w, h, newsize / 16, x, y, "BGRA") == size
            np.testing.assert_array_equal(canvas, pasted(*canvas.shape[:2], x, y, data, size, "BGRA"))


def canvases(nbytes, rows, cols):
    """One buffer of each kind a viewer paints into; the last three are rows x cols images."""
    anonymous = mmap.mmap(-1, nbytes)
    surface = pygame.Surface((cols, rows), depth=32)  # rows packed: pitch cols * 4
    return [
        ("bytearray", bytearray(nbytes)),
        ("memoryview", memoryview(bytearray(nbytes + 8))[8:]),
        ("mmap", anonymous),
        ("pygame surface buffer", surface.get_buffer()),
        ("uint8 (h, w, 4)", np.zeros((rows, cols, 4), dtype=np.uint8)),
        ("uint32 (h, w)", np.zeros((rows, cols), dtype=np.uint32)),
        ("uint16 (h, w, 2)", np.zeros((rows, cols, 2), dtype=np.uint16)),
        ("pygame surface as (h, w, 4)", np.frombuffer(pygame.Surface((cols, rows), depth=32).get_buffer(),
                                                      np.uint8).reshape(rows, cols, 4)),
    ]


def test_every_kind_of_buffer_takes_the_pixels(state):
    paint(64, 48)
    data, (nw, nh) = fbext.toRGBString(1, 1, 3, 2, 0.75)
    for name, canvas in canvases(nw * nh * 4, nh, nw):
        assert fbext.toRGBInto(canvas, 1, 1, 3, 2, 0.75) == (nw, nh), name
        assert bytes(memoryview(canvas).cast("B")) == data, name


def test_a_flat_canvas_is_as_wide_as_the_result(state):
    paint(64, 48)
    data, (nw, nh) = fbext.toRGBString(0, 0, 2, 1)
    canvas = bytearray(nw * 4 * (nh + 3))
    fbext.toRGBInto(canvas, 0, 0, 2, 1, 1.0, 0, 3)
    assert canvas == bytes(nw * 4 * 3) + data
    with pytest.raises(ValueError, match="^the rectangle does not fit the canvas at x,y$"):
        fbext.toRGBInto(canvas, 0, 0, 2, 1, 1.0, 1, 0)


@pytest.mark.parametrize("args, message", [
    ((-1, 0, 0), "top-left x,y out of range"),
    ((4, 0), "top-left x,y out of range"),
    ((0, 0, 0), "width out of range"),
    ((0, 0, 1, 4), "height out of range"),
    ((0, 0, 1, 1, 0.01), "scale out of range"),
    ((0, 0, 1, 1, 1.0, -1, 0), "canvas x,y out of range"),
    ((0, 0, 1, 1, 1.0, 0, -1), "canvas x,y out of range"),
    ((0, 0, 1, 1, 1.0, 5, 0), "the rectangle does not fit the canvas"),   # 5 + 16 > 20 columns
    ((0, 0, 1, 1, 1.0, 0, 3), "the rectangle does not fit the canvas"),   # 3 + 16 > 18 rows
    ((0, 0, 2, 1, 0.5, 5, 0), "the rectangle does not fit the canvas"),
    ((0, 0, 1, 1, 1.0, 0, 0, "RGB"), "order must be 'RGBA' or 'BGRA'"),
    ((0, 0, 1, 1, 1.0, 0, 0, "bgra"), "order must be 'RGBA' or 'BGRA'"),
])
def test_errors_leave_the_canvas_alone_and_release_it(state, args, message):
    fbext.createBuffer(64, 48)
    canvas = image_canvas(18, 20)
    refs = sys.getrefcount(canvas)
    with pytest.raises(ValueError, match=f"^{message}"):
        fbext.toRGBInto(canvas, *args)
    assert (canvas == SENTINEL).all()
    assert sys.getrefcount(canvas) == refs
    resizable = bytearray(64)
    with pytest.raises(ValueError):
        fbext.toRGBInto(resizable, *args)
    resizable.extend(b"more")  # BufferError if the export were still held


def test_a_rectangle_may_end_on_the_canvas_edge(state):
    paint(64, 48)
    canvas = image_canvas(18, 20)
    assert fbext.toRGBInto(canvas, 3, 2, 4, 3, 1.0, 4, 2) == (16, 16)  # cut to the last tile
    np.testing.assert_array_equal(canvas, pasted(18, 20, 4, 2, *fbext.toRGBString(3, 2)))


@pytest.mark.parametrize("canvas, error", [
    (b"\0" * 1024, BufferError),                                    # read-only
    (memoryview(bytearray(2048))[::2], BufferError),                # not contiguous
    (np.zeros((16, 16, 3), dtype=np.uint8), ValueError),            # 3-byte pixels
    (np.zeros((16, 16), dtype=np.uint8), ValueError),               # 1-byte pixels
    (42, TypeError),
])
def test_canvases_that_cannot_take_pixels_are_refused(state, canvas, error):
    fbext.createBuffer(16, 16)
    refs = sys.getrefcount(canvas)
    with pytest.raises(error):
        fbext.toRGBInto(canvas, 0, 0)
    assert sys.getrefcount(canvas) == refs


def test_rows_over_2_gib_raise_overflow_error(state):
    fbext.createBuffer(16, 16)
    pixels = 2**29 + 1  # one row of 4-byte pixels, just over 2 GiB; its pages are never touched
    huge = mmap.mmap(-1, pixels * 4)
    try:
        row = memoryview(huge).cast("I", (1, pixels))
        with pytest.raises(OverflowError, match="^canvas rows longer than 2147483647 bytes$"):
            fbext.toRGBInto(row, 0, 0)
        row.release()  # raises BufferError if the call kept its export
    finally:
        huge.close()


def test_the_frame_view_is_no_canvas(state):
    fbext.createBuffer(16, 16)
    with fbext.frameView() as view, pytest.raises(BufferError):
        fbext.toRGBInto(view, 0, 0)


def test_allocates_nothing_after_create_buffer(state):
    """Scratch buffer 1 is never used, and the shrink needs only one strip of 16 rows of scratch
    buffer 2, which createBuffer's full-width tile row already holds."""
    fbext.createBuffer(1920, 1600)
    canvas = np.zeros((1600, 1920, 4), dtype=np.uint8)
    scratch = (state.tempBuffer1, state.tempSize1, state.tempBuffer2, state.tempSize2)
    fbext.toRGBInto(canvas, 0, 0, 120, 100)
    for newsize in range(1, 16):
        fbext.toRGBInto(canvas, 0, 0, 120, 100, newsize / 16)
    for ty in range(0, 100, 7):
        fbext.toRGBInto(canvas, 3, ty, 50, 1, 0.5, 24, ty * 8)
    assert (state.tempBuffer1, state.tempSize1, state.tempBuffer2, state.tempSize2) == scratch


def test_arguments_are_converted_before_the_frame_is_read(state):
    """Converting an argument can run Python code that changes the frame store; the checks see
    the store as that code left it."""
    class Resizing:
        def __index__(self):
            fbext.createBuffer(16, 16)
            return 0

    fbext.createBuffer(1920, 1600)
    canvas = image_canvas(1600, 1920)
    with pytest.raises(ValueError, match="^width out of range$"):
        fbext.toRGBInto(canvas, 0, 0, 120, 100, 1.0, Resizing())
    assert (canvas == SENTINEL).all()
