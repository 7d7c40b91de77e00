"""Decoding a full 1920 x 1600 frame through videoSink in 64 KiB chunks.

Prints, for raw and for flat tiles, the decode time and stream rate, its ratio to a memcpy
(raw) or memset (flat) of the framebuffer measured in the same run, the same through the portable
kernels, and the ratio to a vectorised numpy decoder of the same stream.
Run: PYTHONPATH=build/release/py3:tools:bench python3 bench/bench_decode.py
"""

import json
import sys

import numpy as np

import fbext
import tilestream as ts
from common import (CHUNK, FRAME_H, FRAME_W, TILES_H, TILES_W, best_time, memcpy_time, memset_time, ms,
                    numpy_decode, raw_frame_stream, run_level)


def flat_frame_stream():
    return ts.full_frame(TILES_W, TILES_H, lambda tx, ty: ts.flat(tx, ty, (tx * 31 + ty) & 0xFFFF))


def sink_time(stream):
    chunks = [stream[i:i + CHUNK] for i in range(0, len(stream), CHUNK)]
    fbext.createBuffer(FRAME_W, FRAME_H)

    def feed():
        for chunk in chunks:
            fbext.videoSink(chunk)
    return best_time(feed, repeat=20)


def child():
    raw, flat = raw_frame_stream(), flat_frame_stream()
    print(json.dumps({"raw": sink_time(raw), "flat": sink_time(flat)}))


def main():
    if "--child" in sys.argv:
        child()
        return
    figures = {level: json.loads(run_level(__file__, level)) for level in ("auto", "portable")}
    raw = raw_frame_stream()
    frame = np.zeros(FRAME_W * FRAME_H, dtype=np.uint32)
    numpy_time = best_time(lambda: numpy_decode(raw, frame), repeat=5)
    copy, fill = memcpy_time(), memset_time()
    print(f"1920 x 1600 frame, videoSink in 64 KiB chunks; memcpy of the framebuffer {ms(copy)}, "
          f"memset {ms(fill)}, numpy decoder (raw) {ms(numpy_time)}")
    for level, result in figures.items():
        r, f = result["raw"], result["flat"]
        print(f"{level:>9}: raw {ms(r)} {len(raw) / r / 1e6:7.0f} MB/s  {r / copy:5.2f}x memcpy "
              f"(target <= 1.2)  {numpy_time / r:6.1f}x faster than numpy (target >= 20)")
        print(f"{'':>9}  flat {ms(f)}                {f / fill:5.2f}x memset (target <= 1.5)")


if __name__ == "__main__":
    main()
