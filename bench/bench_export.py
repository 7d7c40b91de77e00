"""Export speed and seeking, measured side by side in one run.

1. The bundled synthetic session (640 x 480), recorded at 10 files a second, exported to every
   format at full size and at 0.5: speed as a multiple of real time, and the shares of the time
   spent in the module (playback, readout), in the encoder and in the rest (Python, file reads).
2. A screen-like 1920 x 1600 recording at 10 files a second (a text window moving over a flat
   desktop), exported to MP4 and a PNG directory at full size and at 0.5, against the targets.
3. The busy 1920 x 1600 session against what the encoders alone cost on the same pictures,
   in the same run: MP4 at full size and 0.5 against x264 encoding the same frames already
   converted to YUV, with the same settings; a PNG directory against Pillow writing the same
   pictures with the same threads; APNG and WebP against Pillow's save_all of the same
   pictures; GIF as a multiple of real time, with its quality (PSNR against the pictures).
4. Keyframe capture of a 1920 x 1600 frame: the module's tileRecords (Python 3), the pure
   Python packing that 2.7 uses, and the tile-by-tile reference.
5. Peak memory (RSS) of GIF, APNG and WebP exports of 10, 20 and 40 s of the busy session, each
   in a process of its own, with these encoders and with main's (whose animations keep every
   frame; those runs get an address-space limit so that they fail rather than swamp the
   machine).
6. An hour at 10 files a second (small frames, one chunk cycle repeated): seeking to the middle
   through the keyframe index, beside replaying the K seconds between two keyframes, and beside
   replaying from the first file.

Run: bash scripts/build.sh release && pip install ".[video]"
     PYTHONPATH=build/release/py3:python:bench python3 bench/bench_export.py [--quick] [--only N,...]
"""

import argparse
import os
import subprocess
import random
import shutil
import struct
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import fbext
from fbrec import keyframes, layout, tilepack
from fbrec.cli import encoders, yuv
from fbrec.cli.export import export
from fbrec.recording import Reader, Writer, fresh_decoder, replay
from fbrec.timeline import Timeline
from fbrec.synthetic import SyntheticSession
from fbrec.stream import Encoder, flat, pad_to_block, raw, rgb565

from common import best_times_interleaved

ROOT_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FORMATS = ("out.mp4", "out.mkv", "out.webm", "out.gif", "out.png", "out.webp", "frames/")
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


def session_pictures(directory, scale, stop=None):
    """(seconds, RGB array copy) of each picture an export of the recording encodes."""
    import numpy as np
    timeline = Timeline(directory, scale=scale)
    reader = timeline.reader
    k = 0
    while True:
        t = k / float(RATE)
        if t > timeline.duration + 1e-9 or (stop is not None and t > stop + 1e-9):
            return
        picture = timeline.picture(t)
        k += 1
        if picture is not None:
            x0, y0, x1, y1 = picture.box
            rgba = np.frombuffer(picture.rgba, np.uint8).reshape(picture.grid_size[1], picture.grid_size[0], 4)
            yield t, np.ascontiguousarray(rgba[y0:y1, x0:x1])


def timed_export(directory, out, scale=1.0, stop=None):
    stats = export(directory, out, scale=scale, stop=stop, force=True, report=lambda m: None)
    return stats["elapsed"], stats["frames"], stats["seconds"]


def converted_frames(directory, scale):
    """The session's pictures as the export's yuv420p frames, converted whole, with their times."""
    import av
    frames = []
    for t, rgba in session_pictures(directory, scale):
        h, w = rgba.shape[:2]
        frame = av.VideoFrame(w + w % 2, h + h % 2, "yuv420p")
        yuv.convert_rect_native(fbext.rgbaToYUV420, rgba, frame, (0, 0, w, h))
        frame.pts = int(round(t / encoders.VideoFile.TIME_BASE))
        frames.append(frame)
    return frames


def x264_alone(frames, work):
    """Seconds x264 takes to encode and mux the converted frames, with the export's own stream
    settings (faststart included), fed one after another on one thread."""
    first = frames[0]
    video = encoders.VideoFile(os.path.join(work, "alone.mp4"), "mp4", "libx264",
                               (first.width, first.height), None)
    video.encoding.shutdown()
    started = time.perf_counter()
    for frame in frames:
        video._mux(video.stream.encode(frame))
    video._mux(video.stream.encode(None))
    video.container.mux(video.held)
    video.container.close()
    return time.perf_counter() - started


def pillow_png_directory(directory, work, batch=20):
    """Seconds Pillow's PNG writer takes for the session's pictures, with the export's number
    of threads; the pictures are made beforehand, `batch` at a time (untimed)."""
    from PIL import Image
    folder = os.path.join(work, "pillow-frames")
    os.makedirs(folder, exist_ok=True)
    workers = max(2, min(8, os.cpu_count() or 2))
    seconds, images, count = 0.0, [], 0

    def flush():
        nonlocal seconds
        started = time.perf_counter()
        with ThreadPoolExecutor(max_workers=workers) as pool:
            list(pool.map(lambda item: item[1].save(os.path.join(folder, "%06d.png" % item[0]),
                                                    format="PNG", compress_level=1), images))
        seconds += time.perf_counter() - started
        del images[:]
    for _, rgba in session_pictures(directory, 1.0):
        images.append((count, Image.fromarray(rgba[..., :3])))
        count += 1
        if len(images) == batch:
            flush()
    flush()
    return seconds


def pillow_save_all(directory, work, fmt, stop):
    from PIL import Image
    images = [Image.fromarray(rgba[..., :3]) for _, rgba in session_pictures(directory, 1.0, stop)]
    options = {"save_all": True, "append_images": images[1:], "loop": 0, "duration": 1000 // RATE}
    options.update({"WEBP": {"lossless": True, "method": 0}, "PNG": {"compress_level": 1}}[fmt])
    started = time.perf_counter()
    images[0].save(os.path.join(work, "pillow." + fmt.lower()), format=fmt, **options)
    return time.perf_counter() - started


def gif_quality(path, directory):
    """The lowest PSNR of a GIF's frames against the session's pictures (inf: exact), and how
    many frames are exact."""
    import numpy as np
    from PIL import Image, ImageSequence
    worst, exact = float("inf"), 0
    with Image.open(path) as image:
        frames = ImageSequence.Iterator(image)
        for (_, rgba), frame in zip(session_pictures(directory, 1.0), frames):
            got = np.asarray(frame.convert("RGB"), np.float64)
            mse = np.mean((got - rgba[..., :3]) ** 2)
            worst = min(worst, float("inf") if mse == 0 else 10 * np.log10(255.0 ** 2 / mse))
            exact += mse == 0
    return worst, exact


def compare_rows(directory, work, quick):
    print("\nthe busy 1920x1600 session (%d pictures, each changing ~8%% of the tiles) against the "
          "encoders alone on the same pictures" % Reader(directory).count)
    print("%-34s %9s %9s %7s %s" % ("", "export", "alone", "ratio", "target"))
    results = []

    def row(name, ours, theirs, target, rounds=3):
        # In alternation, best of each: a burst of load on the shared machine hits both alike.
        ours_best = theirs_best = float("inf")
        for _ in range(rounds):
            ours_best, theirs_best = min(ours_best, ours()), min(theirs_best, theirs())
        ratio = ours_best / theirs_best
        results.append(ratio <= target)
        print("%-34s %8.2fs %8.2fs %7.2f <= %g: %s" % (name, ours_best, theirs_best, ratio, target,
                                                     "met" if ratio <= target else "MISSED"))
    timed_export(directory, os.path.join(work, "busy.mp4"))  # builds the keyframe index first
    for scale in (1.0, 0.5):
        frames = converted_frames(directory, scale)
        row("MP4 %g vs x264 alone" % scale,
            lambda: timed_export(directory, os.path.join(work, "busy.mp4"), scale)[0],
            lambda: x264_alone(frames, work), 1.2, rounds=7)
        del frames
    row("PNG directory vs Pillow, same threads",
        lambda: timed_export(directory, os.path.join(work, "busy-frames", ""))[0],
        lambda: pillow_png_directory(directory, work), 1.1)
    stop = 1.9 if quick else 3.9  # save_all holds every picture: a shorter stretch
    for fmt, name in (("PNG", "busy.png"), ("WEBP", "busy.webp")):
        row("%s (%g s) vs Pillow save_all" % ("APNG" if fmt == "PNG" else fmt, stop + 0.1),
            lambda: timed_export(directory, os.path.join(work, name), stop=stop)[0],
            lambda: pillow_save_all(directory, work, fmt, stop), 1.0, rounds=1)
    elapsed, frames, seconds = timed_export(directory, os.path.join(work, "busy.gif"))
    quality, exact = gif_quality(os.path.join(work, "busy.gif"), directory)
    print("%-34s %8.2fs %8.1fx real time (target >= 2x): %s\n%34s lowest PSNR of a frame against its "
          "picture %s dB, %d of %d frames exact" % (
              "GIF, full size", elapsed, seconds / elapsed, "met" if seconds / elapsed >= 2 else "MISSED", "",
              "inf" if quality == float("inf") else "%.1f" % quality, exact, frames))


def capture_rows(directory):
    """Keyframe capture of the busy session's last frame and of a frame of half random tiles."""
    import numpy as np
    from fbrec.stream import flat, raw
    print("\nkeyframe capture of a 1920x1600 frame (best of 5)")
    reader = Reader(directory)
    for player, _, _ in replay(reader):
        pass
    frames = [("busy session's last frame", player.tiles_w, player.tiles_h)]
    for name, tiles_w, tiles_h in frames + [("half the tiles random", None, None)]:
        if tiles_w is None:
            rng = np.random.default_rng(3)
            tiles_w, tiles_h = 120, 100
            fbext.createBuffer(1920, 1600)
            records = [flat(tx, ty, int(rng.integers(0, 65536))) if (tx + ty) % 2 else
                       raw(tx, ty, rng.integers(0, 256, 512, dtype=np.uint8).tobytes())
                       for ty in range(tiles_h) for tx in range(tiles_w)]
            fbext.playvideo(layout.pack_chunk_header(0, 0, 1920, 1600) + pad_to_block(b"".join(records)))

        def columns(tw=tiles_w, th=tiles_h):
            return tilepack.frame_records(lambda tx: fbext.toRGBString(tx, 0, 1, th)[0], tw, th)

        def strips(tw=tiles_w, th=tiles_h):
            return tilepack.frame_records_by_strips(lambda ty: fbext.toRGBString(0, ty, tw, 1)[0], tw, th)
        assert fbext.tileRecords() == columns() == strips()
        ours, python, reference = best_times_interleaved([fbext.tileRecords, columns, strips], rounds=5)
        print("  %-28s module %5.1f ms, Python 2.7's way %5.1f ms, tile by tile %6.1f ms; target <= 25 ms: %s" % (
            name, 1000 * ours, 1000 * python, 1000 * reference, "met" if ours <= 0.025 else "MISSED"))


MEMORY_CHILD = """
import resource, sys
sys.stderr = open("/dev/null", "w")
limit = int(sys.argv[4])
if limit:
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
from fbrec.cli.export import export
try:
    export(sys.argv[1], sys.argv[2], stop=float(sys.argv[3]), force=True, report=lambda m: None)
    print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
except MemoryError:
    print(-1)
"""


def memory_rows(directory, work, lengths):
    """Peak RSS of exports in fresh processes, with these encoders and with main's."""
    main_tree = os.path.join(work, "main-python")
    os.makedirs(main_tree)
    archive = subprocess.run(["git", "-C", ROOT_DIR, "archive", "main", "python"], check=True,
                             capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", main_tree], input=archive, check=True)
    module_dir = os.path.dirname(fbext.__file__)
    limit = 4 << 30
    print("\npeak RSS of exports of the busy session (MB; main's runs limited to %d GB of address space)"
          % (limit >> 30))
    print("%-6s %s" % ("", " ".join("%-17s" % ("%g s: now / main" % s) for s in lengths)))
    for suffix in (".gif", ".png", ".webp"):
        cells = []
        for seconds in lengths:
            peaks = []
            for tree, cap in ((os.path.join(ROOT_DIR, "python"), 0), (os.path.join(main_tree, "python"), limit)):
                env = dict(os.environ, PYTHONPATH=os.pathsep.join([module_dir, tree]))
                out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, directory,
                                      os.path.join(work, "memory" + suffix), str(seconds - 0.05), str(cap)],
                                     env=env, capture_output=True, text=True).stdout.split()
                kb = int(out[-1]) if out else -1
                peaks.append("> %d GB" % (limit >> 30) if kb < 0 else "%d" % (kb // 1024))
            cells.append("%7s / %-7s" % tuple(peaks))
        print("%-6s %s" % (suffix, " ".join(cells)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="shorter recordings (for a smoke run)")
    parser.add_argument("--only", default="1,2,3,4,5,6", help="the sections to run, by number")
    args = parser.parse_args()
    only = set(int(n) for n in args.only.split(","))
    import av, numpy, PIL.Image  # noqa: F401,E401  imported once, before any timing
    quiet = lambda message: None  # noqa: E731
    work = tempfile.mkdtemp(prefix="bench-export-")
    devnull = open(os.devnull, "w")
    real_stderr, sys.stderr = sys.stderr, devnull  # the exports' own progress lines
    try:
        if 1 in only:
            bundled = os.path.join(work, "bundled")
            bundled_session(bundled, steps=20 if args.quick else 100)
            print_rows("bundled session, 640x480 at %d files/s" % RATE, bundled, FORMATS, work, quiet)
        large = os.path.join(work, "large")
        large_session(large, frames=20 if args.quick else 100)
        if 2 in only:
            large_rows(large, work, quiet)
        busy = os.path.join(work, "busy")
        large_session(busy, frames=30 if args.quick else 100)
        if 3 in only:
            compare_rows(busy, work, args.quick)
        if 4 in only:
            capture_rows(busy)
        if 5 in only:
            longest = os.path.join(work, "longest")
            lengths = (2, 4) if args.quick else (10, 20, 40)
            large_session(longest, frames=lengths[-1] * RATE)
            memory_rows(longest, work, lengths)
        if 6 in only:
            hour = os.path.join(work, "hour")
            hour_recording(hour, hours=0.1 if args.quick else 1.0)
            ratio = seek_rows(hour, quiet)
            print("  seek target: %s" % ("met" if ratio <= 1.0 else "MISSED"))
    finally:
        sys.stderr = real_stderr
        devnull.close()
        shutil.rmtree(work)


def large_rows(large, work, quiet):
    rows = print_rows("1920x1600 screen-like session at %d files/s" % RATE, large, ("out.mp4", "frames/"),
                      work, quiet)
    targets = [("MP4, full size", rows["out.mp4", 1.0]["x_real_time"], 5.0),
               ("PNG directory, full size", rows["frames/", 1.0]["x_real_time"], 1.0),
               ("MP4, 0.5", rows["out.mp4", 0.5]["x_real_time"], 15.0),
               ("PNG directory, 0.5", rows["frames/", 0.5]["x_real_time"], 3.0)]
    print("\ntargets on 1920x1600:")
    for name, value, target in targets:
        print("  %-26s %6.1fx real time (target >= %gx): %s" % (name, value, target,
                                                                "met" if value >= target else "MISSED"))
    for key, row in sorted(rows.items()):
        share = row["outside_encoder"]
        print("  outside the encoder, %-8s %4g: %4.0f%% of the wall time the encoder was idle, "
              "calling thread %3.0f%% outside it (target <= 10%%): %s" % (
                  key[0], key[1], 100 * share, 100 * row["calling"], "met" if share <= 0.10 else "MISSED"))


if __name__ == "__main__":
    main()
