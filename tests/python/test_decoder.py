"""Decoding tile streams through videoSink: units, tails, padding, the grid, the carry-over."""

import hashlib
import random

import pytest

import fbext
import tilestream as ts
from conftest import run_fresh

WHITE = ts.expand565(0xFFFF)
RED = ts.expand565(0xF800)


def flats(n, tx=0, ty=0, color=0x1234):
    return ts.flat(tx, ty, color) * n


def marker_then(stream_before, stream_after_marker_block):
    """stream_before, a padding marker, filler up to the next block, then more units."""
    head = stream_before + ts.PADDING
    filler = bytes((-len(head)) % 512)
    return head + filler + stream_after_marker_block


RAW = ts.raw(1, 1, [0xF800] * 256)

# name, chunk, pos, (ret, carry-over, changed map, (padding, bogus), hackhack or None for unchanged)
UNIT_CASES = [
    ("empty", b"", 0, (0, (0, 0), b"\0\0\0\0", (0, 0), None)),
    ("pos at the end", flats(1), 4, (0, (0, 0), b"\0\0\0\0", (0, 0), None)),
    ("three-byte tail", b"abc", 0, (1, (0, 0), b"\0\0\0\0", (0, 0), None)),
    ("flat, exactly 4", ts.flat(1, 0, 1), 0, (0, (0, 0), b"\0\1\0\0", (0, 0), 0)),
    ("flat, two-byte tail", ts.flat(0, 1, 1) + b"xy", 0, (1, (0, 0), b"\0\0\1\0", (0, 0), 0)),
    ("raw, exactly 516", RAW, 0, (0, (0, 0), b"\0\0\0\1", (0, 0), 0)),
    ("raw cut at 515", flats(2) + RAW[:515], 0, (0, (516, 515), b"\1\0\0\0", (0, 0), 8)),
    ("raw cut at 5", flats(1) + RAW[:5], 0, (0, (516, 5), b"\1\0\0\0", (0, 0), 4)),
    ("raw cut at 4", RAW[:4], 0, (0, (516, 4), b"\0\0\0\0", (0, 0), 0)),
    ("padding at 0", marker_then(b"", ts.flat(1, 1, 1)), 0, (0, (0, 0), b"\0\0\0\1", (1, 0), 512)),
    ("padding at 508", marker_then(flats(127), ts.flat(1, 1, 1)), 0, (0, (0, 0), b"\1\0\0\1", (1, 0), 512)),
    ("padding at 100 of 104", flats(25) + ts.PADDING, 0, (0, (0, 0), b"\1\0\0\0", (1, 0), 100)),
    ("colour 0xFFFF is a tile", ts.flat(1, 0, 0xFFFF), 0, (0, (0, 0), b"\0\1\0\0", (0, 0), 0)),
    ("flat outside the grid", ts.flat(2, 0, 1, first=True) + ts.flat(0, 0, 1), 0,
     (0, (0, 0), b"\1\0\0\0", (0, 1), 4)),
    ("raw outside the grid", ts.raw(0, 2, [0] * 256) + ts.flat(1, 0, 1), 0,
     (0, (0, 0), b"\0\1\0\0", (0, 1), 516)),
    ("raw outside the grid, cut", ts.raw(5, 5, [0] * 256)[:300], 0, (0, (516, 300), b"\0\0\0\0", (0, 0), 0)),
]


@pytest.mark.parametrize("name, chunk, pos, expected", UNIT_CASES, ids=[c[0] for c in UNIT_CASES])
def test_units(state, name, chunk, pos, expected):
    ret, carry, changed, stats, hack = expected
    fbext.createBuffer(32, 32)
    fbext.getStats()
    state.hackhack = -77
    assert fbext.videoSink(chunk, pos)[0] == ret
    assert state.carry_over() == carry
    assert state.changed() == changed
    assert fbext.getStats() == stats
    assert state.hackhack == (-77 if hack is None else hack)
    if carry[1]:
        assert state.leftover()[:carry[1]] == chunk[len(chunk) - carry[1]:]


def test_pixels_of_flat_and_raw_tiles(state):
    fbext.createBuffer(32, 32)
    words = list(range(0, 0x10000, 257))[:256]
    fbext.videoSink(ts.flat(0, 0, 0xFFFF) + ts.raw(1, 1, words))
    assert state.pixel(0, 0) == state.pixel(15, 15) == WHITE
    for j in (0, 7, 15):
        for i in (0, 9, 15):
            assert state.pixel(16 + i, 16 + j) == ts.expand565(words[j * 16 + i])
    assert state.pixel(16, 0) == bytes(4)


def test_padding_at_510_rereads_its_last_two_bytes(state):
    fbext.createBuffer(32, 32)
    # From pos 2, 127 flat tiles reach offset 510; the marker there skips 2 bytes, so the unit at
    # 512 begins with the marker's last two bytes (colour 0xFFFF) and takes its header from 514.
    chunk = b"zz" + flats(127) + ts.PADDING + ts.flat(1, 1, 0)[2:]
    assert fbext.videoSink(chunk, 2) == (0, 0)
    assert state.changed() == b"\1\0\0\1"
    assert state.pixel(31, 31) == WHITE
    assert fbext.getStats() == (1, 0)


def test_padding_from_an_odd_pos_skips_to_the_block_end(state):
    fbext.createBuffer(32, 32)
    chunk = b"z" + ts.PADDING + bytes(507) + ts.flat(0, 1, 1)
    assert fbext.videoSink(chunk, 1) == (0, 0)
    assert state.changed() == b"\0\0\1\0"
    assert state.hackhack == 512


def test_a_cut_record_completes_from_the_next_chunk(state):
    fbext.createBuffer(32, 32)
    first, second = ts.flat(0, 0, 1) + RAW[:5], RAW[5:] + ts.flat(1, 0, 1)
    assert fbext.videoSink(first) == (0, 0)
    assert fbext.record() == (516, 5)
    assert state.changed() == b"\1\0\0\0"
    assert fbext.videoSink(b"") == (1, 0)
    assert fbext.videoSink(b"junk" + second[:100], 4) == (1, 0)
    assert fbext.record() == (516, 105)
    assert fbext.videoSink(second[100:]) == (0, 0)
    assert fbext.record() == (0, 0)
    assert state.changed() == b"\1\1\0\1"
    assert state.pixel(20, 20) == RED


def test_a_completion_with_pos_counts_blocks_from_the_chunk_start(state):
    fbext.createBuffer(32, 32)
    fbext.videoSink(RAW[:16])
    # 8 bytes of junk, the record's 500 missing bytes (to offset 508), then a marker at 508.
    chunk = bytes(8) + RAW[16:] + ts.PADDING + ts.flat(1, 0, 1)
    assert fbext.videoSink(chunk, 8) == (0, 0)
    assert state.changed() == b"\0\1\0\1"
    assert fbext.getStats() == (1, 0)


def valid_cuts(records):
    """Offsets where a chunk may end without a 1-3 byte tail: unit boundaries, or 4 or more
    bytes into a raw record."""
    cuts, offset = [], 0
    for record in records:
        cuts.append(offset)
        if len(record) == ts.RAW_BYTES:
            cuts.extend(range(offset + 4, offset + ts.RAW_BYTES))
        offset += len(record)
    return cuts + [offset]


@pytest.mark.parametrize("seed", range(12))
def test_split_input_decodes_like_whole_input(state, seed):
    rng = random.Random(seed)
    w, h = rng.choice([(64, 48), (100, 37), (17, 1)])
    records = ts.random_records(rng, (w + 15) // 16, (h + 15) // 16, 60, bogus_share=0.1)
    stream = b"".join(records)
    fbext.createBuffer(w, h)
    fbext.videoSink(stream)
    whole = state.decoder_snapshot()

    state.reset_decoder()
    fbext.createBuffer(w, h)
    cuts = sorted(set(rng.sample(valid_cuts(records), 15)) | {0, len(stream)})
    if seed % 3 == 0:
        cuts = sorted(set(cuts) - {len(stream)} | {len(stream) - 100, len(stream)})
    for a, b in zip(cuts, cuts[1:]):
        assert fbext.videoSink(stream[a:b])[0] in (0, 1)
    assert state.decoder_snapshot() == whole


@pytest.mark.parametrize("name, pieces, changed", [
    # Whole, flat B lies right after a padding block; cut after A, the marker opens the second
    # chunk's block and B (at its offset 508) is skipped with it.
    ("padding after a cut", lambda a, b: [a, ts.PADDING + bytes(504) + b], b"\1\0\0\0"),
    ("padding whole", lambda a, b: [a + ts.PADDING + bytes(504) + b], b"\1\1\0\0"),
    # A cut 2 bytes into B drops those 2 bytes; the second chunk is then too short to decode.
    ("tail at a cut", lambda a, b: [a + b[:2], b[2:]], b"\1\0\0\0"),
])
def test_padding_and_tails_change_meaning_at_cuts(state, name, pieces, changed):
    fbext.createBuffer(32, 32)
    for piece in pieces(ts.flat(0, 0, 1), ts.flat(1, 0, 1)):
        fbext.videoSink(piece)
    assert state.changed() == changed
    assert state.carry_over() == (0, 0)


FRAME_HASH_SCRIPT = """
import hashlib, random, sys, ctypes
import fbext, tilestream as ts
rng = random.Random(5)
for w, h in [(1920, 1600), (100, 37), (33, 17), (16, 16), (1, 1)]:
    fbext.createBuffer(w, h)
    fbext.videoSink(ts.random_stream(rng, (w + 15) // 16, (h + 15) // 16, 400, bogus_share=0.05))
    lib = ctypes.CDLL(fbext.__file__)
    frame = ctypes.string_at(ctypes.c_void_p.in_dll(lib, "frameBuffer").value, w * h * 4)
    print(w, h, hashlib.sha256(frame).hexdigest())
"""


def test_vector_and_portable_decoders_give_the_same_frames():
    frames = {level: run_fresh(FRAME_HASH_SCRIPT, {"FBEXT_SIMD": level}).stdout
              for level in ("portable", "sse2", "avx2", "avx512")}
    assert frames["portable"] == frames["sse2"] == frames["avx2"] == frames["avx512"]


def test_edge_tiles_write_only_inside_the_frame(state):
    fbext.createBuffer(100, 100)
    allocation = 100 * 100 * 4
    import ctypes
    ctypes.memset(state.frameBuffer, 0xA5, allocation)
    fbext.clearbuffer(90, 90)  # pitch 90, 8100 pixels; the rest of the allocation is a canary
    stream = ts.full_frame(6, 6, lambda tx, ty: ts.raw(tx, ty, [0xFFFF] * 256) if (tx + ty) % 2
                           else ts.flat(tx, ty, 0xFFFF))
    fbext.videoSink(stream)
    assert state.frame() == WHITE * (90 * 90)
    assert state.buffer("frameBuffer", allocation)[90 * 90 * 4:] == b"\xa5" * (allocation - 90 * 90 * 4)
    assert state.changed() == b"\1" * 36


def test_frame_hash_is_stable_for_a_known_stream(state):
    # A fixed stream decodes to a fixed picture: guards against silent changes in expansion.
    fbext.createBuffer(32, 16)
    fbext.videoSink(ts.flat(0, 0, 0x07E0) + ts.raw(1, 0, list(range(256))))
    digest = hashlib.sha256(state.frame()).hexdigest()
    expected = bytearray()
    for y in range(16):
        expected += ts.expand565(0x07E0) * 16
        for x in range(16):
            expected += ts.expand565(y * 16 + x)
    assert digest == hashlib.sha256(bytes(expected)).hexdigest()
