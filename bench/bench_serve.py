"""fbrec serve: the cost of a tick by watchers, and of an X screen beside an H.264 screen grabber.

Prints, side by side from one run (CPU of other processes from /proc/PID/task/*/schedstat:
the time their threads ran, over a window after every watcher has joined):
- the CPU of one tick of the Server with 1, 10 and 50 watchers (in this process; the watchers
  in another; 640x480 frames in which a tenth of the tiles change each time, 50 a second), the
  encoding alone, and what each watcher beyond the first adds, beside a plain send() of the
  same bytes to a loopback socket; target: a watcher adds about the sending of its bytes (the
  frame is encoded once for all);
- `fbrec serve screen:N` of a 1920x1080 Xvfb at 10 fps, idle (target: at most 5 % of a core,
  beside mss grabbing the same screen at that rate and doing nothing else) and with an xterm
  scrolling over the whole screen, beside ffmpeg's x11grab -> libx264 (superfast) of the same
  screen at the same rate (target: serve at most ffmpeg's CPU), alternated, best of rounds;
  each beside serve with --no-pointer (what drawing the pointer in costs);
- the tick rate serve reaches on the scrolling screen unpaced (target: at least 30 a second),
  and the encoder alone on 1080p frames whose every tile changes.
Needs: scripts/install-deps.sh bench (Debian's ffmpeg, Xvfb, xterm, mss).
Run: PYTHONPATH=build/release/py3:python:bench python3 bench/bench_serve.py
"""

import os
import re
import subprocess
import sys
import time

import numpy as np

WINDOW_SECONDS = 5.0
ROUNDS = 3

# A process of watchers: connects N sockets, reads everything, prints bytes once all closed.
# Screens for the side-by-side runs: an xterm over the whole screen, scrolling text.
SCROLLING = [
    ("xterm scrolling /etc/services", "while :; do cat /etc/services; done"),
    ("xterm scrolling full-width random text (every tile changes)",
     "base64 -w 318 /dev/urandom"),
]

WATCHERS = r"""
import select, socket, sys
host, port = sys.argv[1].rsplit(":", 1)
socks = [socket.create_connection((host[len("tcp://"):], int(port))) for _ in range(int(sys.argv[2]))]
# Asking nothing, each is greeted once serve has waited for an ask: joined means greeted.
total = sum(len(s.recv(12, socket.MSG_WAITALL)) for s in socks)
print("joined", flush=True)
buf = bytearray(1 << 20)
while socks:
    for s in select.select(socks, [], [])[0]:
        n = s.recv_into(buf)
        total += n
        if not n:
            socks.remove(s)
            s.close()
print(total, flush=True)
"""


def cpu_seconds(pid):
    """CPU time of all the process's threads, in nanoseconds' resolution (schedstat), not the
    10 ms clock ticks of /proc/PID/stat."""
    total = 0
    task = "/proc/%d/task" % pid
    for tid in os.listdir(task):
        try:
            with open(os.path.join(task, tid, "schedstat")) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended
    return total / 1e9


def environment(**extra):
    env = dict(os.environ, **extra)
    env["PYTHONPATH"] = os.pathsep.join([p for p in sys.path if p and os.path.isdir(p)])
    return env


class Display(object):
    """Xvfb of width x height, with the given programs on it."""

    def __init__(self, size, programs):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
                                      "-screen", "0", "%dx%dx24" % size], pass_fds=[write_end],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            self.name = ":" + f.readline().strip()
        self.programs = [subprocess.Popen(p, env=dict(os.environ, DISPLAY=self.name),
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                         for p in programs]
        time.sleep(2.0)

    def close(self):
        for p in self.programs + [self.xvfb]:
            p.terminate()
            p.wait(10)


def measure(process, seconds=WINDOW_SECONDS):
    """CPU seconds per second of process over `seconds`."""
    first, started = cpu_seconds(process.pid), time.time()
    time.sleep(seconds)
    return (cpu_seconds(process.pid) - first) / (time.time() - started)


def serve(source, *args, **kwargs):
    """`fbrec serve SOURCE ARGS` started, and its URL; pythonpath: where its fbrec is found, in
    place of this process's path (another build beside this one)."""
    env = environment()
    if kwargs.get("pythonpath"):
        env["PYTHONPATH"] = kwargs["pythonpath"]
    server = subprocess.Popen([sys.executable, "-m", "fbrec", "serve", source] + list(args),
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
    url = server.stdout.readline().split()[2]
    return server, url


def watch(url, count):
    watchers = subprocess.Popen([sys.executable, "-c", WATCHERS, url, str(count)],
                                stdout=subprocess.PIPE, text=True)
    assert watchers.stdout.readline().strip() == "joined"
    return watchers


def stop(*processes):
    for p in processes:
        if p.poll() is None:
            p.terminate()
        p.communicate(timeout=30)


def busy_frames(count=300, width=640, height=480):
    """RGB565 frames in which a tenth of the tiles change each time."""
    rng = np.random.default_rng(1)
    picture = rng.integers(0, 1 << 16, (height, width), dtype=np.uint16)
    tiles = (height // 16) * (width // 16)
    frames = []
    for _ in range(count):
        picture = picture.copy()
        for t in rng.choice(tiles, tiles // 10, replace=False):
            y, x = (t // (width // 16)) * 16, (t % (width // 16)) * 16
            picture[y:y + 16, x:x + 16] = rng.integers(0, 1 << 16, (16, 16), dtype=np.uint16)
        frames.append(picture)
    return frames


def serve_in_process(frames, count, fps):
    """(CPU seconds of the serving thread per tick, bytes sent per watcher per tick): the
    library Server in this process, the watchers in another, so only the serving runs here."""
    from fbrec.cli.tilecoder import ArrayEncoder
    from fbrec.fanout import Server
    server = Server(frames, ArrayEncoder(640, 480), fps=fps, max_watchers=count)
    watchers = subprocess.Popen([sys.executable, "-c", WATCHERS, server.url, str(count)],
                                stdout=subprocess.PIPE, text=True)
    started = time.thread_time()
    server.serve(count)
    cost = (time.thread_time() - started) / server.ticks
    server.close()
    received = int(watchers.communicate(timeout=30)[0].split()[-1])
    return cost, received / count / server.ticks


def encode_only(frames):
    from fbrec.cli.tilecoder import ArrayEncoder
    encoder = ArrayEncoder(640, 480)
    started = time.thread_time()
    for frame in frames:
        encoder.update(frame)
    return (time.thread_time() - started) / len(frames)


def tick_cost_by_watchers(fps=50.0):
    frames = busy_frames()
    print("serve, CPU per tick by watchers (640x480, a tenth of the tiles changing, %g fps, "
          "best of %d rounds):" % (fps, ROUNDS))
    best = {}
    for _ in range(ROUNDS):
        for count in (1, 10, 50):
            cost, update = serve_in_process(frames, count, fps)
            best[count] = min(best.get(count, cost), cost)
    encoding = encode_only(frames)
    for count in (1, 10, 50):
        print("  %2d watchers: %.2f ms per tick" % (count, best[count] * 1e3))
    per_watcher = (best[50] - best[1]) / 49
    send = plain_send_cost(int(update))
    print("  encoding alone: %.2f ms per tick; each watcher beyond the first adds %.3f ms;\n"
          "  plain send() of the same %d-byte update to a socket: %.3f ms; ratio %.2f"
          % (encoding * 1e3, per_watcher * 1e3, update, send * 1e3, per_watcher / send))


def plain_send_cost(update_bytes, count=50, rounds=40):
    """CPU of send() of update_bytes to each of `count` loopback sockets, per socket."""
    import socket
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(count)
    watchers = subprocess.Popen([sys.executable, "-c", WATCHERS,
                                 "tcp://127.0.0.1:%d" % listener.getsockname()[1], str(count)],
                                stdout=subprocess.PIPE, text=True)
    conns = [listener.accept()[0] for _ in range(count)]
    for c in conns:
        c.sendall(bytes(12))  # in place of the greeting the watchers wait for
    assert watchers.stdout.readline().strip() == "joined"
    data = os.urandom(update_bytes)
    started = time.process_time()
    for _ in range(rounds):
        for c in conns:
            c.sendall(data)
    cost = (time.process_time() - started) / rounds / count
    for c in conns:
        c.close()
    listener.close()
    watchers.communicate(timeout=30)
    return cost


def screen_costs():
    size = (1920, 1080)
    print("1920x1080 Xvfb, 10 fps, CPU in cores (best of %d rounds of %g s):" % (ROUNDS, WINDOW_SECONDS))
    still = Display(size, [["xterm", "-geometry", "80x24+100+100"]])
    try:
        idle = min(serve_one_watcher("screen" + still.name, "--fps", "10") for _ in range(ROUNDS))[0]
        bare = min(serve_one_watcher("screen" + still.name, "--fps", "10", "--no-pointer")
                   for _ in range(ROUNDS))[0]
        grab = min(grab_only(still.name, 10.0) for _ in range(ROUNDS))
    finally:
        still.close()
    print("  idle screen:      serve %.3f   mss grabbing alone %.3f   (target: serve <= 0.05)"
          % (idle, grab))
    print("    without the pointer (--no-pointer) %.3f   ratio %.2f" % (bare, idle / bare))
    for label, command in SCROLLING:
        scroll = Display(size, [["xterm", "-geometry", "319x82+0+0", "-e", "sh", "-c", command]])
        try:
            ours, bare, theirs = [], [], []
            for _ in range(ROUNDS):
                ours.append(serve_one_watcher("screen" + scroll.name, "--fps", "10"))
                bare.append(serve_one_watcher("screen" + scroll.name, "--fps", "10", "--no-pointer")[0])
                theirs.append(ffmpeg(scroll.name, size, 10))
            (cost, rate), bare, theirs = min(ours), min(bare), min(theirs)
            print("  %s:\n    serve %.3f (sending %.1f MB/s)   ffmpeg x11grab->libx264 superfast "
                  "%.3f   ratio %.2f (target <= 1)" % (label, cost, rate / 1e6, theirs, cost / theirs))
            print("    without the pointer (--no-pointer) %.3f   ratio %.2f" % (bare, cost / bare))
            print("    unpaced: %.1f ticks/s, %.1f pictures/s (target >= 30)"
                  % unpaced_rate("screen" + scroll.name))
        finally:
            scroll.close()


def serve_one_watcher(source, *args):
    """(CPU in cores, bytes sent a second) of serve with one watcher."""
    server, url = serve(source, *args)
    watchers = watch(url, 1)
    started = time.time()
    time.sleep(1.0)
    cost = measure(server)
    stop(server)
    received = int(watchers.communicate(timeout=30)[0].split()[-1])
    return cost, received / (time.time() - started)


def unpaced_rate(source, ticks=150):
    server, url = serve(source, "--fps", "0", "--frames", str(ticks))
    watchers = watch(url, 1)
    started = time.time()  # frames are taken from the watcher's greeting on
    _, stderr = server.communicate(timeout=120)
    elapsed = time.time() - started
    watchers.communicate(timeout=30)
    pictures = int(re.search(r"served (\d+) pictures", stderr).group(1))
    return ticks / elapsed, pictures / elapsed


def grab_only(display, fps):
    code = ("import mss, time\n"
            "g = mss.MSS(display=%r); m = g.monitors[1]; due = time.time()\n"
            "while True:\n"
            "    g.grab(m); due += %r; time.sleep(max(0, due - time.time()))\n" % (display, 1.0 / fps))
    grabber = subprocess.Popen([sys.executable, "-c", code])
    time.sleep(1.0)
    cost = measure(grabber)
    grabber.kill()
    grabber.wait()
    return cost


def ffmpeg(display, size, fps):
    grabber = subprocess.Popen(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0",
         "-framerate", str(fps), "-video_size", "%dx%d" % size, "-i", display, "-c:v", "libx264",
         "-preset", "superfast", "-pix_fmt", "yuv420p", "-f", "null", "-"],
        stdin=subprocess.DEVNULL)
    time.sleep(1.0)
    cost = measure(grabber)
    grabber.terminate()
    grabber.wait(30)
    return cost


def encoder_alone():
    from fbrec.cli.tilecoder import ArrayEncoder
    rng = np.random.default_rng(0)
    encoder = ArrayEncoder(1920, 1080)
    frames = [rng.integers(0, 1 << 32, (1080, 1920), dtype=np.uint32) for _ in range(3)]
    encoder.update(frames[2])
    times = []
    for n in range(30):
        started = time.perf_counter()
        encoder.update(frames[n % 2])
        times.append(time.perf_counter() - started)
    best = min(times)
    print("  ArrayEncoder, 1080p frame with every tile changed: %.1f ms (%.0f frames/s)"
          % (best * 1e3, 1 / best))


def main():
    tick_cost_by_watchers()
    screen_costs()
    encoder_alone()


if __name__ == "__main__":
    main()
