"""Creating, clearing and marking the frame store."""

import pytest

import fbext


@pytest.mark.parametrize("w, h, tiles, frame_bytes, scratch_bytes", [
    (1920, 1600, (120, 100), 12_288_000, 122_880),
    (100, 100, (7, 7), 40_000, 6_400),
    (0, 0, (0, 0), 0, 0),
    (16, 0, (1, 0), 0, 1_024),
])
def test_create_allocates_a_zeroed_store(state, w, h, tiles, frame_bytes, scratch_bytes):
    assert fbext.createBuffer(w, h) is None
    assert (state.frameWidth, state.frameHeight) == (w, h)
    assert (state.tilesWidth, state.tilesHeight) == tiles
    assert state.frame() == bytes(frame_bytes)
    assert state.changed() == bytes(tiles[0] * tiles[1])
    assert (state.tempSize1, state.tempSize2) == (scratch_bytes, scratch_bytes)
    assert state.tempBuffer1 and state.tempBuffer2


@pytest.mark.parametrize("w, h", [(1921, 16), (16, 1601), (-1, 16), (16, -1), (5000, 480)])
def test_create_out_of_range_raises_and_keeps_the_store(state, w, h):
    fbext.createBuffer(32, 16)
    fbext.setChangedArray()
    buffer = state.frameBuffer
    with pytest.raises(ValueError, match="frame size out of range"):
        fbext.createBuffer(w, h)
    assert (state.frameWidth, state.tilesWidth, state.frameBuffer) == (32, 2, buffer)
    assert state.changed() == b"\x01\x01"


def test_create_again_blanks_picture_and_map(state):
    fbext.createBuffer(32, 32)
    fbext.videoSink(b"\xff\x07\x81\x40")  # flat tile (1, 1)
    fbext.createBuffer(32, 32)
    assert state.frame() == bytes(32 * 32 * 4)
    assert state.changed() == bytes(4)


def test_clear_resizes_within_the_allocation(state):
    fbext.createBuffer(800, 600)
    fbext.setChangedArray()
    buffer, scratch = state.frameBuffer, (state.tempBuffer1, state.tempSize1)
    assert fbext.clearbuffer(640, 480) is None
    assert (state.frameWidth, state.frameHeight, state.tilesWidth, state.tilesHeight) == (640, 480, 40, 30)
    assert state.frameBuffer == buffer
    assert (state.tempBuffer1, state.tempSize1) == scratch
    assert state.changed() == bytes(1200)
    assert state.frame() == bytes(640 * 480 * 4)


def test_clear_with_the_created_size_blanks_everything(state):
    fbext.createBuffer(48, 16)
    fbext.videoSink(b"\xff\xff\x02\x40")
    assert state.changed() == b"\x00\x00\x01"
    fbext.clearbuffer(48, 16)
    assert state.frame() == bytes(48 * 16 * 4)
    assert state.changed() == bytes(3)


@pytest.mark.parametrize("w, h, message", [
    (1, 256, "exceeds the allocated frame"),  # 256 pixels fit, 16 map entries do not
    (32, 16, "exceeds the allocated frame"),
    (-1, 0, "out of range"),
    (16, 1601, "out of range"),
])
def test_clear_beyond_capacity_is_refused(state, w, h, message):
    fbext.createBuffer(16, 16)
    fbext.setChangedArray()
    with pytest.raises(ValueError, match=message):
        fbext.clearbuffer(w, h)
    assert (state.frameWidth, state.frameHeight) == (16, 16)
    assert state.changed() == b"\x01"


def test_set_changed_marks_every_tile(state):
    fbext.createBuffer(100, 100)
    assert fbext.setChangedArray() is None
    assert state.changed() == b"\x01" * 49
