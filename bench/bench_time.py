"""Time-true sessions, measured side by side in one run against the code before them (the
package at commit BEFORE, or $FBREC_BEFORE, taken out of git into a temporary folder).

1. A mostly idle 10-minute 1920 x 1080 session (a desktop, three bursts of typing) exported to
   MP4: speed as a multiple of real time; target >= 200x.
2. A busy 1920 x 1080 session (a text window moving every tenth of a second for 20 s) exported
   to MP4 by this package (a frame per update) and by the one before (a frame per file at the
   head's rate: the same frames): the speed must not drop.
3. The recorder's cost per chunk, `Writer.append` of the same chunks by both: target <= 2 %
   more.

Run: PYTHONPATH=build/release/py3:python:bench python3 bench/bench_time.py
"""

from __future__ import print_function

import os
import shutil
import subprocess
import sys
import tempfile
import time

import fbext
from common import ROOT
from fbrec.recording import Writer
from fbrec.stream import flat, pad_to_block, raw, rgb565

# The package without time-true sessions: main as this branch last merged it.
BEFORE = os.environ.get("FBREC_BEFORE", "5d7fc79")
W, H = 1920, 1080
TW, TH = W // 16, (H + 15) // 16


class FakeClock(object):
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


DESKTOP = rgb565(40, 70, 110)


def _text_tile(seed):
    words = [rgb565(250, 250, 245)] * 256
    for i in range(256):
        if (i * 7 + seed * 13) % 5 == 0 and 64 <= i < 192:
            words[i] = rgb565(20, 20, 40)
    return words


def _desktop():
    return pad_to_block(b"".join(flat(tx, ty, DESKTOP, first=(tx, ty) == (0, 0))
                                 for ty in range(TH) for tx in range(TW)))


def idle_session(directory):
    """10 minutes: the desktop at 0 s, then bursts of 30 keystrokes (one new text tile each,
    0.15 s apart) at 60, 250 and 480 s; idle otherwise. One file per update."""
    clock = FakeClock()
    start = clock.now
    with Writer(directory, W, H, clock=clock) as writer:
        writer.append(_desktop())
        for burst, at in enumerate((60.0, 250.0, 480.0)):
            for key in range(30):
                clock.now = start + at + key * 0.15
                tx, ty = 10 + key, 20 + burst
                writer.append(pad_to_block(raw(tx, ty, _text_tile(key), first=True)))
        clock.now = start + 600.0


def busy_session(directory, seconds=20.0, rate=10):
    """A 40 x 25-tile window of text moving a tile a step, `rate` updates a second."""
    clock = FakeClock()
    tiles = [_text_tile(k) for k in range(8)]
    with Writer(directory, W, H, clock=clock) as writer:
        writer.append(_desktop())
        for step in range(int(seconds * rate)):
            clock.now += 1.0 / rate
            x0, y0 = step % (TW - 41), step % (TH - 26)
            records = []
            for ty in range(y0, y0 + 26):
                for tx in range(x0, x0 + 41):
                    inside = tx < x0 + 40 and ty < y0 + 25
                    records.append(raw(tx, ty, tiles[(tx + ty) % 8], first=not records) if inside
                                   else flat(tx, ty, DESKTOP, first=not records))
            writer.append(pad_to_block(b"".join(records)))


def _package_before(work):
    folder = os.path.join(work, "before")
    os.mkdir(folder)
    archive = subprocess.check_output(["git", "-C", ROOT, "archive", BEFORE, "python"])
    subprocess.run(["tar", "-x", "-C", folder], input=archive, check=True)
    return os.path.join(folder, "python")


def _run(package, *args):
    """Seconds that `python -m fbrec ARGS` takes with the given package."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(fbext.__file__), package]))
    started = time.time()
    subprocess.run([sys.executable, "-m", "fbrec"] + list(args), env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.time() - started


_APPEND = r"""
import os, sys, time
from fbrec.recording import Writer
chunks = [bytes(bytearray([(i * 7) % 251]) * 16384) for i in range(64)]
directory = sys.argv[1]
writer = Writer(directory, 1920, 1080)
started = time.perf_counter()
for k in range(int(sys.argv[2])):
    writer.append(chunks[k % 64])
elapsed = time.perf_counter() - started
writer.close()
print(elapsed / int(sys.argv[2]))
"""


def _append_cost(package, directory, count):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(fbext.__file__), package]))
    shutil.rmtree(directory, ignore_errors=True)
    out = subprocess.check_output([sys.executable, "-c", _APPEND, directory, str(count)], env=env)
    shutil.rmtree(directory, ignore_errors=True)
    return float(out)


def _time_record_share(directory, count=3000):
    """(seconds a chunk's time record and the decoder's split call add, seconds Writer.append
    takes), interleaved in one process."""
    from fbrec import layout, recording
    chunks = [bytes(bytearray([(i * 7) % 251]) * 16384) for i in range(64)]
    writer = Writer(directory, W, H)
    record_best = append_best = split_best = float("inf")
    for _ in range(5):
        started = time.perf_counter()
        for k in range(count):
            writer.append(chunks[k % 64])
        append_best = min(append_best, (time.perf_counter() - started) / count)
        started = time.perf_counter()
        for k in range(count):
            writer._append_times(layout.pack_time_record(k, 1, k * 1000))
        record_best = min(record_best, (time.perf_counter() - started) / count)
        started = time.perf_counter()
        for k in range(count):
            recording._sink(chunks[k % 64])
        middle = time.perf_counter()
        for k in range(count):
            fbext.videoSink(chunks[k % 64])
        split_best = min(split_best, (2 * middle - started - time.perf_counter()) / count)
    writer.close()
    shutil.rmtree(directory, ignore_errors=True)
    return record_best + max(split_best, 0.0), append_best


def main():
    here = os.path.join(ROOT, "python")
    work = tempfile.mkdtemp(prefix="bench-time-")
    try:
        before = _package_before(work)
        idle, busy = os.path.join(work, "idle"), os.path.join(work, "busy")
        idle_session(idle)
        busy_session(busy)
        for rec in (idle, busy):
            _run(here, "index", rec)  # both exports then find the index built

        best = min(_run(here, "export", idle, os.path.join(work, "idle.mp4"), "--force")
                   for _ in range(3))
        print("1. idle 10-minute 1920x1080 session to MP4: %.2f s, %.0fx real time (target >= 200x)"
              % (best, 600.0 / best))

        now, then = [], []
        for _ in range(5):
            now.append(_run(here, "export", busy, os.path.join(work, "now.mp4"), "--force"))
            then.append(_run(before, "export", busy, os.path.join(work, "then.mp4"), "--force"))
        print("2. busy 20 s 1920x1080 session to MP4: %.2f s now, %.2f s before: %.2fx the speed "
              "(target >= 1)" % (min(now), min(then), min(then) / min(now)))

        costs_now, costs_then = [], []
        for _ in range(25):
            costs_now.append(_append_cost(here, os.path.join(work, "r-now"), 3000))
            costs_then.append(_append_cost(before, os.path.join(work, "r-then"), 3000))
        a, b = min(costs_now), min(costs_then)
        paired = sorted(n / t for n, t in zip(costs_now, costs_then))
        print("3. recorder, 16 KiB chunks, 25 runs each in alternation: best %.1f us a chunk now, "
              "%.1f us before (%+.1f %%); median of the paired ratios %+.1f %% (target <= +2 %%)"
              % (a * 1e6, b * 1e6, (a / b - 1) * 100, (paired[len(paired) // 2] - 1) * 100))
        share = _time_record_share(os.path.join(work, "r-share"))
        print("   in one process: the time record and the split decoder call are %.2f %% of "
              "Writer.append (%.2f us of %.1f us)"
              % (100 * share[0] / share[1], share[0] * 1e6, share[1] * 1e6))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
