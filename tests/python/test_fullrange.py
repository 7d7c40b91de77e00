"""The full-range readout (expand='replicate'): bit replication of the frame's pixels, the shrink
averaging the replicated values, the frame itself left as it is."""

import ctypes
import random

import numpy as np
import pytest

import fbext
import tilestream as ts


def replicated(data):
    """The bit replication of pixels read as the frame stands: R | R >> 5, G | G >> 6, B | B >> 5."""
    px = np.frombuffer(data, np.uint8).reshape(-1, 4).copy()
    px[:, 0] |= px[:, 0] >> 5
    px[:, 1] |= px[:, 1] >> 6
    px[:, 2] |= px[:, 2] >> 5
    return px.tobytes()


@pytest.fixture
def painted(state):
    """100 x 100 pixels (the last tile column and row partial) of random raw tiles, and a white
    flat tile at (0, 0)."""
    rng = random.Random(31)
    fbext.createBuffer(100, 100)
    fbext.videoSink(ts.full_frame(7, 7, lambda tx, ty: ts.raw(tx, ty, ts.random_raw_pixels(rng))))
    fbext.videoSink(ts.flat(0, 0, 0xFFFF))
    return state


def test_white_reads_255_and_the_default_stays_shifted(painted):
    assert set(fbext.toRGBString(0, 0, 1, 1, 1.0, "replicate")[0]) == {255}
    assert fbext.toRGBString(0, 0)[0][:4] == fbext.toRGBString(0, 0, 1, 1, 1.0, "shift")[0][:4] \
        == bytes([248, 252, 248, 255])


@pytest.mark.parametrize("tiles", [(0, 0, 7, 7), (2, 1, 3, 2), (6, 6, 1, 1)])
def test_full_size_is_the_replication_of_the_shifted_readout(painted, tiles):
    shifted, size = fbext.toRGBString(*tiles)
    assert fbext.toRGBString(*tiles, 1.0, "replicate") == (replicated(shifted), size)


@pytest.mark.parametrize("newsize", [1, 3, 8, 12, 15, 16])
@pytest.mark.parametrize("tiles", [(0, 0, 7, 7), (5, 4, 2, 3)])
def test_a_full_range_shrink_averages_the_replicated_pixels(painted, newsize, tiles):
    # The same shrink of a frame that holds the replicated pixels, read as it stands.
    frame = painted.frame()
    full = fbext.toRGBString(*tiles, newsize / 16, "replicate")
    ctypes.memmove(painted.frameBuffer, replicated(frame), len(frame))
    assert full == fbext.toRGBString(*tiles, newsize / 16)


@pytest.mark.parametrize("order", ["RGBA", "BGRA"])
def test_into_a_canvas_gives_the_string_readout(painted, order):
    for newsize in (16, 8, 5):
        data, (w, h) = fbext.toRGBString(1, 2, 5, 5, newsize / 16, "replicate")
        canvas = np.full((h + 2, w + 3, 4), 0xA5, np.uint8)
        assert fbext.toRGBInto(canvas, 1, 2, 5, 5, newsize / 16, 3, 1, order, "replicate") == (w, h)
        expected = np.full_like(canvas, 0xA5)
        pixels = np.frombuffer(data, np.uint8).reshape(h, w, 4)
        expected[1:1 + h, 3:3 + w] = pixels[:, :, [2, 1, 0, 3]] if order == "BGRA" else pixels
        np.testing.assert_array_equal(canvas, expected)


def test_the_frame_and_its_tile_records_are_untouched(painted):
    frame, records = painted.frame(), fbext.tileRecords()
    fbext.toRGBString(0, 0, 7, 7, 1.0, "replicate")
    fbext.toRGBString(0, 0, 7, 7, 0.5, "replicate")
    fbext.toRGBInto(bytearray(112 * 112 * 4), 0, 0, 7, 7, 1.0, 0, 0, "RGBA", "replicate")
    assert painted.frame() == frame and fbext.tileRecords() == records


@pytest.mark.parametrize("call", [
    lambda: fbext.toRGBString(0, 0, 1, 1, 1.0, "full"),
    lambda: fbext.toRGBInto(bytearray(1024), 0, 0, 1, 1, 1.0, 0, 0, "RGBA", "Replicate"),
])
def test_an_unknown_expansion_is_refused(painted, call):
    with pytest.raises(ValueError, match="^expand must be 'shift' or 'replicate'$"):
        call()
