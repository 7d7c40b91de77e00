"""A viewer's main loop on a synthetic screen session.

Encodes the package's synthetic session (flat desktop background, a window of
text-like raw tiles moving across it, a flat title bar, each update padded to its 512-byte block),
feeds it to videoSink in network-sized chunks, reads every changed run with toRGBInto at full
size and at a chosen scale straight into two canvases, checks the full-size canvas against the
frame through frameView, and writes both as PNG files.

    python3 examples/demo.py [--out DIR] [--scale 0.5]
"""

import argparse
import os
import struct
import time
import zlib

import fbext
from fbrec.synthetic import SyntheticSession
from fbrec.stream import Encoder

CHUNK = 1024  # a multiple of the 512-byte stream block, so blocks line up with chunks


def session():
    """The synthetic session as one stream: each frame's changed tiles, padded to its block."""
    source = SyntheticSession()
    encoder = Encoder(source.width, source.height)
    stream = b"".join(encoder.update(frame) for frame in source.frames())
    return stream, encoder.tiles_sent, source.width, source.height


def write_png(path, width, height, rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + rgba[y * width * 4:(y + 1) * width * 4] for y in range(height))
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join("build", "demo"))
    parser.add_argument("--scale", type=float, default=0.5)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    stream, tiles, W, H = session()
    TILES_W, TILES_H = W // 16, H // 16
    side = int(args.scale * 16)
    full, small = bytearray(W * H * 4), bytearray(TILES_W * side * TILES_H * side * 4)
    # Image-shaped views: the canvases' rows are W and TILES_W * side pixels wide.
    full_rows = memoryview(full).cast("B", (H, W, 4))
    small_rows = memoryview(small).cast("B", (TILES_H * side, TILES_W * side, 4))
    fbext.createBuffer(W, H)
    runs = read_bytes = chunks = 0
    started = time.perf_counter()
    for offset in range(0, len(stream), CHUNK):
        fbext.videoSink(stream[offset:offset + CHUNK])
        chunks += 1
        for ty in range(TILES_H):
            for start, length in fbext.getChanges(ty, TILES_W):
                w, h = fbext.toRGBInto(full_rows, start, ty, length, 1, 1.0, start * 16, ty * 16)
                w_small, h_small = fbext.toRGBInto(small_rows, start, ty, length, 1, args.scale,
                                                   start * side, ty * side)
                runs += 1
                read_bytes += (w * h + w_small * h_small) * 4
    elapsed = time.perf_counter() - started
    with fbext.frameView() as frame:
        if full_rows != frame:
            raise SystemExit("the canvas painted from changed runs differs from the framebuffer")
    padding, bogus = fbext.getStats()
    full_path, small_path = os.path.join(args.out, "frame.png"), os.path.join(args.out, "frame-small.png")
    write_png(full_path, W, H, bytes(full))
    write_png(small_path, TILES_W * side, TILES_H * side, bytes(small))
    print(f"stream: {len(stream)} bytes in {chunks} chunks of {CHUNK}; {tiles} tile records, "
          f"{padding} padding markers, {bogus} outside the grid")
    print(f"readout: {runs} changed runs, {read_bytes} bytes painted in place at scales 1.0 and {args.scale}")
    print(f"time: {elapsed * 1000:.1f} ms for decoding and readout; the painted canvas matches the frame")
    print(f"wrote {full_path} ({W}x{H}) and {small_path} ({TILES_W * side}x{TILES_H * side})")


if __name__ == "__main__":
    main()
