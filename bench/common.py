"""Shared helpers of the benchmarks: best-of-N timing and baselines measured in the same run."""

import ctypes
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FRAME_W, FRAME_H = 1920, 1600
FRAME_BYTES = FRAME_W * FRAME_H * 4


def random_frame(seed):
    """A frame store of 1920 x 1600 random pixels; returns the pixels' bytes."""
    import fbext
    import numpy as np
    fbext.createBuffer(FRAME_W, FRAME_H)
    pixels = np.random.default_rng(seed).integers(0, 256, FRAME_BYTES, dtype=np.uint8).tobytes()
    lib = ctypes.CDLL(fbext.__file__)
    ctypes.memmove(ctypes.c_void_p.in_dll(lib, "frameBuffer").value, pixels, FRAME_BYTES)
    return pixels


def best_time(fn, repeat=15, inner=1):
    """The fastest of `repeat` runs of `inner` calls, in seconds per call."""
    best = float("inf")
    for _ in range(repeat):
        started = time.perf_counter()
        for _ in range(inner):
            fn()
        best = min(best, (time.perf_counter() - started) / inner)
    return best


def best_times_interleaved(fns, rounds=20):
    """The fastest run of each function, timed in alternation so that a burst of load on a shared
    machine hits all of them alike."""
    best = [float("inf")] * len(fns)
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            started = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - started)
    return best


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
    out = subprocess.run([sys.executable, script, "--child", *args], env=env, check=True,
                         capture_output=True, text=True)
    return out.stdout


def ms(seconds):
    return f"{seconds * 1000:8.2f} ms"
