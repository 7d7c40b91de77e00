"""Compressed recordings beside bare ones of the same screen, side by side in one run.

Prints:
- a 1920x1080 desktop session on Xvfb (xclock, an xterm printing a build log in bursts, typing
  into another with xdotool, idle stretches) recorded by two `fbrec record screen:N` at once,
  one compressed (the default), one `--uncompressed`: bytes on disk (target: the compressed at
  most 1/8 of the bare, and below the bare one's own `fbrec export` MP4), recorder CPU (target:
  at most 1.3x), and `export` and `snapshot` time on the bare recording against the same one
  packed (target: no slower);
- the pictures of the bare recording and of its packed copy compared at every file;
- zlib's levels (and zstandard's, where it is installed) on the bare recording's data files,
  each file compressed on its own: the codec's choice;
- a busy full-screen scroll (an xterm printing /etc/services without a pause), recorded both
  ways: bytes (target: at most 1/4).
Needs: Xvfb, xterm, xclock, xdotool, mss, PyAV (export to MP4).
Run: PYTHONPATH=/work/prebuilt/py3:python:bench python3 bench/bench_pack.py [--seconds 60]
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

from bench_serve import Display, environment
from common import ROOT
from fbrec import datafile, layout, packing
from fbrec.recording import Reader, replay

SIZE = (1920, 1080)
BUILD_LOG = r"""
n=0
while :; do
  n=$((n+1))
  for f in $(ls /usr/include | head -n $((20 + n % 40))); do
    echo "  CC      build/obj/${f%.h}.o   -O2 -Wall -fPIC -Iinclude -DVERSION=$n"
  done
  echo "  LD      build/libthing.so.$n"
  sleep $((2 + n % 5))
done
"""
TYPED = ["make -j4 all && ./run-tests --verbose", "git log --oneline | head -n 20",
         "vi notes.txt", "echo the quick brown fox jumps over the lazy dog"]


def data_files(directory):
    return [os.path.join(directory, n) for n in os.listdir(directory)
            if layout.data_number(n) is not None]


def disk_bytes(directory):
    """(bytes of the data files, their blocks on disk in bytes)."""
    found = [os.lstat(p) for p in data_files(directory)]
    return sum(s.st_size for s in found), sum(s.st_blocks * 512 for s in found)


def record_both(display, seconds, work, name, during=None):
    """Records display into work/name-bare and work/name-packed at once; returns their
    directories and the CPU seconds each recorder used."""
    dirs, procs = {}, {}
    for kind, extra in (("bare", ["--uncompressed"]), ("packed", [])):
        dirs[kind] = os.path.join(work, "%s-%s" % (name, kind))
        procs[kind] = subprocess.Popen(
            [sys.executable, "-m", "fbrec", "record", "screen" + display.name, dirs[kind],
             "--seconds", str(seconds)] + extra, env=environment(),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if during is not None:
        during(seconds)
    cpu = {}
    for kind, proc in procs.items():
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = status
        assert status == 0, "%s recorder ended with status %d" % (kind, status)
        cpu[kind] = usage.ru_utime + usage.ru_stime
    return dirs, cpu


def act(display, seconds):
    """Typing in bursts into the xterm under the pointer (its cat echoes each line), idle
    stretches between."""
    env = dict(os.environ, DISPLAY=display.name)
    started, i = time.time(), 0
    subprocess.run(["xdotool", "mousemove", "1300", "700"], env=env, check=True)
    while time.time() - started < seconds - 8:
        subprocess.run(["xdotool", "type", "--delay", "90", TYPED[i % len(TYPED)] + "\n"],
                       env=env, check=True)
        i += 1
        time.sleep(6)  # idle: the clock alone, or the build log's next burst
    time.sleep(max(0.0, seconds - (time.time() - started)))


def packed_copy(bare, work, name):
    copy = os.path.join(work, name)
    shutil.copytree(bare, copy, ignore=shutil.ignore_patterns(layout.LOCK_NAME))
    packing.convert(copy, compress=True)
    return copy


def picture_digests(directory):
    """The SHA-1 of the frame after every file, in one replay."""
    out = []
    for player, chunk, problem in replay(Reader(directory)):
        assert problem is None, problem
        out.append(hashlib.sha1(player.rgba()[0]).hexdigest())
    return out


def fbrec_seconds(*args):
    started = time.time()
    subprocess.run([sys.executable, "-m", "fbrec"] + list(args), env=environment(),
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.time() - started


def best_alternating(commands, rounds=5):
    """{name: best seconds} of each command, run in turn round after round."""
    best = {}
    for _ in range(rounds):
        for name, args in commands:
            best[name] = min(best.get(name, 1e9), fbrec_seconds(*args))
    return best


def codec_table(directory):
    """Stored bytes and MB/s of each codec on the data files, each compressed on its own."""
    blobs = [open(p, "rb").read() for p in data_files(directory)]
    logical = sum(len(b) for b in blobs)
    codecs = [("zlib %d" % level, (lambda b, l=level: zlib.compress(b, l)), zlib.decompress)
              for level in (1, 3, 6, 9)]
    try:
        import zstandard
        for level in (3, 9, 19):
            codecs.append(("zstd %d" % level, zstandard.ZstdCompressor(level=level).compress,
                           zstandard.ZstdDecompressor().decompress))
    except ImportError:
        print("  (zstandard not installed: pip install zstandard to compare it)")
    print("  %-8s %12s %8s %12s %12s" % ("codec", "bytes", "ratio", "pack MB/s", "read MB/s"))
    for name, pack, unpack in codecs:
        started = time.process_time()
        stored = [pack(b) for b in blobs]
        packing_s = time.process_time() - started
        started = time.process_time()
        for s in stored:
            unpack(s)
        reading_s = time.process_time() - started
        total = sum(len(s) for s in stored)
        print("  %-8s %12d %7.1fx %12.0f %12.0f" % (name, total, logical / total,
                                                    logical / 1e6 / packing_s,
                                                    logical / 1e6 / reading_s))


def desktop(seconds, work):
    print("1080p desktop session, %d s: xclock, a build log in bursts, typing, idle stretches"
          % seconds)
    display = Display(SIZE, [
        ["xclock", "-update", "1", "-geometry", "220x220+1680+20"],
        ["xterm", "-geometry", "150x45+0+0", "-e", "sh", "-c", BUILD_LOG],
        # Typing goes to cat, which shows it: nothing typed is run.
        ["xterm", "-geometry", "90x30+1000+500", "-e", "cat"],
    ])
    try:
        dirs, cpu = record_both(display, seconds, work, "desktop",
                                during=lambda s: act(display, s))
    finally:
        display.close()
    bare, packed = dirs["bare"], dirs["packed"]
    copy = packed_copy(bare, work, "desktop-bare-packed")
    mp4 = os.path.join(work, "desktop.mp4")
    fbrec_seconds("export", bare, mp4)
    mp4_bytes = os.path.getsize(mp4)
    (bare_bytes, bare_blocks), (packed_bytes, packed_blocks), (copy_bytes, copy_blocks) = \
        [disk_bytes(d) for d in (bare, packed, copy)]
    print("  files: bare %d, compressed %d" % (len(data_files(bare)), len(data_files(packed))))
    print("  %-34s %12s %14s" % ("data files", "bytes", "blocks on disk"))
    for label, b, k in (("bare (record --uncompressed)", bare_bytes, bare_blocks),
                        ("compressed (record)", packed_bytes, packed_blocks),
                        ("bare, packed (fbrec pack)", copy_bytes, copy_blocks)):
        print("  %-34s %12d %14d" % (label, b, k))
    print("  %-34s %12d" % ("bare's own export, MP4", mp4_bytes))
    print("  bare / compressed: %.1fx bytes, %.1fx blocks (recorded side by side); "
          "bare / packed copy: %.1fx bytes, %.1fx blocks  (target >= 8)"
          % (bare_bytes / packed_bytes, bare_blocks / packed_blocks,
             bare_bytes / copy_bytes, bare_blocks / copy_blocks))
    print("  MP4 / compressed: %.2fx, MP4 / packed copy: %.2fx  (target > 1)"
          % (mp4_bytes / packed_bytes, mp4_bytes / copy_bytes))
    print("  recorder CPU: bare %.2f s, compressed %.2f s: %.2fx  (target <= 1.3)"
          % (cpu["bare"], cpu["packed"], cpu["packed"] / cpu["bare"]))
    same = picture_digests(bare) == picture_digests(copy)
    print("  pictures of the bare recording and its packed copy at every file: %s"
          % ("identical" if same else "DIFFER"))
    middle = "%.1f" % (seconds / 2.0)
    for d in (bare, copy):  # each its own keyframe index, built before the timing
        fbrec_seconds("index", d)
    out = os.path.join(work, "out")
    best = best_alternating([
        ("export bare", ["export", bare, out + "-a.mp4", "--force"]),
        ("export packed", ["export", copy, out + "-b.mp4", "--force"]),
        ("snapshot bare", ["snapshot", bare, out + "-a.png", "--at", middle, "--force"]),
        ("snapshot packed", ["snapshot", copy, out + "-b.png", "--at", middle, "--force"]),
    ])
    for what in ("export", "snapshot"):
        print("  %s: bare %.2f s, packed %.2f s: %.2fx  (target <= 1)" % (
            what, best[what + " bare"], best[what + " packed"],
            best[what + " packed"] / best[what + " bare"]))
    print("  codecs on the bare recording's data files:")
    codec_table(bare)


def scroll(seconds, work):
    print("1080p full-screen scroll, %d s: an xterm printing /etc/services without a pause"
          % seconds)
    display = Display(SIZE, [["xterm", "-geometry", "319x82+0+0", "-e", "sh", "-c",
                              "while :; do cat /etc/services; done"]])
    try:
        dirs, cpu = record_both(display, seconds, work, "scroll")
    finally:
        display.close()
    copy = packed_copy(dirs["bare"], work, "scroll-bare-packed")
    bare_bytes, packed_bytes, copy_bytes = [disk_bytes(d)[0]
                                            for d in (dirs["bare"], dirs["packed"], copy)]
    print("  bytes: bare %d, compressed %d, bare packed %d" % (bare_bytes, packed_bytes,
                                                               copy_bytes))
    print("  bare / compressed: %.1fx, bare / packed copy: %.1fx  (target >= 4)"
          % (bare_bytes / packed_bytes, bare_bytes / copy_bytes))
    print("  recorder CPU: bare %.2f s, compressed %.2f s: %.2fx  (target <= 1.3)"
          % (cpu["bare"], cpu["packed"], cpu["packed"] / cpu["bare"]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--scroll-seconds", type=int, default=20)
    args = parser.parse_args()
    os.makedirs(os.path.join(ROOT, "build"), exist_ok=True)
    work = tempfile.mkdtemp(prefix="bench-pack-", dir=os.path.join(ROOT, "build"))
    try:
        print("each file on its own; record at zlib %d up to %d stream bytes a second, %d "
              "above; pack at %d (fbrec.datafile)" % (datafile.LEVEL, datafile.SLOW_STREAM_BYTES,
                                                     datafile.FAST_LEVEL, datafile.LEVEL))
        desktop(args.seconds, work)
        scroll(args.scroll_seconds, work)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
