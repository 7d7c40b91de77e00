"""The encoder a sender runs, and whole-block framing on the receiving side."""

from __future__ import absolute_import

import io
import random
import struct

import fbext
import pytest

from fbrec.live import Receiver
from fbrec.livedecoder import LiveDecoder
from fbrec.recording import fresh_decoder, frame_rgba
from fbrec.stream import BLOCK_BYTES, BlockFramer, Encoder, PADDING, flat, pad_to_block, raw_header

from frames import changed_frame, cut, random_frame, rgba_of, session_stream


@pytest.mark.parametrize("width, height", [(48, 32), (50, 35), (16, 16), (7, 3)])
def test_each_update_brings_the_decoder_to_its_frame(width, height):
    rng = random.Random(width * height)
    encoder = Encoder(width, height)
    fresh_decoder(width, height)
    frame = random_frame(rng, width, height)
    for step in range(4):
        update = encoder.update(frame)
        assert len(update) % BLOCK_BYTES == 0
        assert fbext.videoSink(update) == (0, 1)
        assert frame_rgba(width, height)[0] == rgba_of(frame), "after update %d" % step
        frame = changed_frame(rng, frame, width, height, 2)


def records_of(update):
    """(kind, tx, ty, first) of each record before the update's padding marker."""
    out, offset = [], 0
    while offset < len(update) and update[offset:offset + 4] != PADDING:
        _, hdr = struct.unpack_from("<HH", update, offset)
        kind = "flat" if hdr & 0x4000 else "raw"
        out.append((kind, hdr & 0x7F, (hdr >> 7) & 0x7F, bool(hdr & 0x8000)))
        offset += 4 if kind == "flat" else 516
    return out


def tile_words(frame, width, tx, ty):
    rows = [frame[((ty * 16 + y) * width + tx * 16) * 2:][:32] for y in range(16)]
    return list(struct.unpack("<256H", b"".join(rows)))


def repaint(frame, width, tx, ty, words):
    """frame with tile (tx, ty) of a width-pixel frame set to 256 words (row by row)."""
    data = bytearray(frame)
    for y in range(16):
        start = ((ty * 16 + y) * width + tx * 16) * 2
        data[start:start + 32] = struct.pack("<16H", *words[y * 16:(y + 1) * 16])
    return bytes(data)


@pytest.mark.parametrize("change, expected", [
    ("nothing", []),
    ("one pixel", [("raw", 1, 0, True)]),
    ("one colour", [("flat", 2, 1, True)]),
    ("two tiles", [("raw", 2, 0, True), ("flat", 0, 1, False)]),
])
def test_only_changed_tiles_are_sent_flat_where_one_colour(change, expected):
    width, height = 48, 32
    base = random_frame(random.Random(3), width, height, flat_share=0.0)
    encoder = Encoder(width, height)
    first = records_of(encoder.update(base))
    assert len(first) == 6 and first[0][3] and not any(r[3] for r in first[1:])
    frame = base
    if change == "one pixel":
        words = tile_words(base, width, 1, 0)
        words[17] ^= 1
        frame = repaint(base, width, 1, 0, words)
    elif change == "one colour":
        frame = repaint(base, width, 2, 1, [0x1234] * 256)
    elif change == "two tiles":
        frame = repaint(repaint(base, width, 2, 0, list(range(256))), width, 0, 1, [0] * 256)
    assert records_of(encoder.update(frame)) == expected


def test_padding_marker_fills_its_block_whole():
    for records in (1, 127, 128, 129):
        update = pad_to_block(flat(0, 0, 0) * records)
        assert len(update) % BLOCK_BYTES == 0
        if records % 128:
            assert update[records * 4:records * 4 + 4] == PADDING
    assert pad_to_block(flat(0, 0, 0) * 128) == flat(0, 0, 0) * 128


def two_padded_updates():
    """Two blocks: a flat tile and a marker each; a cut inside the first block's padding makes
    the decoder read the padding's zero bytes as a raw tile record of tile (0, 0)."""
    return pad_to_block(flat(0, 0, 0xF800)) + pad_to_block(flat(1, 0, 0x07E0))


def test_cut_chunks_break_the_picture_and_whole_blocks_mend_it():
    stream = two_padded_updates()
    expected_left, expected_right = b"\xf8\x00\x00\xff" * 16, b"\x00\xfc\x00\xff" * 16

    def first_row(pieces):
        fresh_decoder(32, 16)
        for piece in pieces:
            fbext.videoSink(piece)
        return frame_rgba(32, 16)[0][:32 * 4]

    assert first_row([stream]) == expected_left + expected_right
    assert first_row(cut(stream, [100])) != expected_left + expected_right
    framer = BlockFramer()
    framed = [framer.feed(p) for p in cut(stream, [100])] + [framer.flush()]
    assert first_row(framed) == expected_left + expected_right


def test_framer_gives_back_every_byte_in_whole_blocks():
    rng = random.Random(5)
    data = bytes(bytearray(rng.randrange(256) for _ in range(5000)))
    framer = BlockFramer()
    out = []
    for piece in cut(data, [rng.randrange(0, 900) for _ in range(12)]):
        chunk = framer.feed(piece)
        assert len(chunk) % BLOCK_BYTES == 0
        out.append(chunk)
    rest = framer.flush()
    assert len(rest) < BLOCK_BYTES and b"".join(out) + rest == data and framer.total == 5000


def test_a_live_decoder_starts_clean_and_decodes_at_most_drains_more_reads():
    width, height = 64, 48
    stream, last = session_stream(width, height, frames=2)
    # Earlier decoding left a raw record pending: it would swallow the stream's first bytes.
    fresh_decoder(width, height)
    fbext.videoSink(raw_header(0, 0))
    receiver = Receiver("stream", (width, height), file=io.BytesIO(stream), read_bytes=BLOCK_BYTES)
    decoder = LiveDecoder(receiver)
    steps = []
    while not decoder.ended:
        steps.append(decoder.step(drains=2))
    assert max(steps) == 3 and sum(steps) == len(stream) // BLOCK_BYTES
    assert frame_rgba(width, height)[0] == rgba_of(last)


def test_a_live_decoder_hands_its_sink_each_read_and_the_block_begun_at_the_end():
    data = bytes(bytearray(range(256))) * 5  # 1280 bytes: two whole blocks and 256 more
    receiver = Receiver("stream", (16, 16), file=io.BytesIO(data), read_bytes=700)
    got = []
    decoder = LiveDecoder(receiver, sink=got.append)
    assert decoder.step() == 1 and [len(c) for c in got] == [512]
    decoder.finish()  # the reader stops before the stream's end
    assert [len(c) for c in got] == [512, 188] and b"".join(bytes(c) for c in got) == data[:700]
