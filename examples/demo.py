"""Decodes a short synthetic screen session the way a viewer would, and reports what happened."""

import random
import time

import fbext
import tilestream as ts

W, H = 640, 480
TILES_W, TILES_H = W // 16, H // 16


def session(rng):
    stream = ts.full_frame(TILES_W, TILES_H, lambda tx, ty: ts.flat(tx, ty, 0x3186, first=tx == ty == 0))
    for step in range(20):
        x0 = 2 + step
        for ty in range(5, 15):
            for tx in range(x0, x0 + 12):
                stream += ts.raw(tx, ty, ts.random_raw_pixels(rng))
    return stream


def main():
    rng = random.Random(2)
    stream = session(rng)
    fbext.createBuffer(W, H)
    started = time.perf_counter()
    chunks = 0
    for offset in range(0, len(stream), 1400):
        fbext.videoSink(stream[offset:offset + 1400])
        chunks += 1
    elapsed = time.perf_counter() - started
    padding, bogus = fbext.getStats()
    print(f"decoded {len(stream)} stream bytes in {chunks} chunks in {elapsed * 1000:.1f} ms "
          f"(padding markers {padding}, tiles outside the grid {bogus})")


if __name__ == "__main__":
    main()
