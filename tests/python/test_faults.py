"""Allocation failures, injected in the test build: each gives MemoryError, the store stays
consistent, and the next call succeeds."""

import ctypes

import pytest

import fbext
from conftest import STATE

try:
    FAIL = ctypes.c_int32.in_dll(STATE._lib, "fbextFailAllocation")
except ValueError:
    FAIL = None

pytestmark = pytest.mark.skipif(FAIL is None, reason="built without allocation-failure injection")


def fail_allocation(n):
    FAIL.value = n


@pytest.mark.parametrize("nth", [1, 2, 3, 4])
def test_create_buffer_failure_leaves_an_empty_store(state, nth):
    fbext.createBuffer(64, 48)
    fail_allocation(nth)
    with pytest.raises(MemoryError):
        fbext.createBuffer(640, 480)
    assert FAIL.value == 0
    assert (state.frameWidth, state.frameHeight, state.tilesWidth, state.tilesHeight) == (0, 0, 0, 0)
    assert not any((state.frameBuffer, state.changedArray, state.tempBuffer1, state.tempBuffer2))
    # Nothing reaches a null buffer.
    assert fbext.videoSink(b"\x00\x00\x00\x40") == (0, 0)
    assert fbext.getStats() == (0, 1)
    fbext.setChangedArray()
    with pytest.raises(ValueError):
        fbext.clearbuffer(16, 16)
    assert fbext.createBuffer(640, 480) is None
    assert state.tilesWidth == 40 and state.tempBuffer2


@pytest.mark.parametrize("nth, failing", [(1, "tempBuffer1"), (2, "tempBuffer2")])
def test_scratch_buffer_failure_raises_and_the_next_call_retries(state, nth, failing):
    fbext.createBuffer(1920, 1600)
    fail_allocation(nth)
    with pytest.raises(MemoryError):
        fbext.toRGBString(0, 0, 120, 100, 0.5)
    assert getattr(state, failing) is None
    assert (state.tempSize1, state.tempSize2)[nth - 1] == (960 * 800 * 4, 960 * 1600 * 4)[nth - 1]
    data, size = fbext.toRGBString(0, 0, 120, 100, 0.5)
    assert size == (960, 800) and data == bytes(960 * 800 * 4)
    assert state.tempBuffer1 and state.tempBuffer2


def test_an_absent_buffer_is_taken_again_at_its_recorded_size(state):
    fbext.createBuffer(64, 64)
    fail_allocation(1)
    with pytest.raises(MemoryError):
        fbext.toRGBString(0, 0, 4, 4)  # needs 16384 bytes, more than 4096
    assert state.tempBuffer1 is None and state.tempSize1 == 16384
    assert fbext.toRGBString(0, 0)[1] == (16, 16)  # smaller need, taken at the recorded size
    assert state.tempSize1 == 16384 and state.tempBuffer1


def test_a_failed_shrink_into_a_canvas_releases_it_and_retries(state):
    # The shrink into a canvas needs one strip of 16 rows in scratch buffer 2: more than the
    # 100 x 64 bytes of a 100-pixel frame once its 7 tiles become 105 pixels.
    fbext.createBuffer(100, 100)
    canvas = bytearray(105 * 105 * 4)
    fail_allocation(1)
    with pytest.raises(MemoryError):
        fbext.toRGBInto(canvas, 0, 0, 7, 7, 15 / 16)
    assert state.tempBuffer2 is None and state.tempSize2 == 105 * 16 * 4
    canvas.extend(b"x")  # the export was released
    assert fbext.toRGBInto(canvas, 0, 0, 7, 7, 15 / 16) == (105, 105)


def test_taking_the_runs_fails_before_the_map_is_touched(state):
    fbext.createBuffer(64, 48)
    state.set_changed(b"\1\0\1\1" * 3)
    fail_allocation(1)
    with pytest.raises(MemoryError):
        fbext.getChanges(0, 8)
    assert state.changed() == b"\1\0\1\1" * 3
    assert fbext.getChanges(0, 8) == [(0, 1), (2, 3), (6, 2)]


def store_is_consistent(state):
    """Either the empty store or a complete one: every buffer the grid needs is there."""
    dims = (state.frameWidth, state.frameHeight, state.tilesWidth, state.tilesHeight)
    if dims == (0, 0, 0, 0):
        return True
    return bool(state.frameBuffer and state.changedArray)


def injection_loop(state, operation, prepare):
    """Fails the 1st, 2nd, ... allocation of `operation` until it succeeds; returns how many
    allocation sites failed on the way. Each failure must be a MemoryError with a consistent
    store, and the operation must then succeed once more without injection."""
    for nth in range(1, 50):
        prepare()
        fail_allocation(nth)
        try:
            operation()
        except MemoryError:
            assert store_is_consistent(state)
            fail_allocation(0)
            operation()
            continue
        finally:
            fail_allocation(0)
        return nth - 1
    raise AssertionError("the operation never succeeded")


CANVAS = bytearray(640 * 480 * 4)


@pytest.mark.parametrize("name, prepare, operation, sites", [
    ("createBuffer from empty", lambda: fbext.createBuffer(0, 0), lambda: fbext.createBuffer(640, 480), 4),
    ("createBuffer again", lambda: fbext.createBuffer(64, 64), lambda: fbext.createBuffer(64, 64), 4),
    ("copy path growing", lambda: fbext.createBuffer(640, 480), lambda: fbext.toRGBString(0, 0, 40, 30), 1),
    ("shrink path growing", lambda: fbext.createBuffer(640, 480), lambda: fbext.toRGBString(0, 0, 40, 30, 0.75), 2),
    ("shrink path in place", lambda: fbext.createBuffer(640, 480), lambda: fbext.toRGBString(0, 0, 2, 1, 0.5), 0),
    ("copy into a canvas", lambda: fbext.createBuffer(640, 480), lambda: fbext.toRGBInto(CANVAS, 0, 0, 40, 30), 0),
    ("shrink into a canvas", lambda: fbext.createBuffer(640, 480),
     lambda: fbext.toRGBInto(CANVAS, 0, 0, 40, 30, 0.75), 0),
    ("shrink into a canvas growing", lambda: fbext.createBuffer(100, 100),
     lambda: fbext.toRGBInto(CANVAS, 0, 0, 7, 7, 15 / 16), 1),
    ("changed runs", lambda: (fbext.createBuffer(64, 48), fbext.setChangedArray()), lambda: fbext.getChanges(0, 8), 1),
    ("no changed run", lambda: fbext.createBuffer(64, 48), lambda: fbext.getChanges(0, 8), 0),
])
def test_every_allocation_site_recovers(state, name, prepare, operation, sites):
    assert injection_loop(state, operation, prepare) == sites


def test_a_failed_records_buffer_raises_and_the_next_call_packs(state):
    fbext.createBuffer(64, 48)
    fbext.videoSink(b"\x00\xf8\x00\x40")  # flat tile (0, 0), colour 0xF800
    fbext.toRGBString(0, 0, 4, 3)  # scratch buffer 1 at the whole grid's size
    fail_allocation(1)
    with pytest.raises(MemoryError):
        fbext.tileRecords()
    assert FAIL.value == 0
    assert fbext.tileRecords() == b"\x00\xf8\x00\x40"
