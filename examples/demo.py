"""A viewer's main loop on a synthetic screen session.

Builds a short session with the tile-stream builder (flat desktop background, a window of
text-like raw tiles moving across it, a flat title bar, each update padded to its 512-byte block),
feeds it to videoSink in network-sized chunks, reads every changed run with toRGBInto at full
size and at a chosen scale straight into two canvases, checks the full-size canvas against the
frame through frameView, and writes both as PNG files.

    python3 examples/demo.py [--out DIR] [--scale 0.5]
"""

import argparse
import os
import random
import struct
import time
import zlib

import fbext
import tilestream as ts

W, H = 640, 480
TILES_W, TILES_H = W // 16, H // 16
WINDOW_W, WINDOW_H = 14, 9
CHUNK = 1024  # a multiple of the 512-byte stream block, so blocks line up with chunks


def rgb565(r, g, b):
    return (r >> 3) << 11 | (g >> 2) << 5 | b >> 3


def background(tx, ty):
    return rgb565(40 + tx * 3, 80 + ty * 4, 140)


def text_tile(rng):
    """A raw tile that looks like a line of small dark glyphs on white paper."""
    paper, ink = rgb565(250, 250, 245), rgb565(30, 30, 60)
    pixels = [paper] * 256
    for glyph_x in range(1, 15, 4):
        for y in range(4, 12):
            for x in range(glyph_x, glyph_x + 3):
                if rng.random() < 0.45:
                    pixels[y * 16 + x] = ink
    return pixels


def pad_update(update):
    """Ends an update at a block boundary with a padding marker, as a sender does."""
    if len(update) % ts.BLOCK_BYTES:
        update += ts.PADDING
        update += bytes((-len(update)) % ts.BLOCK_BYTES)
    return update


def session(rng, steps=16):
    updates = [pad_update(ts.full_frame(TILES_W, TILES_H, lambda tx, ty: ts.flat(tx, ty, background(tx, ty),
                                                                                first=(tx, ty) == (0, 0))))]
    tiles = TILES_W * TILES_H
    previous = set()
    for step in range(steps):
        x0, y0 = 2 + step, 3 + step // 2
        window = {(tx, ty) for tx in range(x0, x0 + WINDOW_W) for ty in range(y0, y0 + WINDOW_H)}
        update = b"".join(ts.flat(tx, ty, background(tx, ty)) for tx, ty in sorted(previous - window))
        for tx, ty in sorted(window, key=lambda t: (t[1], t[0])):
            if ty == y0:
                update += ts.flat(tx, ty, rgb565(40, 70, 200))
            else:
                update += ts.raw(tx, ty, text_tile(rng))
        tiles += len(previous - window) + len(window)
        updates.append(pad_update(update))
        previous = window
    return b"".join(updates), tiles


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

    stream, tiles = session(random.Random(7))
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
