"""Tile streams and recorded chunks for tests, benchmarks and demos: random records, random
cuts and whole frames, built on the package's record encoder (fbrec.stream)."""

import os
import sys

# The encoder lives in the installable package; tests and benchmarks run from the source tree.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

from fbrec.layout import pack_chunk_header  # noqa: E402
from fbrec.stream import (  # noqa: E402
    BLOCK_BYTES, FLAT_BYTES, PADDING, RAW_BYTES, expand565, flat, header, raw)


def recorded_chunk(needed, size, width, height, stream):
    """A recorded chunk: the carry-over counters before the chunk, the frame size, the bytes."""
    return pack_chunk_header(needed, size, width, height) + bytes(stream)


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

