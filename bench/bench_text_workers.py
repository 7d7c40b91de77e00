"""fbrec index --text over a folder of 40 recordings: the wall time with --workers 1, 2, 4 and 8
(one process a recording on this machine), and with --scheduler on a Dask LocalCluster of as
many worker processes of one thread each; the speed-up over one worker and the speed-up per
worker, side by side from one run. The load average (before, after each row, at the end) is
printed: on a shared machine the other jobs take cores too.
Needs Debian's xvfb, xterm, xdotool and tesseract-ocr; dask and distributed for the cluster.
Run: PYTHONPATH=build/release/py3:python:bench python3 bench/bench_text_workers.py [RECORDINGS]
"""

from __future__ import division, print_function

import os
import shutil
import sys
import tempfile
import time

from bench_text import record

from fbrec import textcatalogue
from fbrec.cli import textjobs

COMMANDS = ["echo the quick brown fox jumps over the lazy dog", "ls -l /usr",
            "echo pack my box with five dozen liquor jugs"]
WORKERS = (1, 2, 4, 8)


def load():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


def timed_build(root, workers, scheduler=None):
    path = textcatalogue.catalogue_path(root)
    if os.path.exists(path):
        os.remove(path)
    started = time.time()
    _, read, _, _, failed = textjobs.build(root, workers, lambda line: None, scheduler)
    assert read and not failed, (read, failed)
    return time.time() - started


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 40
    work = tempfile.mkdtemp(prefix="bench-text-workers-")
    try:
        root = os.path.join(work, "root")
        first = os.path.join(root, "r00")
        record(first, COMMANDS, 9)
        for i in range(1, count):
            shutil.copytree(first, os.path.join(root, "r%02d" % i))
        cores = len(os.sched_getaffinity(0))
        print("%d recordings of %s; %d cores; %s" % (count, "9 s of typing", cores, load()))
        try:
            from distributed import LocalCluster
        except ImportError:
            LocalCluster = None
            print("(no dask distributed: the cluster's rows left out)")
        rows = []
        # Each count on both, one after the other: a shared machine's load moves in minutes.
        for n in WORKERS:
            rows.append(("--workers %d" % n, n, timed_build(root, n), os.getloadavg()[0]))
            if LocalCluster is None:
                continue
            with LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                              host="127.0.0.1", dashboard_address=None) as cluster:
                rows.append(("LocalCluster %d" % n, n, timed_build(
                    root, n, cluster.scheduler_address), os.getloadavg()[0]))
        print("%-16s %8s %8s %12s %10s" % ("how", "wall s", "speed-up", "per worker",
                                            "load after"))
        one = {}
        for how, n, seconds, after in sorted(rows, key=lambda row: (row[0].split()[0], row[1])):
            kind = how.split()[0]
            one.setdefault(kind, seconds)
            speed = one[kind] / seconds
            print("%-16s %8.1f %8.2f %12.2f %10.1f" % (how, seconds, speed, speed / n, after))
        print(load())
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
