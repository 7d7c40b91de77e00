"""The native kernels against the machine's own speed and against libyuv, at every SIMD level.

Each level runs in a child of its own (the level is chosen once per process); inside it each
comparison is PAIRS adjacent pairs (common.paired_ratios: each call straight after the other
side's), reported as the median of the per-pair ratios with their quartiles, and the ratio of
the two sides' best times:
  - a whole 1920 x 1600 update of flat tiles through one videoSink call against a memset of the
    module's framebuffer, and of raw tiles against a memcpy into that framebuffer of the frame's
    bytes (12,288,000) from a buffer of the same size;
  - the 2:1 shrink (toRGBInto at 0.5 into a numpy canvas) against libyuv's ARGBScale with its box
    filter, and rgbaToYUV420 of a whole picture against libyuv's ABGRToI420 (R, G, B, A in memory,
    as the module's pictures; BT.601 where the module's is BT.709, the same work), both through
    ctypes, with the data hot in cache: a picture that fits the level 2 cache and a whole frame
    (12 MB, in the last level).
Needs Debian's libyuv0 (/usr/lib/x86_64-linux-gnu/libyuv.so.0) and numpy.
Run: PYTHONPATH=build/release/py3:python:tools:bench python3 bench/bench_kernels.py [PAIRS]
"""

import ctypes
import json
import sys

from fbrec import cli

cli.limit_pools()  # before numpy loads: its pool's threads would spin beside the timed calls
import numpy as np  # noqa: E402

import fbext
import tilestream as ts
from common import FRAME_BYTES, FRAME_H, FRAME_W, TILES_H, TILES_W, ms, paired_ratios, raw_frame_stream
from common import run_level

LIBYUV = "/usr/lib/x86_64-linux-gnu/libyuv.so.0"
BOX_FILTER = 3  # libyuv's kFilterBox
LEVELS = ("portable", "sse2", "avx2", "avx512")
HOT_SIZES = ((480, 320), (FRAME_W, FRAME_H))  # 600 KB: in the level 2 cache; a whole frame


def us(seconds):
    return "%8.1f us" % (seconds * 1e6)


def frame_buffer():
    return ctypes.c_void_p.in_dll(ctypes.CDLL(fbext.__file__), "frameBuffer").value


def decode_pairs(pairs):
    flat = ts.full_frame(TILES_W, TILES_H, lambda tx, ty: ts.flat(tx, ty, (tx * 31 + ty) & 0xFFFF))
    raw = raw_frame_stream()
    fbext.createBuffer(FRAME_W, FRAME_H)
    frame = frame_buffer()
    source = ctypes.create_string_buffer(FRAME_BYTES)
    ctypes.memset(source, 1, FRAME_BYTES)
    return {"flat": paired_ratios(lambda: fbext.videoSink(flat), lambda: ctypes.memset(frame, 7, FRAME_BYTES), pairs),
            "raw": paired_ratios(lambda: fbext.videoSink(raw), lambda: ctypes.memmove(frame, source, FRAME_BYTES),
                                 pairs)}


def repeated(fn, times):
    """fn called `times` times a round, so that small pictures are timed over more than a timer tick."""
    def run():
        for _ in range(times):
            fn()
    return run


def picture_pairs(yuv, w, h, pairs):
    rng = np.random.default_rng(5)
    rgba = rng.integers(0, 256, (h, w, 4), dtype=np.uint8)
    times = max(1, (FRAME_W * FRAME_H) // (w * h))
    # The module shrinks its own frame: the same pixels put there.
    fbext.createBuffer(w, h)
    ctypes.memmove(frame_buffer(), rgba.ctypes.data, w * h * 4)
    canvas = np.zeros((h // 2, w // 2, 4), dtype=np.uint8)
    small = np.zeros_like(canvas)
    tiles_w, tiles_h = (w + 15) // 16, (h + 15) // 16
    shrink = paired_ratios(
        repeated(lambda: fbext.toRGBInto(canvas, 0, 0, tiles_w, tiles_h, 0.5), times),
        repeated(lambda: yuv.ARGBScale(rgba.ctypes.data, w * 4, w, h, small.ctypes.data, w * 2, w // 2, h // 2,
                                       BOX_FILTER), times), pairs)
    planes = [np.zeros((h // 2 * 2 // k, w // k), dtype=np.uint8) for k in (1, 2, 2)]
    y, u, v = planes
    ours = [y, w, u, w // 2, v, w // 2]
    theirs = [y.ctypes.data, w, u.ctypes.data, w // 2, v.ctypes.data, w // 2]
    convert = paired_ratios(
        repeated(lambda: fbext.rgbaToYUV420(rgba, *ours), times),
        repeated(lambda: yuv.ABGRToI420(rgba.ctypes.data, w * 4, *theirs, w, h), times), pairs)
    for figures in (shrink, convert):
        figures["ours"] /= times
        figures["baseline"] /= times
    return {"shrink": shrink, "yuv": convert}


def libyuv():
    yuv = ctypes.CDLL(LIBYUV)
    p, i = ctypes.c_void_p, ctypes.c_int
    yuv.ARGBScale.argtypes = [p, i, i, i, p, i, i, i, i]
    yuv.ABGRToI420.argtypes = [p, i, p, i, p, i, p, i, i, i]
    return yuv


def child(pairs):
    yuv = libyuv()
    result = {"decode": decode_pairs(pairs)}
    for w, h in HOT_SIZES:
        result[f"{w}x{h}"] = picture_pairs(yuv, w, h, pairs)
    print(json.dumps(result))


def ratio(figures):
    """The median of the per-pair ratios (the figure against the target), their quartiles, and the
    ratio of the best times."""
    return f"{figures['ratio']:5.2f} {'%.2f-%.2f' % tuple(figures['quartiles']):>9} {figures['best']:5.2f}"


def main():
    pairs = int(next((a for a in sys.argv[1:] if a.isdigit()), 600))
    if "--child" in sys.argv:
        child(pairs)
        return
    with open("/proc/cpuinfo") as info:
        flags = next(line for line in info if line.startswith("flags")).split()
    has = [level for level in LEVELS if level in ("portable", "sse2") or level in flags or
           (level == "avx512" and {"avx512f", "avx512bw", "avx512dq", "avx512vl"} <= set(flags))]
    print(f"{pairs} adjacent pairs, a child per SIMD level this processor has ({', '.join(has)}); "
          "times are medians; ratio: the median of the per-pair ratios, q1-q3 their quartiles, best: "
          "the ratio of the best times")
    print(f"{'level':>9} | {'flat':>11} {'memset':>11} {'ratio':>5} {'q1-q3':>9} {'best':>5} (<= 1.2) | "
          f"{'raw':>11} {'memcpy':>11} {'ratio':>5} {'q1-q3':>9} {'best':>5} (<= 1.1)")
    figures = {level: json.loads(run_level(__file__, level, str(pairs))) for level in has}
    for level, f in figures.items():
        flat, raw = f["decode"]["flat"], f["decode"]["raw"]
        print(f"{level:>9} | {ms(flat['ours'])} {ms(flat['baseline'])} {ratio(flat)}          | "
              f"{ms(raw['ours'])} {ms(raw['baseline'])} {ratio(raw)}")
    print("(a whole 1920 x 1600 update in one videoSink call; memset of the framebuffer, and memcpy into it of the "
          "frame's 12,288,000 bytes from a buffer of that size: the raw stream is 6,192,000 bytes)")
    for w, h in HOT_SIZES:
        print(f"\n{w} x {h} RGBA, hot in cache: against libyuv (ARGBScale box 2:1, ABGRToI420) through ctypes (<= 1.2)")
        print(f"{'level':>9} | {'shrink 0.5':>11} {'ARGBScale':>11} {'ratio':>5} {'q1-q3':>9} {'best':>5} | "
              f"{'to YUV':>11} {'ABGRToI420':>11} {'ratio':>5} {'q1-q3':>9} {'best':>5}")
        for level, f in figures.items():
            shrink, convert = f[f"{w}x{h}"]["shrink"], f[f"{w}x{h}"]["yuv"]
            print(f"{level:>9} | {us(shrink['ours']):>11} {us(shrink['baseline']):>11} {ratio(shrink)} | "
                  f"{us(convert['ours']):>11} {us(convert['baseline']):>11} {ratio(convert)}")


if __name__ == "__main__":
    main()
