"""The module in a threaded program, this build beside a build of an earlier commit (the base).

Each build runs in processes of its own (both are named fbext), alternately, and prints:
  - how fast a second thread counts in a Python loop while the main thread loops videoSink of
    whole 1920 x 1600 updates, toRGBInto and toRGBString of the whole frame at 0.5, as a share
    of its speed while the main thread sleeps;
  - the time of one-tile calls, which keep the interpreter lock, base against this build;
  - toRGBString of the whole frame at 1.0 against the plain two-copy path in C (frame to a scratch
    buffer, scratch buffer to a new bytes object);
  - what letting the interpreter lock go and taking it back costs a short call, alone and with a
    thread running Python code: why short calls keep it.
Run: PYTHONPATH=build/release/py3:tools:bench python3 bench/bench_threads.py [--base-commit REV]
(the base is built into build/base-REV with CMake the first time; --base DIR names a folder that
holds a built Python 3 module instead).
"""

import argparse
import ctypes
import glob
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

from common import FRAME_BYTES, FRAME_H, FRAME_W, ROOT, TILES_H, TILES_W, best_times_interleaved, ms

# The last commit before the module lock: every call held the interpreter lock.
DEFAULT_BASE = "64a6d93"
SCENARIOS = ("videoSink", "toRGBInto 0.5", "toRGBString 0.5")
SMALL_CALLS = ("videoSink raw tile", "toRGBString tile", "toRGBString tile 0.5", "toRGBInto tile", "getChanges row")


# ---- in a child process, with one build's fbext importable

counting = {"stop": False}


def count_for(seconds, work):
    """Counts in a second thread while the main thread loops work() (or sleeps) for `seconds`;
    gives the count per second and the main thread's calls."""
    counting["stop"] = False
    result = {}

    def count():
        n = 0
        while not counting["stop"]:
            n += 1
        result["n"] = n

    thread = threading.Thread(target=count)
    started = time.perf_counter()
    thread.start()
    calls = 0
    deadline = started + seconds
    if work is None:
        time.sleep(seconds)
    else:
        while time.perf_counter() < deadline:
            work()
            calls += 1
    counting["stop"] = True
    thread.join()
    return result["n"] / (time.perf_counter() - started), calls


def scenario_work():
    import numpy as np

    import fbext
    from common import raw_frame_stream, random_frame
    stream = raw_frame_stream()
    canvas = np.zeros((FRAME_H // 2, FRAME_W // 2, 4), np.uint8)
    random_frame(4)
    return {
        "videoSink": lambda: fbext.videoSink(stream),
        "toRGBInto 0.5": lambda: fbext.toRGBInto(canvas, 0, 0, TILES_W, TILES_H, 0.5),
        "toRGBString 0.5": lambda: fbext.toRGBString(0, 0, TILES_W, TILES_H, 0.5),
    }


def child_counting(seconds):
    work = scenario_work()
    figures = {}
    for name in SCENARIOS:
        # The idle rate right before each scenario: a burst of load on the machine hits both.
        idle, _ = count_for(seconds, None)
        busy, calls = count_for(seconds, work[name])
        figures[name] = {"idle": idle, "busy": busy, "calls": calls / seconds}
    return figures


def child_small():
    import numpy as np

    import fbext
    fbext.createBuffer(FRAME_W, FRAME_H)
    raw_tile = bytes(4) + bytes(range(256)) * 2
    tile_canvas = np.zeros((16, 16, 4), np.uint8)
    calls = {
        "videoSink raw tile": lambda: fbext.videoSink(raw_tile),
        "toRGBString tile": lambda: fbext.toRGBString(3, 4),
        "toRGBString tile 0.5": lambda: fbext.toRGBString(3, 4, 1, 1, 0.5),
        "toRGBInto tile": lambda: fbext.toRGBInto(tile_canvas, 3, 4),
        "getChanges row": lambda: fbext.getChanges(4, TILES_W),
    }
    inner = 2000

    def timed(call):
        def run():
            for _ in range(inner):
                call()
        return run
    best = best_times_interleaved([timed(calls[name]) for name in SMALL_CALLS], rounds=40)
    return {name: seconds / inner for name, seconds in zip(SMALL_CALLS, best)}


def child_full_size():
    import fbext
    from common import random_frame
    random_frame(4)
    lib = ctypes.CDLL(fbext.__file__)
    frame = ctypes.c_void_p.in_dll(lib, "frameBuffer").value
    scratch = ctypes.create_string_buffer(FRAME_BYTES)

    def two_copies():
        ctypes.memmove(scratch, frame, FRAME_BYTES)
        return ctypes.string_at(scratch, FRAME_BYTES)
    string, plain = best_times_interleaved([lambda: fbext.toRGBString(0, 0, TILES_W, TILES_H, 1.0), two_copies],
                                           rounds=30)
    return {"toRGBString 1.0": string, "two copies in C": plain}


def child_release_cost():
    """A C call through ctypes.CDLL lets the interpreter lock go and takes it back; through
    ctypes.PyDLL it keeps it: the difference is the cost of letting it go."""
    release, keep = ctypes.CDLL(None).getpid, ctypes.PyDLL(None).getpid
    inner = 2000

    def loop(function):
        def run():
            for _ in range(inner):
                function()
        return run

    let_go, kept = best_times_interleaved([loop(release), loop(keep)], rounds=10)
    alone = (let_go - kept) / inner
    counting["stop"] = False

    def count():
        while not counting["stop"]:
            pass
    thread = threading.Thread(target=count)
    thread.start()
    try:
        # The mean, not the best: how long a call waits depends on where the other thread is.
        calls = 200
        started = time.perf_counter()
        for _ in range(calls):
            release()
        busy = (time.perf_counter() - started) / calls
    finally:
        counting["stop"] = True
        thread.join()
    return {"alone": alone, "busy": busy}


def child(what, seconds):
    if what == "counting":
        return child_counting(seconds)
    if what == "small":
        return child_small()
    if what == "full":
        return child_full_size()
    return child_release_cost()


# ---- the parent

def base_module_dir(options):
    if options.base:
        return options.base
    target = os.path.join(ROOT, "build", "base-" + options.base_commit)
    if not glob.glob(os.path.join(target, "build", "py3", "fbext*.so")):
        source = tempfile.mkdtemp(prefix="fbext-base-")
        archive = subprocess.run(["git", "-C", ROOT, "archive", options.base_commit], check=True,
                                 capture_output=True).stdout
        subprocess.run(["tar", "-x", "-C", source], input=archive, check=True)
        subprocess.run(["cmake", "-S", source, "-B", os.path.join(target, "build"), "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DFBEXT_PY27=OFF"], check=True, capture_output=True)
        subprocess.run(["cmake", "--build", os.path.join(target, "build")], check=True, capture_output=True)
    return os.path.join(target, "build", "py3")


def run_child(module_dir, what, seconds):
    bench = os.path.dirname(os.path.abspath(__file__))
    path = os.pathsep.join([module_dir, os.path.join(ROOT, "tools"), bench])
    out = subprocess.run([sys.executable, __file__, "--child", what, "--seconds", str(seconds)],
                         env=dict(os.environ, PYTHONPATH=path), check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def best_of(runs, pick):
    """Per figure, the best over the runs: the highest share, the lowest time."""
    return {key: pick(run[key] for run in runs) for key in runs[0]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--base-commit", default=DEFAULT_BASE)
    parser.add_argument("--base", help="a folder holding a built base module instead")
    parser.add_argument("--seconds", type=float, default=1.0, help="per counting measurement")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.child:
        print(json.dumps(child(options.child, options.seconds)))
        return
    import fbext
    builds = {"base": base_module_dir(options), "this": os.path.dirname(fbext.__file__)}
    counted = {name: [] for name in builds}
    small = {name: [] for name in builds}
    full = {name: [] for name in builds}
    # In alternation, so that a burst of load on a shared machine hits both builds alike; the
    # short measurements more often.
    for _ in range(options.rounds):
        for name, folder in builds.items():
            counted[name].append(run_child(folder, "counting", options.seconds))
            full[name].append(run_child(folder, "full", options.seconds))
        for _ in range(4):
            for name, folder in builds.items():
                small[name].append(run_child(folder, "small", options.seconds))
    release = run_child(builds["this"], "release", options.seconds)

    print(f"base: {options.base or options.base_commit}, this build: {builds['this']}")
    print("a second thread counting in a Python loop, its speed as a share of its speed beside a sleeping main thread")
    print(f"  {'main thread loops':<44} {'base':>8} {'this':>8}  (target >= 90%)   main thread's calls/s base, this")
    for scenario in SCENARIOS:
        # The fastest count beside the busy main thread over the fastest beside the sleeping one.
        shares = {name: max(run[scenario]["busy"] for run in counted[name]) /
                  max(run[scenario]["idle"] for run in counted[name]) for name in builds}
        rates = {name: max(run[scenario]["calls"] for run in counted[name]) for name in builds}
        label = {"videoSink": "videoSink of a whole 1920x1600 update",
                 "toRGBInto 0.5": "toRGBInto of the whole frame at 0.5",
                 "toRGBString 0.5": "toRGBString of the whole frame at 0.5"}[scenario]
        verdict = "met" if shares["this"] >= 0.9 else "NOT met"
        print(f"  {label:<44} {shares['base']:8.0%} {shares['this']:8.0%}  {verdict:<16} "
              f"{rates['base']:6.0f} {rates['this']:6.0f}")

    print("one-tile calls (they keep the interpreter lock), ns per call")
    print(f"  {'call':<44} {'base':>8} {'this':>8}  this / base (target <= 1.05)")
    small_best = {name: best_of(small[name], min) for name in builds}
    for call in SMALL_CALLS:
        base, this = small_best["base"][call] * 1e9, small_best["this"][call] * 1e9
        print(f"  {call:<44} {base:8.0f} {this:8.0f}  {this / base:5.3f}")

    full_best = {name: best_of(full[name], min) for name in builds}
    this, plain = full_best["this"]["toRGBString 1.0"], full_best["this"]["two copies in C"]
    base, base_plain = full_best["base"]["toRGBString 1.0"], full_best["base"]["two copies in C"]
    print("toRGBString(0, 0, 120, 100, 1.0) against the two-copy path in C (frame to scratch, scratch to bytes)")
    print(f"  this build {ms(this)}  two copies {ms(plain)}  ratio {this / plain:5.2f} (target <= 0.8)")
    print(f"  base       {ms(base)}  two copies {ms(base_plain)}  ratio {base / base_plain:5.2f}")

    print("letting the interpreter lock go and taking it back, around a short C call")
    print(f"  alone: {release['alone'] * 1e9:7.0f} ns;  beside a thread running Python: {release['busy'] * 1e6:9.1f} us a call"
          f"  (a one-tile toRGBString: {small_best['this']['toRGBString tile'] * 1e9:.0f} ns)")


if __name__ == "__main__":
    main()
