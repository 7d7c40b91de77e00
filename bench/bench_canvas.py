"""Readout straight into a caller's buffer, and the zero-copy frame view, on a 1920 x 1600 frame.

Every ratio is taken between figures timed in alternation in this run:
  - the whole frame into a numpy canvas at 1.0, and shrunk at 0.5, against a memcpy of the frame;
  - a viewer cycle (decode 12,000 raw tiles, then the viewer's own painter, fbrec.canvas, at 0.5:
    the changed-tile map read once, its runs stacked into rectangles, each read straight into
    the rows) against a memcpy of the frame, and, timed in a group of their own so that the
    frame and canvas stay in cache as a viewer's do, against the viewer's former paint loop
    (getChanges for every row, toRGBString of each run, a numpy paste), and against that loop
    given the painter's rectangles (the paste path at its best: the same reads, only the copy
    differs);
  - toRGBString of the whole frame against a plain C copy into a scratch buffer plus bytes of it;
  - frameView at 1920 x 1600 against frameView at 16 x 16.
Run: pip install numpy; PYTHONPATH=build/release/py3:python:tools:bench python3 bench/bench_canvas.py
"""

import ctypes

import numpy as np

import fbext
from fbrec.canvas import Canvas, changed_rects
from common import (CHUNK, FRAME_BYTES, FRAME_H, FRAME_W, TILES_H, TILES_W, best_times_interleaved, memcpy_call, ms,
                    random_frame, raw_frame_stream)


def cycle_into(chunks, canvas):
    """canvas: an fbrec.canvas.Canvas at 0.5, as the viewer paints."""
    for chunk in chunks:
        fbext.videoSink(chunk)
    canvas.paint(TILES_W, TILES_H)


def cycle_pasting(chunks, canvas):
    for chunk in chunks:
        fbext.videoSink(chunk)
    for ty in range(TILES_H):
        for start, length in fbext.getChanges(ty, TILES_W):
            data, (w, h) = fbext.toRGBString(start, ty, length, 1, 0.5)
            canvas[ty * 8:ty * 8 + h, start * 8:start * 8 + w] = np.frombuffer(data, np.uint8).reshape(h, w, 4)


def cycle_pasting_rects(chunks, canvas):
    for chunk in chunks:
        fbext.videoSink(chunk)
    for tx, ty, w, h in changed_rects(TILES_W, TILES_H):
        data, (nw, nh) = fbext.toRGBString(tx, ty, w, h, 0.5)
        canvas[ty * 8:ty * 8 + nh, tx * 8:tx * 8 + nw] = np.frombuffer(data, np.uint8).reshape(nh, nw, 4)


def string_baseline():
    """The plain two-copy path in C: frame to a scratch buffer, scratch buffer to a new bytes object
    (toRGBString writes straight into its result: one copy)."""
    lib = ctypes.CDLL(fbext.__file__)
    frame = ctypes.c_void_p.in_dll(lib, "frameBuffer").value
    scratch = ctypes.create_string_buffer(FRAME_BYTES)

    def copy_twice():
        ctypes.memmove(scratch, frame, FRAME_BYTES)
        return ctypes.string_at(scratch, FRAME_BYTES)
    return copy_twice


def view_creation():
    fbext.createBuffer(16, 16)
    small = best_times_interleaved([lambda: fbext.frameView().release()], rounds=2000)[0]
    random_frame(4)
    large = best_times_interleaved([lambda: fbext.frameView().release()], rounds=2000)[0]
    return small, large


def row(label, fast, base, base_label, target):
    print(f"  {label:<58} {ms(fast)}  {base_label} {ms(base)}  ratio {fast / base:5.2f} (target {target})")


def main():
    small_view, large_view = view_creation()
    random_frame(4)
    canvas = np.zeros((FRAME_H, FRAME_W, 4), dtype=np.uint8)
    memcpy = memcpy_call()
    whole, shrunk, copy = best_times_interleaved([
        lambda: fbext.toRGBInto(canvas, 0, 0, TILES_W, TILES_H),
        lambda: fbext.toRGBInto(canvas, 0, 0, TILES_W, TILES_H, 0.5),
        memcpy], rounds=30)
    string, twice = best_times_interleaved([lambda: fbext.toRGBString(0, 0, TILES_W, TILES_H),
                                            string_baseline()], rounds=30)

    stream = raw_frame_stream()
    chunks = [stream[i:i + CHUNK] for i in range(0, len(stream), CHUNK)]
    small = np.zeros((FRAME_H // 2, FRAME_W // 2, 4), dtype=np.uint8)
    fbext.createBuffer(FRAME_W, FRAME_H)
    # The cycles are timed apart from the memcpy: its 24 MB between them would push the frame
    # and the canvas out of the last-level cache, where a viewer's stay from one update to the next.
    painter = Canvas(0.5)
    into, pasting, pasting_rects = best_times_interleaved(
        [lambda: cycle_into(chunks, painter), lambda: cycle_pasting(chunks, small),
         lambda: cycle_pasting_rects(chunks, small)], rounds=20)
    into_beside_copy, cycle_copy = best_times_interleaved([lambda: cycle_into(chunks, painter), memcpy], rounds=10)

    print("1920 x 1600 frame of random pixels")
    row("whole frame into a numpy canvas at 1.0", whole, copy, "memcpy", "<= 1.1")
    row("whole frame into a numpy canvas at 0.5", shrunk, copy, "memcpy", "<= 1.5")
    row("viewer cycle into a canvas at 0.5", into_beside_copy, cycle_copy, "memcpy", "<= 2.0")
    row("viewer cycle into a canvas at 0.5", into, pasting, "former loop, toRGBString + paste", "<= 0.7")
    row("viewer cycle into a canvas at 0.5", into, pasting_rects, "its rectangles, toRGBString + paste", "none")
    row("toRGBString(0, 0, 120, 100, 1.0)", string, twice, "C copy + bytes", "<= 0.8")
    print(f"  frameView + release at 1920 x 1600: {large_view * 1e6:6.2f} us, at 16 x 16: {small_view * 1e6:6.2f} us, "
          f"ratio {large_view / small_view:5.2f} (target: O(1), about 1)")


if __name__ == "__main__":
    main()
