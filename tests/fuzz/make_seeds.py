"""Writes the small seed corpus of the fuzz targets (tests/fuzz/corpus/TARGET/NAME)."""

import pathlib
import random
import struct
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
import tilestream as ts  # noqa: E402

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"


def stream_seed(rng, w, h, scale, cuts, records):
    stream = b"".join(records)
    head = bytes((w - 1, h - 1, scale - 1, len(cuts))) + b"".join(struct.pack("<H", c) for c in cuts)
    return head + stream


def seeds():
    rng = random.Random(3)
    tiles = ts.random_records(rng, 3, 2, 12, bogus_share=0.2)
    yield "stream", "mixed", stream_seed(rng, 40, 30, 12, [520, 3, 700], tiles)
    yield "stream", "padding", stream_seed(rng, 32, 32, 8, [6], [ts.flat(0, 0, 1), ts.PADDING, bytes(504),
                                                              ts.raw(1, 1, [0x1234] * 256)])
    yield "stream", "edge", stream_seed(rng, 17, 17, 3, [], [ts.raw(1, 1, [0xFFFF] * 256), ts.flat(1, 0, 7)])
    live = b"".join(ts.random_records(rng, 2, 2, 4))
    yield "playback", "replay", (bytes((31, 31)) + b"\x00" + struct.pack("<H", 16 + 600)
                                 + ts.recorded_chunk(0, 0, 32, 32, live[:600]) + b"\x00"
                                 + b"\x00" + struct.pack("<H", 16 + 200)
                                 + ts.recorded_chunk(516, 10, 32, 32, live[600:800]) + b"\x00"
                                 + b"\x01" + struct.pack("<H", 100) + live[800:900])
    yield "calls", "tour", bytes([0, 0, 64, 0, 0, 48, 0, 5, 3, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 0, 0,
                                  0, 0, 0, 0, 0, 0, 0x3f, 4, 0, 80, 0, 0, 70, 0, 6, 1, 7, 12]) + bytes(12)
    yield "shrink", "tiles", struct.pack("<HHBB", 14, 10, 15, 0x10) + bytes(range(256))
    yield "shrink", "column", struct.pack("<HHBB", 46, 30, 3, 0x01) + bytes(range(255, 0, -3))
    # Regression: a header without pixel bytes once divided by zero in the harness.
    yield "shrink", "no-pixels", b"{{{{\n\n"
    # 67 x 9 pixels, rectangle (3, 1) 40 x 5, pitch pad 5; then the whole of a 64 x 4 image.
    yield "yuv", "odd-rect", bytes((66, 8, 3, 1, 40, 5, 5)) + bytes(rng.randrange(256) for _ in range(67 * 9 * 4))
    yield "yuv", "to-the-edge", bytes((63, 3, 0, 0, 0, 0, 0x30)) + bytes(range(256)) * 4


def main():
    for target, name, data in seeds():
        path = CORPUS / target / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        print(path.relative_to(CORPUS), len(data))


if __name__ == "__main__":
    main()
