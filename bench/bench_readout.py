"""Readout of a 1920 x 1600 frame of random pixels, against Pillow and a plain copy.

Prints toRGBString at 0.5, 0.75 and 1.0 beside Pillow's box reductions of the same image in mode
"RGBX" and a copy of the frame into a new bytes object; a viewer cycle after a full-frame update
(decode, getChanges for every row, toRGBString of every run at 0.5) beside the same pipeline in
numpy and Pillow; and the portable shrink beside the vector one.
Run: pip install numpy pillow; PYTHONPATH=build/release/py3:tools:bench python3 bench/bench_readout.py
"""

import ctypes
import json
import sys

import numpy as np
from PIL import Image

import fbext
from common import (CHUNK, FRAME_BYTES, FRAME_H, FRAME_W, TILES_H, TILES_W, best_time, best_times_interleaved, ms,
                    numpy_decode, random_frame, raw_frame_stream, run_level)


def readout_times():
    random_frame(4)
    return {str(scale): best_time(lambda: fbext.toRGBString(0, 0, TILES_W, TILES_H, scale), repeat=15)
            for scale in (0.5, 0.75)}


def viewer_cycle(chunks):
    for chunk in chunks:
        fbext.videoSink(chunk)
    for ty in range(TILES_H):
        for start, length in fbext.getChanges(ty, TILES_W):
            fbext.toRGBString(start, ty, length, 1, 0.5)


def numpy_pillow_cycle(stream, frame, changed):
    numpy_decode(stream, frame)
    words = np.frombuffer(stream, dtype="<u2").reshape(-1, 258)
    changed[(words[:, 1] >> 7) & 0x7F, words[:, 1] & 0x7F] = 1
    image = frame.view(np.uint8).reshape(FRAME_H, FRAME_W, 4)
    for ty in range(TILES_H):
        row = np.concatenate(([0], changed[ty], [0]))
        edges = np.flatnonzero(np.diff(row))
        changed[ty] = 0
        for start, stop in zip(edges[::2], edges[1::2]):
            tile_row = image[ty * 16:ty * 16 + 16, start * 16:stop * 16]
            Image.frombuffer("RGBX", (tile_row.shape[1], 16), tile_row.tobytes(), "raw", "RGBX", 0, 1) \
                .reduce(2).tobytes()


def child():
    stream = raw_frame_stream()
    chunks = [stream[i:i + CHUNK] for i in range(0, len(stream), CHUNK)]
    figures = readout_times()
    fbext.createBuffer(FRAME_W, FRAME_H)
    figures["cycle"] = best_time(lambda: viewer_cycle(chunks), repeat=10)
    print(json.dumps(figures))


def main():
    if "--child" in sys.argv:
        child()
        return
    runs = {level: json.loads(run_level(__file__, level)) for level in ("auto", "portable")}
    pixels = random_frame(4)
    image = Image.frombuffer("RGBX", (FRAME_W, FRAME_H), pixels, "raw", "RGBX", 0, 1)
    fast, portable = runs["auto"], runs["portable"]
    fast["0.5"], pillow_half = best_times_interleaved(
        [lambda: fbext.toRGBString(0, 0, TILES_W, TILES_H, 0.5), lambda: image.reduce(2)])
    fast["0.75"], pillow_box = best_times_interleaved(
        [lambda: fbext.toRGBString(0, 0, TILES_W, TILES_H, 0.75), lambda: image.resize((1440, 1200), Image.BOX)],
        rounds=10)
    fast["1.0"], copy = best_times_interleaved(
        [lambda: fbext.toRGBString(0, 0, TILES_W, TILES_H, 1.0), lambda: ctypes.string_at(pixels, FRAME_BYTES)],
        rounds=30)
    stream = raw_frame_stream()
    frame = np.zeros(FRAME_W * FRAME_H, dtype=np.uint32)
    changed = np.zeros((TILES_H, TILES_W), dtype=np.uint8)
    numpy_cycle = best_time(lambda: numpy_pillow_cycle(stream, frame, changed), repeat=5)

    print("1920 x 1600 frame of random pixels")
    print(f"  scale 0.5 : {ms(fast['0.5'])}  Pillow reduce(2) RGBX {ms(pillow_half)}  "
          f"ratio {fast['0.5'] / pillow_half:5.2f} (target <= 0.6)")
    print(f"  scale 0.75: {ms(fast['0.75'])}  Pillow resize BOX RGBX {ms(pillow_box)}  "
          f"ratio {fast['0.75'] / pillow_box:5.2f} (target <= 0.4)")
    print(f"  scale 1.0 : {ms(fast['1.0'])}  one copy into bytes {ms(copy)}  "
          f"ratio {fast['1.0'] / copy:5.2f} (target <= 2.5)")
    print(f"  viewer cycle (decode, getChanges, toRGBString at 0.5): {ms(fast['cycle'])}  "
          f"numpy + Pillow {ms(numpy_cycle)}  ratio {fast['cycle'] / numpy_cycle:5.2f} (target <= 0.2)")
    for scale in ("0.5", "0.75"):
        print(f"  portable shrink at {scale}: {ms(portable[scale])}, "
              f"{portable[scale] / fast[scale]:5.1f}x the vector shrink")


if __name__ == "__main__":
    main()
