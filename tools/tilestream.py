"""Builds tile streams and recorded chunks for tests, benchmarks and demos.

A tile stream is a sequence of units, each starting with two little-endian 16-bit words, the
colour word and the tile header word:

    padding marker  0xFFFF, 0xFFFF          the rest of its 512-byte block is empty
    flat tile       colour, header (bit 14) 4 bytes
    raw tile        any,    header          4 + 512 bytes: 16 rows of 16 RGB565 words

Tile header word: bit 15 first-tile, bit 14 flat, bits 13-7 tile row, bits 6-0 tile column.
A recorded chunk is a 16-byte header (leftoverDataNeeded, leftoverDataSize, width, height as
little-endian signed 32-bit integers) followed by the stream bytes of one live chunk.
"""

import random
import struct

RAW_BYTES = 516
FLAT_BYTES = 4
BLOCK_BYTES = 512
PADDING = b"\xff\xff\xff\xff"


def header(tx, ty, flat, first=False):
    """The tile header word of tile (tx, ty); tx and ty are taken modulo 128."""
    return (tx & 0x7F) | (ty & 0x7F) << 7 | (0x4000 if flat else 0) | (0x8000 if first else 0)


def flat(tx, ty, color, first=False):
    """A flat tile record: the whole tile in one RGB565 colour."""
    return struct.pack("<HH", color, header(tx, ty, True, first))


def raw(tx, ty, pixels, first=False, color=0):
    """A raw tile record; pixels are 256 RGB565 words, or 512 bytes already packed."""
    if not isinstance(pixels, (bytes, bytearray)):
        pixels = struct.pack("<256H", *pixels)
    assert len(pixels) == 512
    return struct.pack("<HH", color, header(tx, ty, False, first)) + bytes(pixels)


def recorded_chunk(needed, size, width, height, stream):
    """A recorded chunk: the carry-over counters before the chunk, the frame size, the bytes."""
    return struct.pack("<iiii", needed, size, width, height) + bytes(stream)


def expand565(word):
    """The pixel bytes R, G, B, A that a tile of RGB565 colour `word` decodes to."""
    return bytes(((word >> 8) & 0xF8, (word >> 3) & 0xFC, (word << 3) & 0xF8, 255))


def random_raw_pixels(rng):
    return bytes(rng.getrandbits(8) for _ in range(512))


def random_records(rng, tiles_w, tiles_h, count, raw_share=0.5, bogus_share=0.0, first_share=0.05):
    """A list of `count` random tile records (bytes each), flat or raw, in the grid or outside it."""
    records = []
    for _ in range(count):
        if rng.random() < bogus_share:
            tx, ty = rng.randrange(tiles_w, 128), rng.randrange(128)
        else:
            tx, ty = rng.randrange(tiles_w), rng.randrange(tiles_h)
        first = rng.random() < first_share
        if rng.random() < raw_share:
            records.append(raw(tx, ty, random_raw_pixels(rng), first, rng.randrange(0x10000)))
        else:
            color = rng.randrange(0x10000)
            # 0xFFFF with a header of 0xFFFF would be a padding marker, not a tile.
            records.append(flat(tx, ty, color, first))
    return records


def random_stream(rng, tiles_w, tiles_h, count, **shares):
    return b"".join(random_records(rng, tiles_w, tiles_h, count, **shares))


def split_at_random(rng, data, pieces):
    """Cuts data at pieces - 1 random offsets (possibly empty chunks)."""
    cuts = sorted(rng.randrange(len(data) + 1) for _ in range(pieces - 1))
    bounds = [0] + cuts + [len(data)]
    return [data[a:b] for a, b in zip(bounds, bounds[1:])]


def full_frame(tiles_w, tiles_h, make_record):
    """One record for every tile of the grid, row by row: make_record(tx, ty) -> bytes."""
    return b"".join(make_record(tx, ty) for ty in range(tiles_h) for tx in range(tiles_w))


__all__ = [
    "BLOCK_BYTES", "FLAT_BYTES", "PADDING", "RAW_BYTES", "expand565", "flat", "full_frame",
    "header", "random_raw_pixels", "random_records", "random_stream", "raw", "recorded_chunk",
    "split_at_random",
]

