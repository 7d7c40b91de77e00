"""The native kernels against the machine's own speed and against libyuv, at every SIMD level.

Each level runs in a child of its own (the level is chosen once per process); inside it every
ratio is taken between two figures timed in adjacent pairs, best of the rounds:
  - a whole 1920 x 1600 update of flat tiles through one videoSink call against a memset of the
    module's framebuffer, and of raw tiles against a memcpy into that framebuffer from a buffer
    of the same size;
  - the 2:1 shrink (toRGBInto at 0.5 into a numpy canvas) against libyuv's ARGBScale with its box
    filter, and rgbaToYUV420 of a whole picture against libyuv's ABGRToI420 (R, G, B, A in memory,
    as the module's pictures; BT.601 where the module's is BT.709, the same work), both through
    ctypes, with the data hot in cache: a picture that fits the level 2 cache and a whole frame
    (12 MB, in the last level).
Needs Debian's libyuv0 (/usr/lib/x86_64-linux-gnu/libyuv.so.0) and numpy.
Run: PYTHONPATH=build/release/py3:tools:bench python3 bench/bench_kernels.py [ROUNDS]
"""

import ctypes
import json
import sys

import numpy as np

import fbext
import tilestream as ts
from common import FRAME_BYTES, FRAME_H, FRAME_W, TILES_H, TILES_W, ms, raw_frame_stream, run_level
from common import best_times_interleaved

LIBYUV = "/usr/lib/x86_64-linux-gnu/libyuv.so.0"
BOX_FILTER = 3  # libyuv's kFilterBox
LEVELS = ("portable", "sse2", "avx2", "avx512")
HOT_SIZES = ((480, 320), (FRAME_W, FRAME_H))  # 600 KB: in the level 2 cache; a whole frame


def us(seconds):
    return "%8.1f us" % (seconds * 1e6)


def frame_buffer():
    return ctypes.c_void_p.in_dll(ctypes.CDLL(fbext.__file__), "frameBuffer").value


def decode_pairs(rounds):
    flat = ts.full_frame(TILES_W, TILES_H, lambda tx, ty: ts.flat(tx, ty, (tx * 31 + ty) & 0xFFFF))
    raw = raw_frame_stream()
    fbext.createBuffer(FRAME_W, FRAME_H)
    frame = frame_buffer()
    source = ctypes.create_string_buffer(FRAME_BYTES)
    ctypes.memset(source, 1, FRAME_BYTES)
    flat_time, memset_time = best_times_interleaved(
        [lambda: fbext.videoSink(flat), lambda: ctypes.memset(frame, 7, FRAME_BYTES)], rounds=rounds)
    raw_time, memcpy_time = best_times_interleaved(
        [lambda: fbext.videoSink(raw), lambda: ctypes.memmove(frame, source, FRAME_BYTES)], rounds=rounds)
    return {"flat": flat_time, "memset": memset_time, "raw": raw_time, "memcpy": memcpy_time}


def repeated(fn, times):
    """fn called `times` times a round, so that small pictures are timed over more than a timer tick."""
    def run():
        for _ in range(times):
            fn()
    return run


def picture_pairs(yuv, w, h, rounds):
    rng = np.random.default_rng(5)
    rgba = rng.integers(0, 256, (h, w, 4), dtype=np.uint8)
    times = max(1, (FRAME_W * FRAME_H) // (w * h))
    # The module shrinks its own frame: the same pixels put there.
    fbext.createBuffer(w, h)
    ctypes.memmove(frame_buffer(), rgba.ctypes.data, w * h * 4)
    canvas = np.zeros((h // 2, w // 2, 4), dtype=np.uint8)
    small = np.zeros_like(canvas)
    tiles_w, tiles_h = (w + 15) // 16, (h + 15) // 16
    shrink, box = best_times_interleaved([
        repeated(lambda: fbext.toRGBInto(canvas, 0, 0, tiles_w, tiles_h, 0.5), times),
        repeated(lambda: yuv.ARGBScale(rgba.ctypes.data, w * 4, w, h, small.ctypes.data, w * 2, w // 2, h // 2,
                                       BOX_FILTER), times)], rounds=rounds)
    planes = [np.zeros((h // 2 * 2 // k, w // k), dtype=np.uint8) for k in (1, 2, 2)]
    y, u, v = planes
    ours = [y, w, u, w // 2, v, w // 2]
    theirs = [y.ctypes.data, w, u.ctypes.data, w // 2, v.ctypes.data, w // 2]
    convert, i420 = best_times_interleaved([
        repeated(lambda: fbext.rgbaToYUV420(rgba, *ours), times),
        repeated(lambda: yuv.ABGRToI420(rgba.ctypes.data, w * 4, *theirs, w, h), times)], rounds=rounds)
    return {"shrink": shrink / times, "box": box / times, "yuv": convert / times, "i420": i420 / times}


def libyuv():
    yuv = ctypes.CDLL(LIBYUV)
    p, i = ctypes.c_void_p, ctypes.c_int
    yuv.ARGBScale.argtypes = [p, i, i, i, p, i, i, i, i]
    yuv.ABGRToI420.argtypes = [p, i, p, i, p, i, p, i, i, i]
    return yuv


def child(rounds):
    yuv = libyuv()
    result = {"decode": decode_pairs(rounds)}
    for w, h in HOT_SIZES:
        result[f"{w}x{h}"] = picture_pairs(yuv, w, h, rounds)
    print(json.dumps(result))


def main():
    rounds = int(next((a for a in sys.argv[1:] if a.isdigit()), 30))
    if "--child" in sys.argv:
        child(rounds)
        return
    with open("/proc/cpuinfo") as info:
        flags = next(line for line in info if line.startswith("flags")).split()
    has = [level for level in LEVELS if level in ("portable", "sse2") or level in flags or
           (level == "avx512" and {"avx512f", "avx512bw", "avx512dq", "avx512vl"} <= set(flags))]
    print(f"best of {rounds} adjacent pairs, a child per SIMD level this processor has ({', '.join(has)})")
    print(f"{'level':>9} | {'flat':>9} {'memset':>9} {'ratio':>5} (<= 1.2) | {'raw':>9} {'memcpy':>9} {'ratio':>5} (<= 1.1)")
    figures = {level: json.loads(run_level(__file__, level, str(rounds))) for level in has}
    for level, f in figures.items():
        d = f["decode"]
        print(f"{level:>9} | {ms(d['flat'])} {ms(d['memset'])} {d['flat'] / d['memset']:5.2f}          | "
              f"{ms(d['raw'])} {ms(d['memcpy'])} {d['raw'] / d['memcpy']:5.2f}")
    print("(a whole 1920 x 1600 update in one videoSink call; memset and memcpy of the module's framebuffer)")
    for w, h in HOT_SIZES:
        print(f"\n{w} x {h} RGBA, hot in cache: against libyuv (ARGBScale box 2:1, ABGRToI420) through ctypes (<= 1.2)")
        print(f"{'level':>9} | {'shrink 0.5':>11} {'ARGBScale':>11} {'ratio':>5} | {'to YUV':>11} {'ABGRToI420':>11} {'ratio':>5}")
        for level, f in figures.items():
            p = f[f"{w}x{h}"]
            print(f"{level:>9} | {us(p['shrink']):>11} {us(p['box']):>11} {p['shrink'] / p['box']:5.2f} | "
                  f"{us(p['yuv']):>11} {us(p['i420']):>11} {p['yuv'] / p['i420']:5.2f}")


if __name__ == "__main__":
    main()
