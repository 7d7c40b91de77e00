"""Byte strings whose bytes may move, on the real 2.7 (an array.array here): what a call that
waits for the module lock does with them (copies them and lets the interpreter lock go), against
the two other ways to keep them from moving under it:

  - a copy per call: videoSink of the array in place against videoSink of a copy of it made first
    (array.tostring: an allocation and a memcpy, what a copy inside the call does), for chunks
    from one tile to a whole 1920 x 1600 update, timed in alternation;
  - waiting: how fast a second thread counts in a Python loop while the main thread loops one-tile
    videoSink calls beside a third thread looping whole-update videoSink calls of a str (which hold
    the module lock without the interpreter lock); the main thread's tile a str, an array (copied
    when the call waits), and an array whose copy finds no memory (the call waits holding the
    interpreter lock; needs a build with -DFBEXT_FAULT_INJECTION=ON).

Run: scripts/build.sh faults -DFBEXT_FAULT_INJECTION=ON, then
  PYTHONPATH=build/faults/py27:bench "$(pyenv root)"/versions/2.7.18/bin/python bench/bench_movable27.py
"""

import array
import ctypes
import struct
import sys
import threading

import fbext
from common import FRAME_H, FRAME_W, TILES_H, TILES_W, best_times_interleaved, clock

SECONDS = 1.0


def raw_records(count):
    """`count` raw tile records in grid order (wrapping), pixels of a made-up pattern."""
    pixels = struct.pack("<256H", *range(0, 256 * 97, 97))
    return b"".join(struct.pack("<HH", 0, (n // TILES_W % TILES_H) << 7 | n % TILES_W) + pixels
                    for n in range(count))


def repeated(call, times):
    def run():
        for _ in range(times):
            call()
    return run


def copy_per_call():
    print("a copy per call: videoSink of an array.array in place, and of a copy made first (best of 30)")
    print("  %-26s %12s %12s %10s %8s" % ("chunk", "in place", "copy first", "copy alone", "ratio"))
    for label, tiles, inner in (("one raw tile", 1, 2000), ("64 tiles, 33 KB", 64, 100),
                                ("508 tiles, 262 KB", 508, 10), ("whole update, 6.2 MB", TILES_W * TILES_H, 1)):
        held = array.array("c", raw_records(tiles))
        in_place, copy_first, copy_alone = [t / inner for t in best_times_interleaved(
            [repeated(lambda: fbext.videoSink(held), inner), repeated(lambda: fbext.videoSink(held.tostring()), inner),
             repeated(held.tostring, inner)], rounds=30)]
        print("  %-26s %9.2f us %9.2f us %7.2f us %8.2f" % (label, in_place * 1e6, copy_first * 1e6, copy_alone * 1e6,
                                                         copy_first / in_place))


def counting_rate(tile, holder_chunk, fail=None):
    """Counts per second of a Python loop while the main thread loops videoSink(tile) beside a
    thread looping videoSink(holder_chunk), the module's next allocation failing before each call
    when `fail` is given; and the main thread's calls per second."""
    state = {"stop": False, "count": 0}

    def count():
        n = 0
        while not state["stop"]:
            n += 1
        state["count"] = n

    def hold():
        while not state["stop"]:
            fbext.videoSink(holder_chunk)

    threads = [threading.Thread(target=count), threading.Thread(target=hold)]
    started = clock()
    for thread in threads:
        thread.start()
    calls = 0
    while clock() < started + SECONDS:
        if fail is not None:
            fail.value = 1
        fbext.videoSink(tile)
        calls += 1
    state["stop"] = True
    for thread in threads:
        thread.join()
    if fail is not None:
        fail.value = 0
    return state["count"] / (clock() - started), calls / SECONDS


def waiting():
    update = raw_records(TILES_W * TILES_H)
    tile = raw_records(1)
    try:
        fail = ctypes.c_int32.in_dll(ctypes.CDLL(fbext.__file__), "fbextFailAllocation")
    except ValueError:
        fail = None
    print("waiting: a counting thread beside one-tile videoSink calls and a thread of whole-update calls, %.0f s each"
          % SECONDS)
    print("  %-44s %12s %12s %8s" % ("the main thread's tile", "counts/s", "its calls/s", "ratio"))
    rows = [("a str (waits without the lock)", tile, None),
            ("an array.array (copied, waits without it)", array.array("c", tile), None)]
    if fail is not None:
        rows.append(("an array.array, no memory (waits holding it)", array.array("c", tile), fail))
    base = None
    for label, given, failing in rows:
        rate, calls = counting_rate(given, update, failing)
        base = base or rate
        print("  %-44s %12.0f %12.0f %8.3f" % (label, rate, calls, rate / base))
    if fail is None:
        print("  (waiting holding the interpreter lock needs a build with -DFBEXT_FAULT_INJECTION=ON)")


def main():
    fbext.createBuffer(FRAME_W, FRAME_H)
    copy_per_call()
    waiting()
    fbext.createBuffer(16, 16)


if __name__ == "__main__":
    sys.exit(main())
