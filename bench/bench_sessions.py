"""Recording and inspecting sessions, beside plain file writes and reads of the same bytes.

Prints, side by side from one run:
- `fbrec record` from a loopback live source (a second process sending a long stream as fast as
  the socket takes it) against one plain sequential write of the same bytes, fsynced at the end
  as the recording is on close; target: recording costs at most 1.5 times the plain write;
- `fbrec info` on that recording against a plain sequential read of the same bytes; target:
  info decodes at least 200 MB/s of recorded stream;
- `fbrec info` on a recording of 10,000 files.
Each pair is timed in alternation, best of a few rounds.
Run: PYTHONPATH=build/release/py3:python:bench python3 bench/bench_sessions.py
"""

import contextlib
import io
import os
import shutil
import subprocess
import sys
import time

import numpy as np

from common import ROOT, best_times_interleaved
from fbrec import cli
from fbrec.live import greeting
from fbrec.stream import BLOCK_BYTES

WIDTH, HEIGHT = 1280, 720
TILES_W, TILES_H = WIDTH // 16, HEIGHT // 16
STREAM_MB = 128
WORK = os.path.join(ROOT, "build", "bench-sessions")

SENDER = """
import socket, sys
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
print(listener.getsockname()[1], flush=True)
data = open(sys.argv[1], "rb").read()
conn, _ = listener.accept()
conn.sendall(data)
conn.close()
"""


def frame_update(rng):
    """Every tile of the grid, three in four raw, then a padding marker to the block's end."""
    tile = np.arange(TILES_W * TILES_H)
    header = (tile % TILES_W) | (tile // TILES_W) << 7
    flat = rng.random(tile.size) < 0.25
    header = np.where(flat, header | 0x4000, header)
    parts = []
    for h, is_flat in zip(header.tolist(), flat.tolist()):
        colour = int(rng.integers(0, 0xFFFF))
        words = [colour, h] if is_flat else [0, h] + rng.integers(0, 0x10000, 256).tolist()
        parts.append(np.array(words, dtype="<u2").tobytes())
    update = b"".join(parts)
    left = -len(update) % BLOCK_BYTES
    return update + (b"\xff\xff\xff\xff" + bytes(left - 4) if left else b"")


def stream_of(updates, at_least_bytes):
    """Whole updates, taken in turn, until the stream is at least that long."""
    stream, turn = bytearray(), 0
    while len(stream) < at_least_bytes:
        stream += updates[turn % len(updates)]
        turn += 1
    return bytes(stream)


def quiet(args):
    """Runs an fbrec command in this process, its output swallowed; returns the exit status."""
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return cli.main(args)


def record_once(stream_path, directory):
    sender = subprocess.Popen([sys.executable, "-c", SENDER, stream_path], stdout=subprocess.PIPE,
                              text=True)
    port = sender.stdout.readline().strip()
    clear(directory)
    started = time.perf_counter()
    status = quiet(["record", "tcp://127.0.0.1:" + port, directory])
    elapsed = time.perf_counter() - started
    sender.wait()
    assert status == 0, "record failed"
    return elapsed


def clear(path):
    """Removes path and flushes the removal, so that neither side pays for the last one's."""
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.exists(path):
        os.remove(path)
    os.sync()


def plain_write(data, path):
    clear(path)
    started = time.perf_counter()
    with open(path, "wb") as f:
        for offset in range(0, len(data), 256 * 1024):
            f.write(data[offset:offset + 256 * 1024])
        f.flush()
        os.fsync(f.fileno())
    return time.perf_counter() - started


def plain_read(path):
    with open(path, "rb") as f:
        while f.read(256 * 1024):
            pass


def mb_per_s(nbytes, seconds):
    return nbytes / seconds / 1e6


def main():
    os.makedirs(WORK, exist_ok=True)
    rng = np.random.default_rng(3)
    updates = [frame_update(rng) for _ in range(4)]
    stream = stream_of(updates, STREAM_MB * 1_000_000)
    stream_path, plain_path = os.path.join(WORK, "stream.bin"), os.path.join(WORK, "plain.bin")
    with open(stream_path, "wb") as f:
        f.write(greeting(WIDTH, HEIGHT) + stream)
        # Not left dirty for the recording's flush to write out.
        os.fsync(f.fileno())
    recording = os.path.join(WORK, "long")
    record_times, write_times = [], []
    for _ in range(3):
        record_times.append(record_once(stream_path, recording))
        write_times.append(plain_write(stream, plain_path))
    best_record, best_write = min(record_times), min(write_times)
    files = len([n for n in os.listdir(recording) if n.endswith(".out")])
    print(f"stream: {len(stream) / 1e6:.0f} MB of {WIDTH}x{HEIGHT} updates, 3 in 4 tiles raw")
    print(f"record from loopback: {mb_per_s(len(stream), best_record):7.0f} MB/s "
          f"({files} files)")
    print(f"plain write + fsync:  {mb_per_s(len(stream), best_write):7.0f} MB/s")
    print(f"record / plain write: {best_record / best_write:7.2f} x  (target <= 1.5)")

    best_info, best_read = best_times_interleaved(
        [lambda: quiet(["info", recording]), lambda: plain_read(plain_path)], rounds=3)
    print(f"info:                 {mb_per_s(len(stream), best_info):7.0f} MB/s  (target >= 200)")
    print(f"plain read:           {mb_per_s(len(stream), best_read):7.0f} MB/s")
    print(f"info / plain read:    {best_info / best_read:7.2f} x")

    small = os.path.join(WORK, "small")
    shutil.rmtree(small, ignore_errors=True)
    chunk = 4096
    with open(os.path.join(WORK, "small.bin"), "wb") as out:
        out.write(stream_of(updates, 10_000 * chunk))
    assert quiet(["record", os.path.join(WORK, "small.bin"), small, "--size",
                  f"{WIDTH}x{HEIGHT}", "--chunk-bytes", str(chunk)]) == 0
    files = len([n for n in os.listdir(small) if n.endswith(".out")])
    best_small = best_times_interleaved([lambda: quiet(["info", small])], rounds=3)[0]
    print(f"info on {files} files:  {best_small:7.2f} s, {files / best_small:7.0f} files/s, "
          f"{mb_per_s(files * chunk, best_small):5.0f} MB/s")
    shutil.rmtree(WORK)


if __name__ == "__main__":
    main()
