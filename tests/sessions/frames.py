"""Small frames for the tests, and what the decoder makes of them (Python 2.7 and 3)."""

from __future__ import absolute_import, division

import random
import struct

import fbext

from fbrec.recording import frame_rgba, fresh_decoder
from fbrec.stream import BLOCK_BYTES, Encoder, expand565, replicated565


def random_frame(rng, width, height, flat_share=0.5):
    """RGB565 frame bytes whose 16x16 tiles are one random colour or random pixels."""
    words = [0] * (width * height)
    for ty in range(0, height, 16):
        for tx in range(0, width, 16):
            colour = rng.randrange(0x10000)
            flat = rng.random() < flat_share
            for y in range(ty, min(ty + 16, height)):
                for x in range(tx, min(tx + 16, width)):
                    words[y * width + x] = colour if flat else rng.randrange(0x10000)
    return struct.pack("<%dH" % len(words), *words)


def changed_frame(rng, frame, width, height, tiles):
    """A copy of frame with `tiles` random tiles repainted in random pixels."""
    words = list(struct.unpack("<%dH" % (width * height), frame))
    for _ in range(tiles):
        tx, ty = rng.randrange((width + 15) // 16), rng.randrange((height + 15) // 16)
        for y in range(ty * 16, min(ty * 16 + 16, height)):
            for x in range(tx * 16, min(tx * 16 + 16, width)):
                words[y * width + x] = rng.randrange(0x10000)
    return struct.pack("<%dH" % len(words), *words)


def random_updates(rng, width, height, count, tiles):
    """A sender's updates of `count` random frames, each `tiles` tiles changed from the one
    before (the first whole): [stream bytes of each update]."""
    encoder = Encoder(width, height)
    frame = random_frame(rng, width, height)
    pieces = [encoder.update(frame)]
    for _ in range(count - 1):
        frame = changed_frame(rng, frame, width, height, tiles)
        pieces.append(encoder.update(frame))
    return pieces


def rgba_of(frame, full_range=False):
    """The R, G, B, A bytes the decoder writes for an RGB565 frame (full_range: the tools show)."""
    words = struct.unpack("<%dH" % (len(frame) // 2), frame)
    table, expand = {}, replicated565 if full_range else expand565
    return b"".join(table.get(w) or table.setdefault(w, expand(w)) for w in words)


def session_stream(width, height, frames=4, seed=1):
    """(stream, last frame) of a few frames, each changing a few tiles of the one before."""
    rng = random.Random(seed)
    encoder = Encoder(width, height)
    frame = random_frame(rng, width, height)
    stream = encoder.update(frame)
    for _ in range(frames - 1):
        frame = changed_frame(rng, frame, width, height, 3)
        stream += encoder.update(frame)
    return stream, frame


def cut(stream, sizes):
    """stream cut into consecutive pieces of the given sizes (the rest as the last piece)."""
    pieces, offset = [], 0
    for size in sizes:
        pieces.append(stream[offset:offset + size])
        offset += size
    if offset < len(stream):
        pieces.append(stream[offset:])
    return [p for p in pieces if p]


class FakeClock(object):
    """A clock the test moves by hand."""

    def __init__(self, now=1000.0):
        self.now = now

    def __call__(self):
        return self.now


def updates(stream):
    """The stream cut into its updates: each begins with a record marked first-tile."""
    cuts, offset = [], 0
    while offset + 4 <= len(stream):
        colour, word = struct.unpack_from("<HH", stream, offset)
        if (colour, word) == (0xFFFF, 0xFFFF):
            offset += BLOCK_BYTES - offset % BLOCK_BYTES
            continue
        if word & 0x8000:
            cuts.append(offset)
        offset += 4 if word & 0x4000 else 516
    cuts.append(len(stream))
    return [stream[a:b] for a, b in zip(cuts, cuts[1:])]


def pictures_of(stream, width, height, full_range=False):
    """The picture after each update, as the decoder makes it (full_range: as the tools show
    it)."""
    fresh_decoder(width, height)
    out = []
    for update in updates(stream):
        assert len(update) % BLOCK_BYTES == 0
        fbext.videoSink(update)
        out.append(frame_rgba(width, height, full_range=full_range)[0])
    return out
