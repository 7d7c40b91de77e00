"""What the digests cost: fbrec verify's check and info's digests line, beside plain reads.

Prints, side by side from one run, on a recording of some 3,600 files of 16 KiB (the
synthetic session's stream, repeated):
- a plain read of every data file;
- `digests.verify`, the check behind `fbrec verify` (every file read and hashed, the times,
  head and marks files checked);
- the report behind `fbrec info` with its digests line (checked on the bytes its replay
  reads) and without it;
- the Writer's CPU time recording the same stream in chunks of 64 KiB, with its digests and
  without (their chain stubbed out);
- the walk over a digests file of 2^20 file records and of 2^22 (as the Writer's Chain writes
  them), each in a new interpreter: time a record and peak memory, and the ratios, which show
  the walk's cost follows the records and its memory does not.
Timed in alternation, best of a few rounds.
Run: PYTHONPATH=build/release/py3:python:bench python3 bench/bench_digests.py
"""

import os
import shutil
import subprocess
import sys

from common import ROOT, best_times_interleaved
import time

from fbrec import digests, files, layout, recording, summary
from fbrec.recording import Writer
from fbrec.stream import Encoder
from fbrec.synthetic import SyntheticSession

WORK = os.path.join(ROOT, "build", "bench-digests")
REPEATS = 64
CHUNK_BYTES = 16 << 10


def synthetic_stream():
    source = SyntheticSession()
    encoder = Encoder(source.width, source.height)
    stream = b"".join(encoder.update(frame) for frame in source.frames()) * REPEATS
    return stream, (source.width, source.height)


def make(directory, stream, size, chunk_bytes=CHUNK_BYTES):
    with Writer(directory, size[0], size[1], replace=True) as writer:
        for offset in range(0, len(stream), chunk_bytes):
            writer.append(stream[offset:offset + chunk_bytes])


class _NoChain(object):
    """The Writer's digests left out."""

    def __init__(self, *args, **options):
        pass

    def add_file(self, *args):
        pass

    def moved_to(self, first):
        pass

    def close(self, *args):
        pass

    withdraw = release = lambda self: None


def writer_cpu(directory, stream, size, rounds=4):
    """Best CPU seconds of the Writer recording stream, with the digests and without."""
    chain = recording.digests.Chain
    best = [float("inf")] * 2
    try:
        for _ in range(rounds):
            for i, kind in enumerate((chain, _NoChain)):
                recording.digests.Chain = kind
                started = time.process_time()
                make(directory, stream, size, 64 << 10)
                best[i] = min(best[i], time.process_time() - started)
    finally:
        recording.digests.Chain = chain
    return best


class _Unchecked(object):
    def __init__(self, directory, read=None):
        pass

    def as_dict(self):
        return {}


def main():
    if os.path.isdir(WORK):
        shutil.rmtree(WORK)
    os.makedirs(WORK)
    rec = os.path.join(WORK, "rec")
    stream, frame = synthetic_stream()
    size = len(stream)
    make(rec, stream, frame)
    names = [os.path.join(rec, n) for n in os.listdir(rec) if layout.data_number(n) is not None]
    checked = digests.verify

    def plain():
        for path in names:
            files.read_whole(path, layout.MAX_DATA_FILE_BYTES)

    def verify():
        assert checked(rec).status == "verified"

    def info_with():
        summary.digests.verify = checked
        assert summary.inspect(rec)["digests"]["status"] == "verified"

    def info_without():
        summary.digests.verify = _Unchecked
        summary.inspect(rec)

    try:
        plain_s, verify_s, with_s, without_s = best_times_interleaved(
            [plain, verify, info_with, info_without], rounds=5)
    finally:
        summary.digests.verify = checked
    print("recording: %d files, %.1f MB" % (len(names), size / 1e6))
    print("plain read:              %6.3f s  %6.0f MB/s" % (plain_s, size / 1e6 / plain_s))
    print("verify:                  %6.3f s  %6.0f MB/s  %.2f x the plain read"
          % (verify_s, size / 1e6 / verify_s, verify_s / plain_s))
    print("info without digests:    %6.3f s  %.2f x the plain read"
          % (without_s, without_s / plain_s))
    print("info with digests:       %6.3f s  %.2f x the plain read" % (with_s, with_s / plain_s))
    print("info with / without:     %.2f x" % (with_s / without_s))
    with_cpu, without_cpu = writer_cpu(os.path.join(WORK, "written"), stream, frame)
    print("writer CPU with digests: %6.3f s, without: %.3f s, with / without: %.2f x"
          % (with_cpu, without_cpu, with_cpu / without_cpu))
    (short_s, short_mb), (long_s, long_mb) = [
        walk_cost(os.path.join(WORK, "walk-%d" % count), count) for count in WALK_RECORDS]
    for count, seconds, mb in zip(WALK_RECORDS, (short_s, long_s), (short_mb, long_mb)):
        print("digests walk, %7d records: %6.2f s  %.2f us a record  peak %.0f MB"
              % (count, seconds, seconds / count * 1e6, mb))
    print("walk %dx the records: %.2f x the time, %.2f x the memory"
          % (WALK_RECORDS[1] // WALK_RECORDS[0], long_s / short_s, long_mb / short_mb))
    shutil.rmtree(WORK)


WALK_RECORDS = (1 << 20, 1 << 22)
# Peak memory as VmHWM: the child's own, where ru_maxrss carries the parent's over the exec.
WALK = ("import io, os, sys, time\n"
        "from fbrec import digests, records\n"
        "path = sys.argv[1]; started = time.time()\n"
        "with io.open(path, 'rb', buffering=0) as f:\n"
        "    walk = records.Walk(f, digests.MAGIC, 0, 'digests', size=os.path.getsize(path))\n"
        "    kinds = sum(1 for _ in walk)\n"
        "assert walk.damage is None and not walk.torn\n"
        "peak = [l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM')]\n"
        "print(time.time() - started, peak[0])\n")


def walk_cost(directory, count):
    """(seconds, peak MB) of a walk, in a new interpreter, over the digests of count files."""
    os.makedirs(directory)
    chain = digests.Chain(directory, 0, 64, 48, kept=False)
    for number in range(count):
        chain.add_file(number, 0, number * 100000, (b"",))
    chain.close(layout.pack_head(0, count, count // 10), count * 100000)
    chain.release()
    out = subprocess.check_output([sys.executable, "-c", WALK, layout.digests_path(directory)])
    seconds, rss = out.split()
    shutil.rmtree(directory)
    return float(seconds), int(rss) / 1024.0


if __name__ == "__main__":
    sys.exit(main())
