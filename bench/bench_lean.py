"""What fbrec commands cost beside their work, measured side by side in one run.

1. CPU seconds (user + sys) of `fbrec export` of the demo's recording (the synthetic session
   served at 20 pictures a second and recorded, as examples/session_demo.py does) to MP4, with
   the numeric libraries' thread pools limited (fbrec's default) and lifted (the variables set
   to the core count), and of `fbrec info` on it.
2. Peak RSS, CPU and wall time of a 1920 x 1080 MP4 export of a busy recording (a text window
   moving over a desktop, as bench_export.py makes it) with the codec's automatic thread count
   and with the one fbrec chooses, each in a process of its own.

Each row is the best of ROUNDS runs, the variants taken in turn so that a burst of load on the
shared machine hits all of them alike.

Run: bash scripts/build.sh release && pip install ".[video]"
     PYTHONPATH=build/release/py3:python:bench python3 bench/bench_lean.py [--rounds N]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import fbext
from fbrec import cli
from fbrec.cli import encoders

from bench_export import large_session

# 30 s at bench_export's 10 files a second: long enough that the encoder, not the start, is
# most of the export.
FRAMES_1080P = 300
ROOT_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The export with a given thread count (the codec's own choice: 0), pools limited as the
# command limits them, its stderr silenced.
EXPORT_CHILD = """
import sys
sys.stderr = open("/dev/null", "w")
from fbrec import cli
cli.limit_pools()
from fbrec.cli.export import export
export(sys.argv[1], sys.argv[2], force=True, threads=int(sys.argv[3]), report=lambda m: None)
"""


def environment(changes=None):
    """The environment of a child fbrec, without the variables fbrec sets unless told."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(fbext.__file__),
                                                        os.path.join(ROOT_DIR, "python")]))
    for name in cli.POOL_VARIABLES:
        env.pop(name, None)
    env.update(changes or {})
    return env


def measured(argv, env):
    """(CPU seconds, peak RSS in MB, wall seconds) of a child process run to its end."""
    started = time.perf_counter()
    child = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - started
    child.returncode = os.waitstatus_to_exitcode(status)
    errors = child.stderr.read().decode()
    child.stderr.close()
    if child.returncode:
        raise SystemExit("%s failed: %s" % (" ".join(argv), errors))
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0, wall


def best(variants, rounds):
    """{name: (CPU, RSS, wall)}, each the least of `rounds` runs taken in turn."""
    results = {}
    for _ in range(rounds):
        for name, (argv, env) in variants.items():
            got = measured(argv, env)
            results[name] = tuple(map(min, zip(results.get(name, got), got)))
    return results


def fbrec(*args):
    return [sys.executable, "-m", "fbrec"] + [str(a) for a in args]


def demo_recording(directory):
    """The demo's recording: fbrec serve synthetic at 20 pictures a second, recorded."""
    server = subprocess.Popen(fbrec("serve", "synthetic", "--fps", 20), stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True, env=environment())
    try:
        url = server.stdout.readline().split()[2]
        subprocess.run(fbrec("record", url, directory), check=True, env=environment(),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    finally:
        server.wait(30)
        server.stdout.close()


def pool_rows(work, rounds):
    recording = os.path.join(work, "demo")
    demo_recording(recording)
    files = len([name for name in os.listdir(recording) if name.endswith(".out")])
    out = os.path.join(work, "demo.mp4")
    lifted = dict((name, str(os.cpu_count())) for name in cli.POOL_VARIABLES)
    export = fbrec("export", recording, out, "--force")
    rows = best({"export, pools limited": (export, environment()),
                 "export, pools lifted": (export, environment(lifted)),
                 "info": (fbrec("info", recording), environment())}, rounds)
    print("the demo's recording (%d files) to MP4, %d cores; CPU is user + sys of the child"
          % (files, encoders.usable_cores()))
    for name, (cpu, rss, wall) in rows.items():
        print("  %-24s CPU %5.2f s  wall %5.2f s  peak RSS %4.0f MB" % (name, cpu, wall, rss))
    limited, lifted = rows["export, pools limited"][0], rows["export, pools lifted"][0]
    print("  lifted / limited CPU: %.1fx; export CPU target <= 0.3 s: %s"
          % (lifted / limited, "met" if limited <= 0.3 else "MISSED"))


def thread_rows(work, rounds):
    recording = os.path.join(work, "busy1080")
    large_session(recording, frames=FRAMES_1080P, width=1920, height=1080)
    chosen = encoders.encoder_threads((1920, 1080))
    out = os.path.join(work, "busy.mp4")
    # Beside the two compared, counts around the chosen one: what the choice trades.
    counts = [("automatic", 0), ("chosen: %d" % chosen, chosen)] + [
        (str(count), count) for count in (4, 12, 16)]
    rows = best(dict(("%s threads" % name, (
        [sys.executable, "-c", EXPORT_CHILD, recording, out, str(count)], environment()))
        for name, count in counts), rounds)
    print("\na busy 1920x1080 recording (%d pictures, %g s) to MP4, each export in a process of "
          "its own" % (FRAMES_1080P, FRAMES_1080P / 10.0))
    for name, (cpu, rss, wall) in rows.items():
        print("  %-18s peak RSS %4.0f MB  CPU %5.2f s  wall %5.2f s" % (name, rss, cpu, wall))
    auto, ours = rows["automatic threads"], rows["chosen: %d threads" % chosen]
    print("  chosen / automatic: RSS %.2f, CPU %.2f, wall %.2f; targets RSS <= 300 MB: %s, "
          "CPU not above the automatic count's: %s" % (
              ours[1] / auto[1], ours[0] / auto[0], ours[2] / auto[2],
              "met" if ours[1] <= 300 else "MISSED", "met" if ours[0] <= auto[0] else "MISSED"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5, help="runs of each variant (default 5)")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="bench-lean-")
    try:
        pool_rows(work, args.rounds)
        thread_rows(work, args.rounds)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
