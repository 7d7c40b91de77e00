"""videoSink's checks, flags and debug trail; getStats."""

import pytest

import fbext
import tilestream as ts

RAW = ts.raw(0, 0, [0x001F] * 256)


@pytest.mark.parametrize("data, pos", [(b"abcd", -1), (b"abcd", 5), (b"", 1)])
def test_positions_outside_the_chunk_are_refused(state, data, pos):
    fbext.createBuffer(16, 16)
    fbext.videoSink(RAW[:10])
    state.HasFirstTile = 1
    with pytest.raises(ValueError, match="^args are out of range$"):
        fbext.videoSink(data, pos)
    assert state.carry_over() == (516, 10)
    assert state.HasFirstTile == 1


@pytest.mark.parametrize("needed, size", [(4, 10), (517, 10), (516, -1)])
def test_an_inconsistent_carry_over_is_refused_and_emptied(state, needed, size):
    fbext.createBuffer(16, 16)
    state.leftoverDataNeeded, state.leftoverDataSize = needed, size
    state.HasFirstTile = 1
    trail = state.previous_data()
    with pytest.raises(ValueError, match="^leftoverDataNeeded<leftoverDataSize$"):
        fbext.videoSink(ts.flat(0, 0, 1) * 600)
    assert fbext.record() == (0, 0)
    assert state.changed() == b"\0"
    assert state.HasFirstTile == 1
    assert state.previous_data() == trail


def test_hasfirst_reports_in_grid_first_tiles_once(state):
    fbext.createBuffer(16, 16)
    assert fbext.videoSink(ts.flat(0, 0, 1, first=True)) == (0, 1)
    assert fbext.videoSink(ts.flat(0, 0, 1)) == (0, 0)
    assert fbext.videoSink(ts.flat(3, 0, 1, first=True)) == (0, 0)
    # A first tile decoded during playback shows in the next live call.
    fbext.playvideo(ts.recorded_chunk(0, 0, 16, 16, ts.flat(0, 0, 1, first=True)))
    assert fbext.videoSink(b"") == (0, 1)


def test_statistics_are_taken_and_zeroed(state):
    fbext.createBuffer(16, 16)
    fbext.videoSink(ts.PADDING + bytes(508) + ts.flat(9, 9, 0) + ts.raw(0, 9, [0] * 256))
    assert fbext.getStats() == (1, 2)
    assert fbext.getStats("ignored", 2, 3) == (0, 0)
    state.statsPadding, state.statsBogus = 2**31, 2**32 - 1
    assert fbext.getStats() == (-2**31, -1)


def test_the_debug_trail_keeps_the_last_2048_bytes_of_long_chunks(state):
    fbext.createBuffer(16, 16)
    chunk = ts.flat(0, 0, 0x1234) * 512  # 2048 bytes
    fbext.videoSink(chunk)
    assert state.previous_data() == chunk
    assert state.previousMessage == state.hackhack == 2044

    shorter = ts.flat(0, 0, 0x4321) * 511 + b"xyz"  # 2047 bytes: the trail stays
    fbext.videoSink(shorter)
    assert state.previous_data() == chunk and state.previousMessage == 2044

    longer = ts.flat(0, 0, 0x5555) * 1000  # 4000 bytes, last unit at 3996
    fbext.videoSink(longer, 8)
    assert state.previous_data() == longer[-2048:]
    assert state.previousMessage == 3996 + 2048 - 4000


def test_a_chunk_that_only_extends_a_record_still_keeps_the_trail(state):
    fbext.createBuffer(16, 16)
    fbext.videoSink(RAW[:4])
    state.hackhack = 7  # stands for the decoder's last run, on an earlier buffer
    chunk = bytes(3000)
    assert fbext.videoSink(chunk, 2900) == (1, 0)
    assert fbext.record() == (516, 104)
    assert state.previous_data() == chunk[-2048:]
    assert state.previousMessage == 7 + 2048 - 3000
