"""The text index's cost: reading only what changed and held still, against reading every
whole update in full, on two real sessions (an xterm on Xvfb, recorded with fbrec record), and
a one-word query over a catalogue of 1,000,000 rows. Prints, side by side from one run:
- per session: CPU seconds (this process and tesseract's) of fbrec.textindex.read_text, and of
  tesseract run on every whole update's whole picture, prepared the same way; their ratio;
- queries over the catalogue: the first page of hits, the count, the first page of one
  recording's hits, and (for scale) every hit fetched; best of five each.
Needs Debian's xvfb, xterm, xdotool and tesseract-ocr.
Run: PYTHONPATH=build/release/py3:python:bench python3 bench/bench_text.py
"""

from __future__ import division, print_function

import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time

from common import ROOT, best_time

sys.path.insert(0, os.path.join(ROOT, "tests", "sessions"))
from xscreen import XScreen, without_preload  # noqa: E402

from fbrec import textcatalogue, textindex  # noqa: E402
from fbrec.ocr import Tesseract  # noqa: E402
from fbrec.textindex import TextRow, prepared  # noqa: E402
from fbrec.timeline import Timeline  # noqa: E402

SIZE = (800, 480)
PAGE = 100  # hits a query fetches at once, as a page of fbrec web or fbrec search --limit
TYPED = ["echo the quick brown fox jumps over the lazy dog", "ls -l /usr", "date",
         "echo pack my box with five dozen liquor jugs", "uname -a", "echo done typing"]
SCROLLED = "for i in $(seq 1 60); do echo line $i of a log that scrolls on; sleep 0.15; done"


def record(directory, commands, seconds):
    screen = XScreen(SIZE, [["xterm", "-fa", "Mono", "-fs", "11", "-geometry", "90x24+0+0"]],
                     settle_seconds=2)
    env = dict(without_preload(), DISPLAY=screen.display)
    recorder = subprocess.Popen([sys.executable, "-m", "fbrec", "record", "screen" + screen.display,
                                 directory, "--fps", "10", "--seconds", str(seconds)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1)
        for command in commands:
            subprocess.run(["xdotool", "type", "--delay", "60", command], env=env, check=True)
            subprocess.run(["xdotool", "key", "Return"], env=env, check=True)
            time.sleep(1.5)  # a pause to read: each command's output is read once
        recorder.wait(seconds + 30)
    finally:
        screen.close()


def cpu():
    own, children = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def indexed(directory):
    started = cpu()
    rows, screen = textindex.read_text(directory)
    return cpu() - started, screen.reads, len(rows)


def every_update_in_full(directory):
    """Every whole update's whole picture through the same preparation and engine."""
    engine = Tesseract()
    started = cpu()
    timeline = Timeline(directory, grey=True, use_index=False)
    reads = 0
    for _, point in timeline.updates.events():
        picture = timeline.picture_of(point)
        if picture is None:
            continue
        x0, y0, x1, y1 = picture.box
        pitch = picture.grid_size[0]
        rows = [bytes(picture.rgba[(y * pitch + x0) * 4:(y * pitch + x1) * 4:4])
                for y in range(y0, y1)]
        grey, _ = prepared(x1 - x0, y1 - y0, rows)
        if grey is not None:
            engine.read(grey)
            reads += 1
    return cpu() - started, reads


VOCABULARY = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india",
              "juliet", "kilo", "lima", "mike", "november", "oscar", "papa", "quebec", "romeo",
              "sierra", "tango", "uniform", "victor", "whiskey", "xray", "yankee", "zulu", "root",
              "usr", "error", "warning", "denied", "connection", "refused", "timeout", "ls", "cd"]


def big_catalogue(root, count=1000000, per_recording=100000):
    rng = random.Random(7)
    fresh = {}
    for r in range(count // per_recording):
        rows = []
        for i in range(per_recording):
            words = [rng.choice(VOCABULARY) for _ in range(6)]
            if rng.random() < 1e-4:
                words[3] = "segfault"
            text = " ".join(words)
            rows.append(TextRow(i * 0.1, i * 0.1 + 0.1, (0, 16 * (i % 60), 400, 14), text,
                                [(0, 16 * (i % 60), 60, 14, w) for w in words]))
        fresh["rec%02d" % r] = ("stamp", 1.8e9, per_recording * 0.1, rows)
    textcatalogue.write_catalogue(root, None, [], fresh)


def main():
    work = tempfile.mkdtemp(prefix="bench-text-")
    try:
        sessions = [("typing", TYPED, 20), ("scrolling", [SCROLLED], 14)]
        print("%-10s %8s %8s %12s %10s %10s %14s %14s" % (
            "session", "updates", "reads", "index CPU s", "full CPU s", "index/full",
            "index CPU s/h", "full CPU s/h"))
        for name, commands, seconds in sessions:
            directory = os.path.join(work, name)
            record(directory, commands, seconds)
            index_cpu, reads, _ = indexed(directory)
            full_cpu, full_reads = every_update_in_full(directory)
            hour = 3600.0 / seconds
            print("%-10s %8d %8d %12.2f %10.2f %10.2f %14.0f %14.0f" % (
                name, full_reads, reads, index_cpu, full_cpu, index_cpu / full_cpu,
                index_cpu * hour, full_cpu * hour))
        started = time.time()
        big_catalogue(work)
        size = os.path.getsize(textcatalogue.catalogue_path(work))
        print("catalogue of 1,000,000 rows written in %.1f s, %d MB" % (time.time() - started,
                                                                     size >> 20))
        stored = textcatalogue.open_catalogue(work)
        print("%-16s %8s %12s %12s %12s %12s" % ("query", "hits", "page of 100", "count",
                                                 "one recording", "every hit"))
        for word in ("segfault", "tango", "tango AND zulu", "tan*"):
            hits = stored.count(word)
            timed = [best_time(fn, repeat=5) for fn in (
                lambda: list(stored.search(word, limit=PAGE)),
                lambda: stored.count(word),
                lambda: list(stored.search(word, limit=PAGE, recording="rec05")),
                lambda: list(stored.search(word)))]
            print("%-16s %8d %10.2f ms %9.2f ms %10.2f ms %10.1f ms" % (
                (word, hits) + tuple(1000 * t for t in timed)))
        stored.close()
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
