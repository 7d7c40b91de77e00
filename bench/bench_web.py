"""The web player's transport, measured side by side in one run.

1. Bytes a browser that keeps up is sent per second (a picture for every update, as PNG patches
   of the tiles painted since the last), beside the recording's own stream, for a busy
   1920 x 1600 session (a text window moving every frame) and an idle 640 x 480 one (a cursor
   blinking every 2 s, a line typed every 10 s); at zlib levels 1 and 6, with the server's time
   per picture.
2. An hour at 10 files a second: the server's time from a seek to the picture's message, then
   the time in Chromium from a click on the seek bar to the picture on the canvas, there and on
   the busy session (every seek there sends the whole 1920 x 1600 picture).
3. Chromium playing the busy session: pictures per second at 16x (as many as the page can take)
   and at 1x, and the bytes it received per second.
4. The busy session's stream sent live at 10 updates a second (twice that: 20), watched by three
   Chromium pages over one upstream connection: pictures per second each page shows.

Run: bash scripts/build.sh release && pip install ".[web,video]"
     PYTHONPATH=build/release/py3:python:bench python3 bench/bench_web.py [--quick]
"""

import argparse
import concurrent.futures
import os
import socket
import threading
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

from common import ROOT
from bench_export import FakeClock, hour_recording, large_session
from fbrec import keyframes, live
from fbrec.cli.web import patches
from fbrec.cli.web.catalogue import Catalogue
from fbrec.cli.web.decoding import Recordings, Watching
from fbrec.recording import Reader, Writer
from fbrec.stream import Encoder, rgb565
from fbrec.synthetic import SyntheticSession

sys.path.insert(0, os.path.join(ROOT, "tests", "sessions"))
from browser import open_browser, wait_for, wait_state  # noqa: E402


def idle_session(directory, minutes):
    """640 x 480: the desktop, then every 2 s a cursor tile blinks, every 10 s a line is typed."""
    source = SyntheticSession()
    frame = bytearray(next(iter(source.frames())))
    encoder = Encoder(source.width, source.height)
    clock = FakeClock()
    pitch = source.width * 2
    with Writer(directory, source.width, source.height, clock=clock) as writer:
        writer.append(encoder.update(bytes(frame)))
        for step in range(1, int(minutes * 30) + 1):
            clock.now += 2.0
            line = step // 5
            if step % 5 == 0:  # a line of text: 20 tiles of glyph-like pixels
                for y in range(16):
                    at = (64 + (line % 20) * 16 + y) * pitch + 64 * 2
                    frame[at:at + 640] = struct.pack("<320H", *[rgb565(30, 30, 60) if (x * 7 + y * 3) % 5 < 2
                                                                 else rgb565(250, 250, 245) for x in range(320)])
            cursor = rgb565(250, 250, 245) if step % 2 else rgb565(30, 30, 60)
            for y in range(16):
                at = (64 + (line % 20) * 16 + y) * pitch + 384 * 2
                frame[at:at + 32] = struct.pack("<16H", *[cursor] * 16)
            writer.append(encoder.update(bytes(frame)))


def every_update(directory):
    """(message bytes, seconds in the server) of a picture for every whole update, in order."""
    recordings = Recordings(lambda message: None)
    watching = Watching()
    recordings.picture(directory, watching, 0.0)  # opens the timeline, builds the index
    total, started = 0, time.perf_counter()
    reader = Reader(directory)
    for _ in range(reader.count - 1):
        total += len(recordings.picture(directory, watching, step=1))
    spent = time.perf_counter() - started
    recordings.close()
    return total, spent


def bytes_rows(sessions):
    print("\nbytes sent to a browser that keeps up, against the recording's own stream")
    print("%-22s %9s %12s | %12s %7s %9s | %12s %7s %9s" % (
        "session", "seconds", "stream B/s", "level 1 B/s", "ratio", "ms/pic", "level 6 B/s", "ratio",
        "ms/pic"))
    for title, directory in sessions:
        described = Catalogue(os.path.dirname(directory)).describe(os.path.basename(directory))
        seconds, stream = described["duration"], described["stream_bytes"]
        cells = []
        for level in (1, 6):
            patches.PNG_LEVEL = level
            sent, spent = every_update(directory)
            cells.append((sent / seconds, sent / stream, 1000 * spent / max(1, described["files"] - 1)))
        patches.PNG_LEVEL = 1
        print("%-22s %9.1f %12.0f | %12.0f %6.2fx %9.2f | %12.0f %6.2fx %9.2f" % (
            (title, seconds, stream / seconds) + cells[0] + cells[1]))


def server_seeks(directory, count=20):
    recordings = Recordings(lambda message: None)
    started = time.perf_counter()
    recordings.picture(directory, Watching(), 0.0)
    built = time.perf_counter() - started
    reader = Reader(directory)
    index = keyframes.open_index(directory, save=False)
    times = []
    for i in range(count):
        # The worst place: just before a keyframe, the longest replay after a restore.
        number = reader.first + (i * 7919 * index.interval) % reader.count + index.interval - 1
        number = min(number, reader.first + reader.count - 1)
        started = time.perf_counter()
        recordings.picture(directory, Watching(), reader.time_of(number))
        times.append(time.perf_counter() - started)
    recordings.close()
    return built, times, index.interval


def start_web(root):
    env = dict(os.environ)
    process = subprocess.Popen([sys.executable, "-m", "fbrec", "web", root], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return process, process.stdout.readline().split()[1]


def browser_seeks(driver, url, name, count=12):
    driver.get(url + "play/%s?t=0" % name)
    wait_state(driver, "paused", timeout=600)
    bar = driver.find_element("id", "activity")
    from selenium.webdriver.common.action_chains import ActionChains
    width = bar.size["width"]
    times = []
    for i in range(count):
        before = driver.execute_script("return document.getElementById('picture').dataset.number")
        share = ((i * 0.37) % 0.96) + 0.02
        ActionChains(driver).move_to_element_with_offset(bar, int((share - 0.5) * width), 0).click().perform()
        wait_for(driver, "return document.body.dataset.state === 'paused' && "
                         "document.getElementById('picture').dataset.number !== %r" % before)
        times.append(driver.execute_script("return window.fbrecStats.seekMs") / 1000.0)
    return times


def play(driver, url, name, speed, seconds=None):
    """(pictures per second, bytes per second received, wall seconds) of playing from 0."""
    driver.get(url + "play/%s?t=0" % name)
    wait_state(driver, "paused", timeout=600)
    driver.execute_script("document.getElementById('speed').value = %r;"
                          "document.getElementById('speed').dispatchEvent(new Event('change'));" % str(speed))
    before = driver.execute_script("return [window.fbrecStats.pictures, window.fbrecStats.bytes]")
    started = time.time()
    driver.find_element("id", "play").click()
    if seconds is None:
        wait_state(driver, "ended", timeout=600)
    else:
        time.sleep(seconds)
    wall = time.time() - started
    after = driver.execute_script("return [window.fbrecStats.pictures, window.fbrecStats.bytes]")
    return (after[0] - before[0]) / wall, (after[1] - before[1]) / wall, wall


def live_source(directory, rate):
    """A loopback source that sends the recording's stream, one file's bytes every 1/rate s,
    to one client: its tcp:// address."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    reader = Reader(directory)

    def send():
        conn, _ = listener.accept()
        conn.sendall(live.greeting(*reader.frame_size()))
        due = time.time()
        for chunk in reader.chunks():
            conn.sendall(chunk.data[16:])
            due += 1.0 / rate
            time.sleep(max(0.0, due - time.time()))
        conn.close()
        listener.close()
    threading.Thread(target=send, daemon=True).start()
    return "tcp://127.0.0.1:%d" % listener.getsockname()[1]


def live_rows(directory):
    described = Catalogue(os.path.dirname(directory)).describe(os.path.basename(directory))
    print("\nlive: the busy session's stream, three Chromium pages on one upstream connection")
    for rate in (10, 20):
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            drivers = list(pool.map(lambda _: open_browser(1400, 1000), range(3)))
        process, url = start_web(live_source(directory, rate))
        try:
            with concurrent.futures.ThreadPoolExecutor(3) as pool:
                list(pool.map(lambda d: d.get(url), drivers))
            started = time.time()
            for driver in drivers:
                wait_state(driver, "ended", timeout=600)
            wall = time.time() - started
            counts = [d.execute_script("return [window.fbrecStats.pictures, window.fbrecStats.bytes]")
                      for d in drivers]
            print("  %2d updates/s for %.0f s: pictures/s per page %s, received B/s per page %s" % (
                rate, described["files"] / float(rate), " ".join("%.1f" % (c[0] / wall) for c in counts),
                " ".join("%.0f" % (c[1] / wall) for c in counts)))
        finally:
            for driver in drivers:
                driver.quit()
            process.kill()
            process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="shorter sessions, a quarter-hour")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="bench-web-")
    try:
        root = os.path.join(work, "root")
        os.makedirs(root)
        busy, idle, hour = (os.path.join(root, n) for n in ("busy", "idle", "hour"))
        large_session(busy, 100 if args.quick else 300)
        idle_session(idle, 2 if args.quick else 10)
        bytes_rows([("busy 1920x1600", busy), ("idle 640x480", idle)])

        hour_recording(hour, hours=0.25 if args.quick else 1.0)
        built, times, interval = server_seeks(hour)
        reader = Reader(hour)
        print("\nseek on %d files (%.2f h), a keyframe every %d files; opening (index built in "
              "memory): %.1f s" % (reader.count, reader.seconds / 3600.0, interval, built))
        print("server, seek to the picture's message: median %.1f ms, worst %.1f ms (%d seeks, each "
              "just before a keyframe)" % (1000 * statistics.median(times), 1000 * max(times), len(times)))

        process, url = start_web(root)
        driver = open_browser(1400, 1000)
        try:
            for name in ("hour", "busy"):
                times = browser_seeks(driver, url, name)
                print("Chromium, %s: click on the seek bar to the picture on the canvas: median "
                      "%.1f ms, worst %.1f ms (%d seeks; target: at most 300 ms)"
                      % (name, 1000 * statistics.median(times), 1000 * max(times), len(times)))
            described = Catalogue(root).describe("busy")
            stream = described["stream_bytes"] / described["duration"]
            print("\nChromium playing busy 1920x1600 (%.0f s, %d files, stream %.0f B/s):"
                  % (described["duration"], described["files"], stream))
            for speed, seconds in ((16, None), (1, 8.0)):
                fps, sent, wall = play(driver, url, "busy", speed, seconds)
                print("  %2dx: %5.1f pictures/s over %.1f s, received %.0f B/s (%.2fx the stream's "
                      "rate)" % (speed, fps, wall, sent, sent / stream))
        finally:
            driver.quit()
            process.kill()
            process.wait()
        live_rows(busy)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
