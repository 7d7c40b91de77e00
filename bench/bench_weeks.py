"""Cost with content: a 6 h mostly idle session against a busy hour, side by side in one run.

Both are made by the library's Writer on a fake clock from the same desktop (640x480, the
synthetic session's window of text moving over it):
- busy hour: the window moves every second for an hour (3600 updates of ~130 tiles);
- 6 h mostly idle: a one-tile clock changes every second, the window moves once a minute for a
  quarter of the time (21600 small updates, 90 big ones).
Printed for each: data bytes, `fbrec index` build time and peak memory and keyframe bytes, the
`index` check of an unchanged index, what `fbrec info` does (fbrec.summary.inspect) against a
plain read of the same files (every file opened and read whole, as info must; both timed in a
new interpreter once its imports are done), and the ratios idle / busy and info / plain read.
Targets: index build of the idle session at most 2x the busy hour's time and memory; info at most
2.5x a plain read.

Then readers of long recordings (tests/sessions' tiny data files, a change every CHANGE_EVERY
files) of LONG_FILES / 10 and LONG_FILES files, indexed: what opening a Reader, a snapshot in the
middle, an export of 4 s there and the web list's entry cost at each, and the ratio long / short.
A command that needs a short stretch should cost with the stretch (ratio near 1), not with the
file count (ratio near 10); `info` and the index build read every file by design, and the web
list's entry adds up every file's bytes and times at its first look ("web entry"), then at the
next look only the files added since ("web +1000": after GROWTH more files, in the same server's
catalogue, checked equal to a fresh entry).
Run: PYTHONPATH=build/release/py3:python:bench python3 bench/bench_weeks.py [--long-files N]
(--long-files: only the long recordings, of N / 10 and N files; N at least 400000)
"""

import os
import shutil
import subprocess
import sys
import time

from common import ROOT
sys.path.insert(0, os.path.join(ROOT, "tests", "sessions"))
from sessionkit import LONG_STEP_US, grow_long_recording, write_long_recording  # noqa: E402
from fbrec import layout
from fbrec.recording import Writer
from fbrec.stream import Encoder
from fbrec.synthetic import SyntheticSession

WORK = os.path.join(ROOT, "build", "bench-weeks")
CHILD = ("import resource, runpy, sys, time; sys.argv[0] = 'fbrec'; started = time.time()\n"
         "try:\n    runpy.run_module('fbrec', run_name='__main__')\n"
         "except SystemExit:\n    pass\n"
         "finally:\n    sys.stderr.write('\\nCOST %f %d\\n' % (time.time() - started, "
         "resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))\n")


def _frames():
    """(window frames of the synthetic session, a function painting a clock tile into one)."""
    source = SyntheticSession(steps=24)
    frames = list(source.frames())[1:]
    width = source.width

    def with_clock(frame, second):
        row = bytearray(frame)
        colour = (second * 2654435761) & 0xFFFF
        for y in range(16):
            at = (y * width + width - 16) * 2
            row[at:at + 32] = bytes(bytearray([colour & 0xFF, colour >> 8])) * 16
        return bytes(row)
    return source.width, source.height, frames, with_clock


def make(directory, seconds, window_every, window_until, ticking):
    """A session of `seconds`: the window moves every `window_every` s until `window_until`,
    and with `ticking` a clock tile changes every second."""
    width, height, frames, with_clock = _frames()
    encoder = Encoder(width, height)
    clock = _Clock()
    step = 0
    with Writer(directory, width, height, clock=clock) as writer:
        frame = frames[0]
        for second in range(seconds):
            moved = second < window_until and second % window_every == 0
            if moved:
                step += 1
                frame = frames[step % len(frames)]
            if moved or ticking:
                writer.append(encoder.update(with_clock(frame, second) if ticking else frame))
            clock.now += 1.0


class _Clock(object):
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


def fbrec(*args):
    """(seconds, peak RSS MiB) of `fbrec ARGS` in a new interpreter."""
    done = subprocess.run([sys.executable, "-c", CHILD] + list(args), capture_output=True,
                          text=True)
    seconds, rss = done.stderr.rsplit("COST ", 1)[1].split()
    return float(seconds), int(rss) / 1024.0


# A plain read of every file; with "inflate", each compressed data file also inflated as it is
# read: what any reader of the stream pays at least (zlib itself, no fbrec code).
PLAIN_READ = """
import os, sys, time, zlib
inflate = sys.argv[2:] == ["inflate"]
started = time.time()
total = 0
for name in os.listdir(sys.argv[1]):
    path = os.path.join(sys.argv[1], name)
    if os.path.isfile(path):
        with open(path, "rb") as f:
            data = f.read()
        if inflate and name.endswith(".out") and data[:4] == b"FBZ1":
            data = zlib.decompress(data[8:])
        total += len(data)
print(time.time() - started, total)
"""


INFO = """
import sys, time
from fbrec.summary import inspect
started = time.time()
inspect(sys.argv[1])
print(time.time() - started)
"""


def info(directory):
    """Seconds of what `fbrec info` does (fbrec.summary.inspect), in a new interpreter, its
    imports done: so that it and the plain read are timed alike."""
    done = subprocess.run([sys.executable, "-c", INFO, directory], capture_output=True,
                          text=True, check=True)
    return float(done.stdout)


def plain_read(directory, inflate=False):
    """(seconds, bytes) of a plain read of every file, by a new interpreter as info is (its
    start-up counted in neither figure)."""
    done = subprocess.run([sys.executable, "-c", PLAIN_READ, directory] +
                          (["inflate"] if inflate else []), capture_output=True, text=True,
                          check=True)
    seconds, total = done.stdout.split()
    return float(seconds), int(total)


def keyframe_bytes(directory):
    folder = os.path.join(directory, layout.INDEX_DIR)
    return sum(os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder))


def measure(directory):
    shutil.rmtree(os.path.join(directory, layout.INDEX_DIR), ignore_errors=True)
    build = fbrec("index", directory)
    check = fbrec("index", directory)
    info_seconds = min(info(directory) for _ in range(3))
    plain = min(plain_read(directory)[0] for _ in range(3))
    inflated = min(plain_read(directory, inflate=True)[0] for _ in range(3))
    # The same session in the bare layout (fbrec unpack of a copy), as recordings were before
    # they were compressed at rest.
    bare = directory + "-bare"
    shutil.copytree(directory, bare)
    fbrec("unpack", bare)
    bare_info = min(info(bare) for _ in range(3))
    bare_plain = min(plain_read(bare)[0] for _ in range(3))
    shutil.rmtree(bare)
    return {"build": build, "check": check[0], "info": info_seconds, "plain": plain,
            "inflated": inflated, "bare info": bare_info, "bare plain": bare_plain,
            "keyframes": keyframe_bytes(directory), "data": plain_read(directory)[1]}


LONG_FILES = 1000000
CHANGE_EVERY = 20000
OPEN = """
import sys, time
from fbrec.recording import Reader
started = time.time()
Reader(sys.argv[1])
print(time.time() - started)
"""
GROWTH = 1000  # files a recording being made adds between two looks: 100 s at 10 a second
WEB_ENTRY = """
import os, sys, time
from bench_weeks import grow_long_recording
from fbrec.cli.web.catalogue import Catalogue
root, name = os.path.split(sys.argv[1])
catalogue = Catalogue(root)
started = time.time()
catalogue.describe(name)
first = time.time() - started
grow_long_recording(sys.argv[1], %d)
started = time.time()
grown = catalogue.describe(name)
again = time.time() - started
assert grown == Catalogue(root).describe(name), "taken on, the entry is not a fresh one"
print(first, again)
""" % GROWTH


def timed(code, directory):
    """Seconds `code` prints (one figure or several), run on `directory` in a new interpreter
    (its imports done)."""
    done = subprocess.run([sys.executable, "-c", code, directory], capture_output=True,
                          text=True, check=True)
    figures = [float(f) for f in done.stdout.split()]
    return figures[0] if len(figures) == 1 else figures


def readers(directory, files):
    """Seconds of each reader command on a long recording of `files` files, indexed first."""
    middle = (files // 2 // CHANGE_EVERY * CHANGE_EVERY + CHANGE_EVERY // 2) * LONG_STEP_US / 1e6
    out = os.path.join(WORK, "out")
    fbrec("index", directory)
    figures = {
        "open Reader": min(timed(OPEN, directory) for _ in range(3)),
        "snapshot": min(fbrec("snapshot", directory, out + ".png", "--force", "--at",
                              "%.2f" % middle)[0] for _ in range(3)),
        "export 4 s": min(fbrec("export", directory, out + ".gif", "--force", "--from",
                                "%.1f" % middle, "--to", "%.1f" % (middle + 4))[0]
                          for _ in range(3)),
    }
    # The list's entry: the first look, then the next one after the recording grew.
    figures["web entry"], figures["web +%d" % GROWTH] = timed(WEB_ENTRY, directory)
    return figures


def long_readers(files):
    figures = {}
    for count in (files // 10, files):
        directory = os.path.join(WORK, "long-%d" % count)
        spare = directory + "-spare"
        os.mkdir(spare)
        write_long_recording(directory, count, CHANGE_EVERY, spare)
        figures[count] = readers(directory, count)
        shutil.rmtree(directory)
        shutil.rmtree(spare)
    short, long_ = figures[files // 10], figures[files]
    print("%-12s %10s %10s %8s" % ("reader", "%d files" % (files // 10), "%d files" % files,
                                   "ratio"))
    for name in short:
        print("%-12s %9.3fs %9.3fs %7.2fx" % (name, short[name], long_[name],
                                              long_[name] / short[name]))


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    if "--long-files" in sys.argv:  # the long recordings' readers only
        long_readers(int(sys.argv[sys.argv.index("--long-files") + 1]))
        shutil.rmtree(WORK, ignore_errors=True)
        return
    busy, idle = os.path.join(WORK, "busy-hour"), os.path.join(WORK, "idle-6h")
    make(busy, 3600, window_every=1, window_until=3600, ticking=False)
    # A quarter of the six hours has the window moving once a minute; the clock ticks on.
    make(idle, 6 * 3600, window_every=60, window_until=6 * 3600 // 4, ticking=True)
    figures = {}
    for name, directory in (("busy hour", busy), ("6 h idle", idle)):
        figures[name] = measure(directory)
    print("%-10s %10s %9s %9s %11s %8s %8s %8s %7s" % (
        "session", "data MB", "build s", "build MB", "keyframes MB", "check s", "info s",
        "read s", "info/read"))
    for name, f in figures.items():
        print("%-10s %10.1f %9.2f %9.1f %11.1f %8.2f %8.2f %8.3f %7.2f" % (
            name, f["data"] / 1e6, f["build"][0], f["build"][1], f["keyframes"] / 1e6,
            f["check"], f["info"], f["plain"], f["info"] / f["plain"]))
    b, i = figures["busy hour"], figures["6 h idle"]
    print("idle / busy: index build time %.2fx (target <= 2), memory %.2fx (target <= 2), "
          "check %.2fx" % (i["build"][0] / b["build"][0], i["build"][1] / b["build"][1],
                           i["check"] / b["check"]))
    print("info / plain read: busy %.2fx, idle %.2fx (target <= 2.5)" % (
        b["info"] / b["plain"], i["info"] / i["plain"]))
    print("info / plain read inflating each data file: busy %.2fx, idle %.2fx" % (
        b["info"] / b["inflated"], i["info"] / i["inflated"]))
    print("bare copies (fbrec unpack): info / plain read: busy %.2fx (%.2f s / %.3f s), "
          "idle %.2fx (%.2f s / %.3f s)" % (
              b["bare info"] / b["bare plain"], b["bare info"], b["bare plain"],
              i["bare info"] / i["bare plain"], i["bare info"], i["bare plain"]))
    # Last: the long recordings' writer grows this process, and a child's peak RSS counts the
    # parent's pages it was forked from.
    long_readers(LONG_FILES)
    shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    main()
