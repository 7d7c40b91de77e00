"""Export speed and seeking, measured side by side in one run.

1. The bundled synthetic session (640 x 480), recorded at 10 files a second, exported to every
   format at full size and at 0.5: speed as a multiple of real time, and the shares of the time
   spent in the module (playback, readout), in the encoder and in the rest (Python, file reads).
2. A screen-like 1920 x 1600 recording at 10 files a second (a text window moving over a flat
   desktop), exported to MP4 and a PNG directory at full size and at 0.5, against the targets.
3. An hour at 10 files a second (small frames, one chunk cycle repeated): seeking to the middle
   through the keyframe index, beside replaying the K seconds between two keyframes, and beside
   replaying from the first file.

Run: bash scripts/build.sh release && pip install ".[video]"
     PYTHONPATH=build/release/py3:python:bench python3 bench/bench_export.py [--quick]
"""

import argparse
import os
import random
import shutil
import struct
import sys
import tempfile
import time

import fbext
from fbrec import keyframes, layout
from fbrec.cli.export import export
from fbrec.recording import Reader, Writer, fresh_decoder, replay
from fbrec.synthetic import SyntheticSession
from fbrec.stream import Encoder, flat, pad_to_block, raw, rgb565

FORMATS = ("out.mp4", "out.mkv", "out.webm", "out.gif", "out.png", "out.webp", "frames")
RATE = 10  # files a second


class FakeClock(object):
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


def record(directory, width, height, updates):
    """A recording with one file per update, RATE files a second."""
    clock = FakeClock()
    with Writer(directory, width, height, clock=clock) as writer:
        for update in updates:
            writer.append(update)
            clock.now += 1.0 / RATE


def bundled_session(directory, steps):
    source = SyntheticSession(steps=steps)
    encoder = Encoder(source.width, source.height)
    record(directory, source.width, source.height, (encoder.update(f) for f in source.frames()))


def large_session(directory, frames, width=1920, height=1600):
    """A desktop of flat tiles and a 40 x 25-tile window of text tiles moving one tile a frame."""
    rng = random.Random(11)
    tiles_w, tiles_h = width // 16, height // 16
    paper, ink = rgb565(250, 250, 245), rgb565(30, 30, 60)
    glyphs = []
    for _ in range(64):
        words = [paper] * 256
        for i in range(256):
            if 4 <= i // 16 < 12 and i % 4 and rng.random() < 0.45:
                words[i] = ink
        glyphs.append(struct.pack("<256H", *words))

    def background(tx, ty):
        return rgb565(40 + tx, 80 + ty, 140)

    def updates():
        yield pad_to_block(b"".join(flat(tx, ty, background(tx, ty))
                                    for ty in range(tiles_h) for tx in range(tiles_w)))
        window = set()
        for step in range(frames - 1):
            x0, y0 = step % (tiles_w - 40), (step // 3) % (tiles_h - 25)
            now = set((tx, ty) for tx in range(x0, x0 + 40) for ty in range(y0, y0 + 25))
            records = [flat(tx, ty, background(tx, ty)) for tx, ty in sorted(window - now)]
            records += [flat(tx, ty, rgb565(40, 70, 200)) if ty == y0 else
                        raw(tx, ty, glyphs[rng.randrange(64)]) for tx, ty in sorted(now)]
            window = now
            yield pad_to_block(b"".join(records))
    record(directory, width, height, updates())


def hour_recording(directory, width=64, height=48, cycle=50, hours=1.0):
    """An hour of files: one cycle of chunks (the carry-over empty at its ends) written again
    and again, chunk headers and all, so the recording replays as a steady session."""
    rng = random.Random(5)
    tiles_w, tiles_h = width // 16, height // 16
    fresh_decoder(width, height)
    stream = b""
    for _ in range(cycle):
        stream += b"".join(raw(rng.randrange(tiles_w), rng.randrange(tiles_h),
                               bytes(bytearray(rng.getrandbits(8) for _ in range(512))))
                           for _ in range(3))
    stream = pad_to_block(stream)
    step = len(stream) // cycle // 512 * 512 or 512
    pieces = [stream[i:i + step] for i in range(0, len(stream), step)]
    files = []
    for piece in pieces:
        needed, size = fbext.record()
        files.append(layout.pack_chunk_header(needed, size, width, height) + piece)
        fbext.videoSink(piece)
    assert fbext.record() == (0, 0)
    os.makedirs(directory)
    count = int(hours * 3600 * RATE)
    for number in range(count):
        with open(layout.data_path(directory, number), "wb") as f:
            f.write(files[number % len(files)])
    with open(layout.head_path(directory), "wb") as f:
        f.write(layout.pack_head(0, count, int(hours * 3600)))
    return count


def export_row(directory, out, scale, quiet):
    """Shares of the wall time: the calling thread's split between the module, the encoder's
    calls (copies in, waits for room) and the rest; the time no encoder work ran on any thread,
    which is what everything outside the encoders adds to the total; the calling thread's part
    of the process's CPU time."""
    stats = export(directory, out, scale=scale, force=True, report=quiet)
    total = stats["elapsed"]
    other = max(total - stats["module"] - stats["encoder"], 0.0)
    return {"x_real_time": stats["seconds"] / total, "module": stats["module"] / total,
            "encoder": stats["encoder"] / total, "other": other / total, "frames": stats["frames"],
            "calling": 1 - stats["encoder"] / total,
            "outside_encoder": max(total - stats["encoder_busy"], 0.0) / total,
            "cpu": stats["thread_cpu"] / max(stats["process_cpu"], 1e-9)}


def print_rows(title, directory, formats, work, quiet):
    started = time.perf_counter()
    keyframes.open_index(directory, report=quiet)
    print("\n%s (keyframe index built in %.2f s, before the exports)" % (title, time.perf_counter() - started))
    print("%-10s %5s %6s %10s | %-31s | %8s %8s" % ("", "", "", "", "calling thread's wall time", "encoder",
                                                  "calling"))
    print("%-10s %5s %6s %10s | %7s %8s %6s %7s | %8s %8s" % (
        "format", "scale", "frames", "x realtime", "module", "encoder", "other", "total", "idle", "CPU"))
    rows = {}
    for name in formats:
        for scale in (1.0, 0.5):
            row = export_row(directory, os.path.join(work, name), scale, quiet)
            rows[name, scale] = row
            print("%-10s %5g %6d %9.1fx | %6.0f%% %7.0f%% %5.0f%% %6.0f%% | %7.0f%% %7.0f%%" % (
                name, scale, row["frames"], row["x_real_time"], 100 * row["module"],
                100 * row["encoder"], 100 * row["other"], 100 * row["calling"],
                100 * row["outside_encoder"], 100 * row["cpu"]))
    print("(module, encoder, other: the calling thread in the module, in the encoder's calls and "
          "elsewhere; total: module + other;\n encoder idle: wall time with no encoder work on any "
          "thread; calling CPU: the calling thread's share of the process's CPU time)")
    return rows


def seek_rows(directory, quiet):
    started = time.perf_counter()
    index = keyframes.open_index(directory, report=quiet)
    built = time.perf_counter() - started
    reader = index.reader
    middle = reader.first + reader.count // 2 + index.interval // 2  # the worst place: mid-interval
    print("\nseek on %d files (%g h at %d files/s), a keyframe every %d files (%g s): index built in %.1f s"
          % (reader.count, reader.count / RATE / 3600.0, RATE, index.interval,
             index.interval / float(RATE), built))
    opened = []
    seeks = []
    for _ in range(5):
        started = time.perf_counter()
        index = keyframes.open_index(directory, report=quiet)  # checked, not rebuilt
        opened.append(time.perf_counter() - started)
        started = time.perf_counter()
        keyframes.Seeker(index.reader, index).seek(middle)
        seeks.append(time.perf_counter() - started)
    keyframe = index.before(middle)
    spans = []
    for _ in range(5):
        player = index.restore(keyframe)
        started = time.perf_counter()
        for _ in replay(reader, start=keyframe["number"] + 1, stop=keyframe["number"] + 1 + index.interval,
                        player=player):
            pass
        spans.append(time.perf_counter() - started)
    started = time.perf_counter()
    for _ in replay(Reader(directory), stop=middle + 1):
        pass
    full = time.perf_counter() - started
    seek, span = min(seeks), min(spans)
    print("open and check the index   %8.2f ms" % (1000 * min(opened)))
    print("seek to the middle         %8.2f ms  (restore + %d files)" % (
        1000 * seek, middle - keyframe["number"]))
    print("replay of K seconds        %8.2f ms  (%d files)" % (1000 * span, index.interval))
    print("replay from the first file %8.2f ms  (%d files)" % (1000 * full, middle + 1))
    print("seek / replay of K seconds: %.2f (target: at most 1)" % (seek / span))
    return seek / span


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="shorter recordings (for a smoke run)")
    args = parser.parse_args()
    import av, numpy, PIL.Image  # noqa: F401,E401  imported once, before any timing
    quiet = lambda message: None  # noqa: E731
    work = tempfile.mkdtemp(prefix="bench-export-")
    devnull = open(os.devnull, "w")
    real_stderr, sys.stderr = sys.stderr, devnull  # the exports' own progress lines
    try:
        bundled = os.path.join(work, "bundled")
        bundled_session(bundled, steps=20 if args.quick else 100)
        rows = print_rows("bundled session, 640x480 at %d files/s" % RATE, bundled, FORMATS, work, quiet)
        large = os.path.join(work, "large")
        large_session(large, frames=20 if args.quick else 100)
        rows = print_rows("1920x1600 screen-like session at %d files/s" % RATE, large,
                          ("out.mp4", "frames"), work, quiet)
        targets = [("MP4, full size", rows["out.mp4", 1.0]["x_real_time"], 5.0),
                   ("PNG directory, full size", rows["frames", 1.0]["x_real_time"], 1.0),
                   ("MP4, 0.5", rows["out.mp4", 0.5]["x_real_time"], 15.0),
                   ("PNG directory, 0.5", rows["frames", 0.5]["x_real_time"], 3.0)]
        print("\ntargets on 1920x1600:")
        for name, value, target in targets:
            print("  %-26s %6.1fx real time (target >= %gx): %s" % (name, value, target,
                                                                    "met" if value >= target else "MISSED"))
        for key, row in sorted(rows.items()):
            share = row["outside_encoder"]
            print("  outside the encoder, %-8s %4g: %4.0f%% of the wall time the encoder was idle, "
                  "calling thread %3.0f%% outside it (target <= 10%%): %s" % (
                      key[0], key[1], 100 * share, 100 * row["calling"], "met" if share <= 0.10 else "MISSED"))
        hour = os.path.join(work, "hour")
        hour_recording(hour, hours=0.1 if args.quick else 1.0)
        ratio = seek_rows(hour, quiet)
        print("  seek target: %s" % ("met" if ratio <= 1.0 else "MISSED"))
    finally:
        sys.stderr = real_stderr
        devnull.close()
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
