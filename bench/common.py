"""Shared helpers of the benchmarks: best-of-N and paired timing, and baselines measured in the same run."""

import ctypes
import os
import subprocess
import sys
import time

clock = getattr(time, "perf_counter", time.time)  # 2.7 (bench_movable27.py) has no perf_counter

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FRAME_W, FRAME_H = 1920, 1600
FRAME_BYTES = FRAME_W * FRAME_H * 4
TILES_W, TILES_H = FRAME_W // 16, FRAME_H // 16
CHUNK = 64 * 1024


def random_frame(seed):
    """A frame store of 1920 x 1600 random pixels; returns the pixels' bytes."""
    import fbext
    import numpy as np
    fbext.createBuffer(FRAME_W, FRAME_H)
    pixels = np.random.default_rng(seed).integers(0, 256, FRAME_BYTES, dtype=np.uint8).tobytes()
    lib = ctypes.CDLL(fbext.__file__)
    ctypes.memmove(ctypes.c_void_p.in_dll(lib, "frameBuffer").value, pixels, FRAME_BYTES)
    return pixels


def raw_frame_stream():
    """A full frame of raw tiles with random pixels, in grid order."""
    import numpy as np
    rng = np.random.default_rng(1)
    words = rng.integers(0, 0x10000, size=(TILES_W * TILES_H, 258), dtype=np.uint16)
    tile = np.arange(TILES_W * TILES_H)
    words[:, 0] = 0
    words[:, 1] = (tile % TILES_W) | (tile // TILES_W) << 7
    return words.astype("<u2").tobytes()


def numpy_decode(stream, frame):
    """What a Python user would write: every record is raw and whole, read as 258 words."""
    import numpy as np
    words = np.frombuffer(stream, dtype="<u2").reshape(-1, 258)
    hdr = words[:, 1]
    tx, ty = hdr & 0x7F, (hdr >> 7) & 0x7F
    px = words[:, 2:].astype(np.uint32)
    rgba = (0xFF000000 | ((px << 3) & 0xF8) << 16 | ((px >> 3) & 0xFC) << 8 | ((px >> 8) & 0xF8))
    tiles = frame.reshape(TILES_H, 16, TILES_W, 16)
    tiles[ty, :, tx, :] = rgba.reshape(-1, 16, 16)


def best_time(fn, repeat=15, inner=1):
    """The fastest of `repeat` runs of `inner` calls, in seconds per call."""
    best = float("inf")
    for _ in range(repeat):
        started = clock()
        for _ in range(inner):
            fn()
        best = min(best, (clock() - started) / inner)
    return best


def best_times_interleaved(fns, rounds=20):
    """The fastest run of each function, timed in alternation so that a burst of load on a shared
    machine hits all of them alike."""
    best = [float("inf")] * len(fns)
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            started = clock()
            fn()
            best[i] = min(best[i], clock() - started)
    return best


def paired_ratios(ours, baseline, pairs=600):
    """Times `ours` and `baseline` in `pairs` adjacent pairs, each call straight after one of the
    other, so that a burst of load on a shared machine and what each leaves in the cache hit both
    sides alike. Returns the median of the per-pair ratios ours / baseline with its quartiles, the
    ratio of the two sides' best times, and the median time of each side in seconds. Not the
    lowest per-pair ratio: a pair in which only the baseline was interrupted gives it (0.09 in a
    trial run), so it tells of the load, not of the code."""
    from statistics import median, quantiles  # here: bench_movable27.py imports this module on 2.7
    ours()  # first touches (page faults, lazy binding) out of the timings
    baseline()
    ratios, mine, theirs = [], [], []
    for _ in range(pairs):
        started = clock()
        ours()
        middle = clock()
        baseline()
        ended = clock()
        mine.append(middle - started)
        theirs.append(ended - middle)
        ratios.append(mine[-1] / theirs[-1])
    low, _, high = quantiles(ratios, n=4)
    return {"ratio": median(ratios), "quartiles": (low, high), "best": min(mine) / min(theirs),
            "ours": median(mine), "baseline": median(theirs)}


def memcpy_call(size=FRAME_BYTES):
    """A plain C copy of `size` bytes between two buffers already touched, to time beside others."""
    src, dst = ctypes.create_string_buffer(size), ctypes.create_string_buffer(size)
    ctypes.memset(src, 1, size)
    ctypes.memmove(dst, src, size)
    return lambda: ctypes.memmove(dst, src, size)


def memcpy_time(size=FRAME_BYTES):
    return best_time(memcpy_call(size), repeat=30)


def memset_time(size=FRAME_BYTES):
    dst = ctypes.create_string_buffer(size)
    return best_time(lambda: ctypes.memset(dst, 7, size), repeat=30)


def run_level(script, level, *args):
    """Runs a benchmark script in a new interpreter with the kernels forced to `level`."""
    env = dict(os.environ, FBEXT_SIMD=level)
    out = subprocess.run([sys.executable, script, "--child"] + list(args), env=env, check=True,
                         capture_output=True, text=True)
    return out.stdout


def ms(seconds):
    return "%8.2f ms" % (seconds * 1000)
