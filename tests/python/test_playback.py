"""Recorded chunks: record(), playvideo() and replaying a recorded live run."""

import random

import pytest

import fbext
import tilestream as ts

RAW = ts.raw(1, 0, [0x07E0] * 256)


def test_record_restates_the_carry_over(state):
    fbext.createBuffer(32, 16)
    assert fbext.record() == (0, 0)
    fbext.videoSink(ts.flat(0, 0, 1) + RAW[:300])
    assert fbext.record() == (516, 300)


@pytest.mark.parametrize("w, h", [(32, 16), (-5, 0), (0, -1)])
def test_a_chunk_without_carry_over_decodes_from_its_first_stream_byte(state, w, h):
    fbext.createBuffer(32, 16)
    assert fbext.playvideo(ts.recorded_chunk(0, 0, w, h, ts.flat(0, 0, 1) + RAW)) == (w, h)
    assert state.changed() == b"\1\1"
    assert state.carry_over() == (0, 0)


def test_a_header_only_chunk_decodes_nothing(state):
    fbext.createBuffer(32, 16)
    assert fbext.playvideo(ts.recorded_chunk(0, 0, 1, 2, b"")) == (1, 2)
    assert state.changed() == b"\0\0" and state.carry_over() == (0, 0)


def test_a_pending_record_is_completed_from_the_stream_bytes(state):
    fbext.createBuffer(32, 16)
    fbext.videoSink(RAW[:200])
    fbext.playvideo(ts.recorded_chunk(516, 200, 32, 16, RAW[200:300]))
    assert state.carry_over() == (516, 300)
    assert state.changed() == b"\0\0"
    fbext.playvideo(ts.recorded_chunk(516, 300, 32, 16, RAW[300:] + ts.flat(0, 0, 1)))
    assert state.carry_over() == (0, 0)
    assert state.changed() == b"\1\1"


def test_wholepos_is_checked_but_moves_nothing(state):
    fbext.createBuffer(32, 16)
    chunk = ts.recorded_chunk(0, 0, 32, 16, ts.flat(0, 0, 1))
    for pos in (-1, len(chunk) + 1):
        with pytest.raises(ValueError, match="^args are out of range$"):
            fbext.playvideo(chunk, pos)
    assert state.changed() == b"\0\0"
    assert fbext.playvideo(chunk, 18) == (32, 16)
    assert state.changed() == b"\1\0"


# Long enough to write the debug trail, had they been decoded.
LONG_STREAM = ts.flat(0, 0, 1) * 1000


@pytest.mark.parametrize("chunk, message", [
    (ts.recorded_chunk(4, 10, 0, 0, LONG_STREAM), "leftoverDataNeeded<leftoverDataSize"),
    (ts.recorded_chunk(517, 0, 0, 0, LONG_STREAM), "leftoverDataNeeded<leftoverDataSize"),
    (ts.recorded_chunk(-1, -5, 0, 0, LONG_STREAM), "leftoverDataNeeded<leftoverDataSize"),
    (ts.recorded_chunk(516, -1, 0, 0, LONG_STREAM), "leftoverDataNeeded<leftoverDataSize"),
    (ts.recorded_chunk(0, 5, 0, 0, LONG_STREAM), "leftoverDataNeeded<leftoverDataSize"),
    (ts.recorded_chunk(0, 0, 0, 0, b"")[:15], "args are out of range"),
    (b"", "args are out of range"),
], ids=["size above needed", "needed above 516", "negative", "negative size", "size without need",
        "15 bytes", "empty"])
def test_unusable_headers_are_refused_with_an_empty_carry_over(state, chunk, message):
    fbext.createBuffer(32, 16)
    fbext.videoSink(RAW[:100])
    trail = state.previous_data()
    with pytest.raises(ValueError, match=f"^{message}$"):
        fbext.playvideo(chunk)
    assert state.carry_over() == (0, 0)
    assert state.changed() == b"\0\0"
    assert state.previous_data() == trail


def test_a_2064_byte_chunk_fills_the_trail_with_its_stream_bytes(state):
    fbext.createBuffer(32, 16)
    stream = ts.flat(0, 0, 0x0F0F) * 512
    fbext.playvideo(ts.recorded_chunk(0, 0, 32, 16, stream))
    assert state.previous_data() == stream
    assert state.previousMessage == state.hackhack == 2044


@pytest.mark.parametrize("seed", range(8))
def test_a_recorded_live_run_replays_to_the_same_state(state, seed):
    rng = random.Random(seed)
    w, h = rng.choice([(64, 64), (100, 37), (48, 16)])
    stream = b"".join(ts.random_records(rng, (w + 15) // 16, (h + 15) // 16, 80, bogus_share=0.1))
    # Sprinkle padding markers: with recorded chunks they must land where they landed live.
    chunks = [piece + (ts.PADDING if rng.random() < 0.2 else b"")
              for piece in ts.split_at_random(rng, stream, 25)]
    fbext.createBuffer(w, h)
    recording = []
    for chunk in chunks:
        needed, size = fbext.record()
        recording.append(ts.recorded_chunk(needed, size, w, h, chunk))
        fbext.videoSink(chunk)
    live = state.decoder_snapshot()

    state.reset_decoder()
    fbext.createBuffer(w, h)
    for recorded in recording:
        assert fbext.playvideo(recorded) == (w, h)
    assert state.decoder_snapshot() == live
