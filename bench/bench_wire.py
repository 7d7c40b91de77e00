"""fbrec serve's compressed stream on a scrolling 1920x1080 Xvfb, beside an H.264 screen grabber.

Prints, side by side from one run, for each screen (an xterm over the whole screen scrolling a
build log, /etc/services, or random text) at 10 and 30 frames a second: four grabbers of the
same screen over the same window of time, at once,
- `fbrec serve screen:N --no-pointer` with one watcher that asks for the compressed stream,
- `fbrec serve screen:N --no-pointer` with one watcher that does not (today's plain stream),
- `ffmpeg -f x11grab -draw_mouse 0 ... -c:v libx264 -preset ultrafast` writing its H.264 to a
  pipe (the pointer left out by both, as the same work),
- and `fbrec serve screen:N` with the pointer drawn (its default), compressed,
their bytes a second (what the watchers took off the wire, what ffmpeg wrote) and CPU (of each
process's threads, /proc/PID/task/*/schedstat), and the ratios: compressed bytes to x264's
(target <= 1) and compressed serve's CPU to ffmpeg's (target <= 0.5). The watchers' own CPU
(unpacking, reading) is printed beside. Best of ROUNDS for CPU, mean for bytes.

--beside PYTHONPATH adds the two compressed serves of another build (its fbrec found on that
path: an earlier commit's python/ and module) to the same run, grabbing the same screen at the
same time, and prints this build's CPU to that one's.

Then the codec's choice: the updates of a few seconds of each screen, compressed at zlib
levels 1, 3, 4, 6 and 9 in this process: bytes against the plain stream, CPU a second of screen.
Needs: scripts/install-deps.sh bench (Debian's ffmpeg, Xvfb, xterm, mss).
Run: PYTHONPATH=build/release/py3:python:bench python3 bench/bench_wire.py [--beside PATH]
"""

import argparse
import subprocess
import sys
import threading
import time
import zlib

from bench_serve import Display, cpu_seconds, environment, serve, stop

SIZE = (1920, 1080)
WINDOW_SECONDS = 5.0
ROUNDS = 2
RATES = (10, 30)
SCREENS = [
    ("a build log", "awk 'BEGIN { for (i = 0; ; i++) printf \"%08d 13:%02d:%02d.%03d build[%d]: "
                    "g++ -O2 -Wall -c src/module_%d.cpp -o obj/module_%d.o ... ok\\n\", i, "
                    "i / 3600 % 60, i / 60 % 60, i % 1000, i % 977, i % 97, i % 97 }'"),
    ("/etc/services", "while :; do cat /etc/services; done"),
    ("random text (every tile changes)", "base64 -w 318 /dev/urandom"),
]

# A watcher in its own process: connects (asking for the compressed stream or not), reads
# until told to stop; at each line on stdin prints the bytes it took off the wire so far.
WATCHER = r"""
import sys, threading
from fbrec.live import Receiver
receiver = Receiver.connect(sys.argv[1], compressed=sys.argv[2] == "compressed")
print("joined", receiver.compressed, flush=True)
def report():
    for _ in sys.stdin:
        print(receiver.wire_total, flush=True)
threading.Thread(target=report, daemon=True).start()
for _ in receiver:
    pass
"""


class Watcher(object):
    def __init__(self, url, compressed):
        self.process = subprocess.Popen(
            [sys.executable, "-c", WATCHER, url, "compressed" if compressed else "plain"],
            env=environment(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().split()
        assert line == ["joined", str(compressed)], line

    def taken(self):
        self.process.stdin.write("\n")
        self.process.stdin.flush()
        return int(self.process.stdout.readline())


class Grabber(object):
    """ffmpeg's x11grab -> libx264 ultrafast, its H.264 counted as it comes out."""

    def __init__(self, display, fps):
        self.process = subprocess.Popen(
            ["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0",
             "-framerate", str(fps), "-video_size", "%dx%d" % SIZE, "-i", display,
             "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-f", "h264", "-"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.bytes = 0
        self._reader = threading.Thread(target=self._count, daemon=True)
        self._reader.start()

    def _count(self):
        while True:
            data = self.process.stdout.read1(1 << 20)
            if not data:
                return
            self.bytes += len(data)

    def taken(self):
        return self.bytes


# The serves beside ffmpeg: (name, its watcher asks for the compressed stream, options). ffmpeg
# is told -draw_mouse 0, so the serves it is compared with leave the pointer out too; the one
# that draws it (serve's default) is shown beside them.
SERVES = [("compressed", True, ["--no-pointer"]), ("plain", False, ["--no-pointer"]),
          ("compressed, pointer drawn", True, [])]
# With --beside: the compressed ones again, of the other build.
BESIDE = [("compressed, beside", True, ["--no-pointer"]),
          ("compressed, pointer drawn, beside", True, [])]


def serves(beside):
    return SERVES + (BESIDE if beside else [])


def side_by_side(display, fps, beside=None):
    """{name: (bytes a second, CPU of the producer, CPU of its watcher)} over one window."""
    producers = {}
    try:
        for name, compressed, options in serves(beside):
            server, url = serve("screen" + display, "--fps", str(fps), *options,
                                pythonpath=beside if name.endswith("beside") else None)
            producers[name] = (server, Watcher(url, compressed))
        grabber = Grabber(display, fps)
        producers["x264"] = (grabber.process, grabber)
        time.sleep(1.5)  # past the joins, the whole first pictures and x264's start
        before = _readings(producers)
        started = time.time()
        time.sleep(WINDOW_SECONDS)
        elapsed = time.time() - started
        after = _readings(producers)
    finally:
        for process, watcher in producers.values():
            if watcher.process is process:  # ffmpeg
                process.terminate()
                process.wait(30)
            else:
                stop(process)
                watcher.process.stdin.close()
                watcher.process.wait(30)
    return dict((name, tuple((a - b) / elapsed for a, b in zip(after[name], before[name])))
                for name in producers)


def _readings(producers):
    """{name: (bytes taken, CPU of the producer, CPU of its watcher)} now."""
    return dict((name, (watcher.taken(), cpu_seconds(process.pid),
                        0.0 if watcher.process is process else cpu_seconds(watcher.process.pid)))
                for name, (process, watcher) in producers.items())


def screen_rounds(beside=None):
    print("1920x1080 Xvfb, an xterm over the whole screen; %d grabbers of the same screen at "
          "once over %g s (bytes: mean of %d rounds; CPU in cores: best of them)%s"
          % (len(serves(beside)) + 1, WINDOW_SECONDS, ROUNDS,
             "; beside: %s" % beside if beside else ""))
    for label, command in SCREENS:
        display = Display(SIZE, [["xterm", "-geometry", "319x82+0+0", "-e", "sh", "-c", command]])
        try:
            for fps in RATES:
                rounds = [side_by_side(display.name, fps, beside) for _ in range(ROUNDS)]
                figures = {}
                for name in rounds[0]:
                    figures[name] = (sum(r[name][0] for r in rounds) / ROUNDS,
                                     min(r[name][1] for r in rounds),
                                     min(r[name][2] for r in rounds))
                report(label, fps, figures, beside)
        finally:
            display.close()


def report(label, fps, figures, beside=None):
    x264 = figures["x264"]
    print("  %s, %d fps:" % (label, fps))
    for name, _, _ in serves(beside):
        taken, cpu, watcher = figures[name]
        print("    serve, %-26s %6.2f MB/s  CPU %.3f  (its watcher %.3f)"
              % (name + ":", taken / 1e6, cpu, watcher))
    print("    %-33s %6.2f MB/s  CPU %.3f" % ("ffmpeg x264 ultrafast:", x264[0] / 1e6, x264[1]))
    packed, plain, drawn = (figures[name] for name, _, _ in SERVES)
    print("    compressed / x264: bytes %.2f (target <= 1), CPU %.2f (target <= 0.5; pointer "
          "drawn %.2f); compressed / plain bytes %.3f"
          % (packed[0] / x264[0], packed[1] / x264[1], drawn[1] / x264[1], packed[0] / plain[0]))
    if beside:
        before, drawn_before = (figures[name] for name, _, _ in BESIDE)
        print("    beside: CPU %.2f of ffmpeg's (pointer drawn %.2f); this build / beside: CPU %.2f "
              "(pointer drawn %.2f), bytes %.2f"
              % (before[1] / x264[1], drawn_before[1] / x264[1], packed[1] / before[1],
                 drawn[1] / drawn_before[1], packed[0] / before[0]))


def captured_updates(display, seconds=3.0, fps=10.0):
    from fbrec.cli import sources
    source = sources.open_source("screen" + display)
    encoder = source.encoder()
    frames = source.frames()
    updates, due, end = [], time.time(), time.time() + seconds
    for frame in frames:
        updates.append(encoder.update(frame))
        due += 1.0 / fps
        time.sleep(max(0.0, due - time.time()))
        if time.time() >= end:
            break
    frames.close()
    return [u for u in updates[1:] if u], seconds  # past the whole first picture


def _compressors():
    """(name, compress) of zlib's levels, and of ISA-L's (serve's compressor, fbrec.cli.deflater)
    where the isal package is installed."""
    found = [("zlib %d" % level, lambda data, level=level: zlib.compress(data, level))
             for level in (1, 3, 4, 6, 9)]
    try:
        from isal import isal_zlib
    except ImportError:
        return found
    return found + [("isal %d" % level, lambda data, level=level: isal_zlib.compress(data, level))
                    for level in (0, 1, 2)]


def codec_levels():
    print("compressors on each screen's updates (10 fps, a few seconds; CPU in cores at that rate):")
    for label, command in SCREENS:
        display = Display(SIZE, [["xterm", "-geometry", "319x82+0+0", "-e", "sh", "-c", command]])
        try:
            updates, seconds = captured_updates(display.name)
        finally:
            display.close()
        plain = sum(len(u) for u in updates)
        line = []
        for name, compress in _compressors():
            started = time.process_time()
            packed = sum(len(compress(u)) for u in updates)
            cpu = (time.process_time() - started) / seconds
            line.append("%s: 1/%.1f, CPU %.3f" % (name, plain / packed, cpu))
        print("  %s (%.1f MB/s plain): %s" % (label, plain / seconds / 1e6, ";  ".join(line)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--beside", metavar="PYTHONPATH",
                        help="also run another build's compressed serves, its fbrec on this path")
    parser.add_argument("--no-levels", dest="levels", action="store_false",
                        help="leave out the zlib levels")
    args = parser.parse_args()
    screen_rounds(args.beside)
    if args.levels:
        codec_levels()


if __name__ == "__main__":
    main()
