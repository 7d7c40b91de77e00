"""The module against an independent Python model of the decoder, on seeded random streams."""

import random

import pytest

import fbext
import tilestream as ts
from reference_decoder import ReferenceDecoder


def random_stream(rng, tiles_w, tiles_h):
    """Records, padding markers and stray bytes in random order."""
    parts = []
    for record in ts.random_records(rng, tiles_w, tiles_h, 120, bogus_share=0.1, first_share=0.1):
        parts.append(record)
        roll = rng.random()
        if roll < 0.05:
            parts.append(ts.PADDING)
        elif roll < 0.07:
            parts.append(bytes(rng.randrange(1, 4)))
    return b"".join(parts)


@pytest.mark.parametrize("seed", range(10))
def test_live_chunks_agree_with_the_model(state, seed):
    rng = random.Random(seed)
    w, h = rng.choice([(48, 32), (50, 37), (16, 16), (100, 9)])
    model = ReferenceDecoder(w, h)
    fbext.createBuffer(w, h)
    stream = random_stream(rng, model.tiles_w, model.tiles_h)
    for chunk in ts.split_at_random(rng, stream, rng.randrange(1, 40)):
        pos = rng.randrange(len(chunk) + 1) if chunk and rng.random() < 0.1 else 0
        assert fbext.videoSink(chunk, pos) == model.sink(chunk, pos)
        assert state.carry_over() == model.carry_over()
        assert state.leftover()[:len(model.pending)] == model.pending
        if rng.random() < 0.3:
            ty = rng.randrange(model.tiles_h)
            tw = rng.choice([model.tiles_w, 1, 2 * model.tiles_w, 10**6])
            assert fbext.getChanges(ty, tw) == model.take_runs(ty, tw)
    assert state.frame() == bytes(model.frame)
    assert state.changed() == bytes(model.changed)
    assert fbext.getStats() == (model.padding, model.bogus)


@pytest.mark.parametrize("seed", range(6))
def test_recorded_chunks_agree_with_the_model(state, seed):
    rng = random.Random(100 + seed)
    w, h = 64, 40
    model = ReferenceDecoder(w, h)
    fbext.createBuffer(w, h)
    recording = []
    for chunk in ts.split_at_random(rng, random_stream(rng, 4, 3), 30):
        needed, size = fbext.record()
        recording.append(ts.recorded_chunk(needed, size, w, h, chunk))
        fbext.videoSink(chunk)
    state.reset_decoder()
    fbext.createBuffer(w, h)
    for chunk in recording:
        fbext.playvideo(chunk)
        model.play(chunk)
        assert state.carry_over() == model.carry_over()
    assert state.frame() == bytes(model.frame)
    assert state.changed() == bytes(model.changed)
    assert fbext.getStats() == (model.padding, model.bogus)
