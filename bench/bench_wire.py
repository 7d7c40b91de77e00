"""fbrec serve's compressed stream on a scrolling 1920x1080 Xvfb, beside an H.264 screen grabber.

Prints, side by side from one run, for each screen (an xterm over the whole screen scrolling a
build log, /etc/services, or random text) at 10 and 30 frames a second: three grabbers of the
same screen over the same window of time, at once,
- `fbrec serve screen:N` with one watcher that asks for the compressed stream,
- `fbrec serve screen:N` with one watcher that does not (today's plain stream),
- `ffmpeg -f x11grab ... -c:v libx264 -preset ultrafast` writing its H.264 to a pipe,
their bytes a second (what the watchers took off the wire, what ffmpeg wrote) and CPU (of each
process's threads, /proc/PID/task/*/schedstat), and the ratios: compressed bytes to x264's
(target <= 1) and compressed serve's CPU to ffmpeg's (target <= 0.5). The watchers' own CPU
(unpacking, reading) is printed beside. Best of ROUNDS for CPU, mean for bytes.

Then the codec's choice: the updates of a few seconds of each screen, compressed at zlib
levels 1, 3, 4, 6 and 9 in this process: bytes against the plain stream, CPU a second of screen.
Needs: scripts/install-deps.sh bench (Debian's ffmpeg, Xvfb, xterm, mss).
Run: PYTHONPATH=build/release/py3:python:bench python3 bench/bench_wire.py
"""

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


def side_by_side(display, fps):
    """{name: (bytes a second, CPU of the producer, CPU of the watcher)} over one window."""
    packed_server, packed_url = serve("screen" + display, "--fps", str(fps))
    plain_server, plain_url = serve("screen" + display, "--fps", str(fps))
    packed, plain = Watcher(packed_url, True), Watcher(plain_url, False)
    grabber = Grabber(display, fps)
    producers = {"compressed": (packed_server, packed), "plain": (plain_server, plain),
                 "x264": (grabber.process, grabber)}
    try:
        time.sleep(1.5)  # past the joins, the whole first pictures and x264's start
        before = dict((name, (cpu_seconds(p.pid), w.taken(),
                              cpu_seconds(w.process.pid) if w is not grabber else 0.0))
                      for name, (p, w) in producers.items())
        started = time.time()
        time.sleep(WINDOW_SECONDS)
        elapsed = time.time() - started
        after = dict((name, (cpu_seconds(p.pid), w.taken(),
                             cpu_seconds(w.process.pid) if w is not grabber else 0.0))
                     for name, (p, w) in producers.items())
    finally:
        grabber.process.terminate()
        grabber.process.wait(30)
        stop(packed_server, plain_server)
        for watcher in (packed, plain):
            watcher.process.stdin.close()
            watcher.process.wait(30)
    return dict((name, ((after[name][1] - before[name][1]) / elapsed,
                        (after[name][0] - before[name][0]) / elapsed,
                        (after[name][2] - before[name][2]) / elapsed)) for name in producers)


def screen_rounds():
    print("1920x1080 Xvfb, an xterm over the whole screen; three grabbers of the same screen at "
          "once over %g s (bytes: mean of %d rounds; CPU in cores: best of them)"
          % (WINDOW_SECONDS, ROUNDS))
    for label, command in SCREENS:
        display = Display(SIZE, [["xterm", "-geometry", "319x82+0+0", "-e", "sh", "-c", command]])
        try:
            for fps in RATES:
                rounds = [side_by_side(display.name, fps) for _ in range(ROUNDS)]
                figures = {}
                for name in rounds[0]:
                    figures[name] = (sum(r[name][0] for r in rounds) / ROUNDS,
                                     min(r[name][1] for r in rounds),
                                     min(r[name][2] for r in rounds))
                report(label, fps, figures)
        finally:
            display.close()


def report(label, fps, figures):
    packed, plain, x264 = figures["compressed"], figures["plain"], figures["x264"]
    print("  %s, %d fps:" % (label, fps))
    print("    serve, compressed:  %7.2f MB/s  CPU %.3f   (its watcher %.3f)"
          % (packed[0] / 1e6, packed[1], packed[2]))
    print("    serve, plain:       %7.2f MB/s  CPU %.3f   (its watcher %.3f)"
          % (plain[0] / 1e6, plain[1], plain[2]))
    print("    ffmpeg x264 ultrafast: %4.2f MB/s  CPU %.3f" % (x264[0] / 1e6, x264[1]))
    print("    compressed / x264: bytes %.2f (target <= 1), CPU %.2f (target <= 0.5); "
          "compressed / plain bytes %.3f"
          % (packed[0] / x264[0], packed[1] / x264[1], packed[0] / plain[0]))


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


def codec_levels():
    print("zlib levels on each screen's updates (10 fps, a few seconds; CPU in cores at that rate):")
    for label, command in SCREENS:
        display = Display(SIZE, [["xterm", "-geometry", "319x82+0+0", "-e", "sh", "-c", command]])
        try:
            updates, seconds = captured_updates(display.name)
        finally:
            display.close()
        plain = sum(len(u) for u in updates)
        line = []
        for level in (1, 3, 4, 6, 9):
            started = time.process_time()
            packed = sum(len(zlib.compress(u, level)) for u in updates)
            cpu = (time.process_time() - started) / seconds
            line.append("level %d: 1/%.1f, CPU %.3f" % (level, plain / packed, cpu))
        print("  %s (%.1f MB/s plain): %s" % (label, plain / seconds / 1e6, ";  ".join(line)))


def main():
    screen_rounds()
    codec_levels()


if __name__ == "__main__":
    main()
