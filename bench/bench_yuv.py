"""RGBA to yuv420p on a 1920 x 1600 frame: rgbaToYUV420 into a reused PyAV frame's planes against
PyAV's conversion (libswscale), at every instruction-set level.

The level is chosen once per process, so each level runs in a child of its own, and every ratio
is taken between figures timed in alternation inside that child:
  - the whole frame through rgbaToYUV420, against VideoFrame.from_ndarray(...).reformat("yuv420p")
    (what the exporter does per frame today) and against reformat alone of a frame made before,
    both on one thread as the kernel runs; PyAV's default spreads the conversion over every core,
    so its wall time is shown beside them for reference, without a ratio;
  - 8 % of the tiles converted as the runs of changed tiles getChanges would give, scattered at
    random and as one 40 x 24-tile window, against the whole frame through rgbaToYUV420.
Run: pip install numpy av; PYTHONPATH=build/release/py3:tools:bench python3 bench/bench_yuv.py
"""

import json
import sys

import numpy as np

import fbext
from common import FRAME_H, FRAME_W, TILES_H, TILES_W, best_times_interleaved, ms, run_level

CHANGED_SHARE = 0.08


def runs_of(changed):
    """The (x, y, w, h) pixel rectangles of the runs of changed tiles, row by row."""
    rects = []
    for ty, row in enumerate(changed):
        edges = np.flatnonzero(np.diff(np.concatenate(([0], row.astype(np.int8), [0]))))
        for start, end in zip(edges[0::2], edges[1::2]):
            rects.append((int(start) * 16, ty * 16, int(end - start) * 16, 16))
    return rects


def scattered_tiles(rng):
    changed = np.zeros((TILES_H, TILES_W), bool)
    changed.flat[rng.choice(TILES_W * TILES_H, int(CHANGED_SHARE * TILES_W * TILES_H), replace=False)] = True
    return changed


def window_tiles():
    changed = np.zeros((TILES_H, TILES_W), bool)
    changed[30:54, 40:80] = True  # 960 tiles: 8 % of 12,000
    return changed


def child():
    import av
    from av.video.reformatter import VideoReformatter
    rng = np.random.default_rng(3)
    rgba = rng.integers(0, 256, (FRAME_H, FRAME_W, 4), dtype=np.uint8)
    frame = av.VideoFrame(FRAME_W, FRAME_H, "yuv420p")
    planes = [arg for plane in frame.planes for arg in (plane, plane.line_size)]
    made = av.VideoFrame.from_ndarray(rgba, format="rgba")
    scattered, window = runs_of(scattered_tiles(rng)), runs_of(window_tiles())

    def changed(rects):
        def convert():
            for rect in rects:
                fbext.rgbaToYUV420(rgba, *planes, *rect)
        return convert

    # One reformatter (scaling context) for each way of calling it, as the exporter's threads keep
    # one each: a context that changes its settings between calls is set up anew every time.
    fresh, alone, every_core = (VideoReformatter() for _ in range(3))
    whole, from_ndarray, reformat, every_core, scattered_time, window_time = best_times_interleaved([
        lambda: fbext.rgbaToYUV420(rgba, *planes),
        lambda: fresh.reformat(av.VideoFrame.from_ndarray(rgba, format="rgba"), format="yuv420p", threads=1),
        lambda: alone.reformat(made, format="yuv420p", threads=1),
        lambda: every_core.reformat(made, format="yuv420p"),
        changed(scattered), changed(window)], rounds=30)
    print(json.dumps({"whole": whole, "from_ndarray": from_ndarray, "reformat": reformat, "every_core": every_core,
                      "scattered": scattered_time, "scattered_calls": len(scattered),
                      "window": window_time, "window_calls": len(window)}))


def main():
    if "--child" in sys.argv:
        child()
        return
    figures = {level: json.loads(run_level(__file__, level)) for level in ("portable", "sse2", "avx2")}
    print(f"{FRAME_W} x {FRAME_H} RGBA to yuv420p, best of 30 rounds timed in alternation, one child a level")
    print(f"{'level':>9} | {'rgbaToYUV420':>12} | {'from_ndarray+reformat':>21} {'ratio':>6} | "
          f"{'reformat':>11} {'ratio':>6} | {'reformat, every core':>20}")
    for level, f in figures.items():
        print(f"{level:>9} | {ms(f['whole']):>12} | {ms(f['from_ndarray']):>21} {f['whole'] / f['from_ndarray']:6.3f} | "
              f"{ms(f['reformat']):>11} {f['whole'] / f['reformat']:6.3f} | {ms(f['every_core']):>20}")
    print("(ratio: rgbaToYUV420's time over PyAV's on one thread, measured in alternation in the same child)")
    print(f"\n8 % of the tiles ({int(CHANGED_SHARE * TILES_W * TILES_H)} of {TILES_W * TILES_H}), "
          f"one call a run of changed tiles, against the whole frame through rgbaToYUV420:")
    for level, f in figures.items():
        print(f"{level:>9} | scattered {ms(f['scattered'])} ({f['scattered_calls']} calls) "
              f"{f['scattered'] / f['whole']:6.3f} of the whole frame, {f['scattered'] / f['reformat']:6.3f} of reformat | "
              f"window {ms(f['window'])} ({f['window_calls']} calls) {f['window'] / f['whole']:6.3f}, "
              f"{f['window'] / f['reformat']:6.3f} of reformat")


if __name__ == "__main__":
    main()
