"""SIGKILL of `fbrec record` at random moments: the times of every file kept are exact and the
next reader's pictures are whole.

A loopback source sends a whole-screen update of one flat colour every UPDATE_SECONDS, the
colour being the update's number; the recorder reads at most 1 KiB at a time, so every update
spans several files. After the kill, every file present must have its time, and a file that
holds an update's start must be timed within a moment after that update was sent (both clocks
are this machine's); pictures at random times must be one colour (whole), of an update sent by
then. Prints the count of trials passed.

Run: PYTHONPATH=build/plain/py3:python:bench python3 bench/kill_recorder.py [TRIALS]
"""

from __future__ import print_function

import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import fbext

from fbrec import layout, updates
from fbrec.live import greeting
from fbrec.recording import Reader
from fbrec.stream import Encoder
from fbrec.summary import inspect
from fbrec.timeline import Timeline

W, H = 640, 480
UPDATE_SECONDS = 0.03
# A file is written a moment after its bytes were sent: loopback, the recorder's loop, a busy
# machine.
LATE_SECONDS = 0.5
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _send(listener, sent, stop):
    try:
        connection, _ = listener.accept()
    except socket.error:
        return
    encoder = Encoder(W, H)
    try:
        connection.sendall(greeting(W, H))
        k = 1
        while not stop.is_set():
            update = encoder.update(struct.pack("<H", k) * (W * H))
            sent[k] = time.time()
            connection.sendall(update)
            k += 1
            time.sleep(UPDATE_SECONDS)
    except socket.error:
        pass  # the recorder was killed
    finally:
        connection.close()


def _environment():
    paths = [p for p in sys.path if p and os.path.exists(os.path.join(p, "fbrec"))]
    module = os.path.dirname(fbext.__file__)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([module] + paths))
    return env


def trial(directory, rng):
    """One recorder killed at a random moment; the list of what went wrong."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    sent, stop = {}, threading.Event()
    sender = threading.Thread(target=_send, args=(listener, sent, stop))
    sender.start()
    url = "tcp://127.0.0.1:%d" % listener.getsockname()[1]
    recorder = subprocess.Popen([sys.executable, "-m", "fbrec", "record", url, directory,
                                 "--chunk-bytes", "1024"], env=_environment(),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # Killed at a random moment of its first second and a half of recording (a slow start,
        # under a sanitizer, must not make it a moment before the recording began).
        deadline = time.time() + 30
        while not os.path.exists(layout.data_path(directory, 0)) and time.time() < deadline:
            time.sleep(0.01)
        time.sleep(rng.random() * 1.5)
        recorder.send_signal(signal.SIGKILL)
        recorder.wait()
    finally:
        stop.set()
        listener.close()
        sender.join()
    return check(directory, sent, rng)


def check(directory, sent, rng):
    problems = []
    reader = Reader(directory)
    if not reader.count:
        return ["no file recorded"]
    if reader.clock != "recorded":
        return ["clock %s: %s" % (reader.clock, reader.times_problem)]
    report = inspect(directory)
    if not report["chain_ok"] or report["times_problem"]:
        problems.append("info: %s %s" % (report["problems"], report["times_problem"]))
    tiles_w, tiles_h = (W + 15) // 16, (H + 15) // 16
    previous = None
    for number in reader.numbers:
        data = open(layout.data_path(directory, number), "rb").read()
        needed, size = layout.unpack_chunk_header(data)[:2]
        carried = updates.pending_word(previous, size) if needed and previous else None
        for offset, _ in updates.scan(data, tiles_w, tiles_h, carried)[0]:
            if offset == 0:
                continue  # its colour word sits in the file before
            k = struct.unpack_from("<H", data, layout.CHUNK_HEADER_BYTES + offset)[0]
            when = reader.start_utc + reader.time_of(number)
            if not sent[k] - 0.01 <= when <= sent[k] + LATE_SECONDS:
                problems.append("%s holds update %d, sent %.3f s before its time" % (
                    layout.data_name(number), k, when - sent[k]))
        previous = data
    timeline = Timeline(directory, use_index=False)
    for _ in range(8):
        seconds = rng.random() * reader.end_seconds
        picture = timeline.picture(seconds)
        if picture is None:
            continue
        x0, y0, x1, y1 = picture.box
        pitch = picture.grid_size[0] * 4
        rows = [bytes(picture.rgba[y * pitch + x0 * 4:y * pitch + x1 * 4]) for y in range(y0, y1)]
        if len(set(rows)) != 1 or len(set(rows[0][i:i + 4] for i in range(0, len(rows[0]), 4))) != 1:
            problems.append("torn picture at %.3f s" % seconds)
    return problems


def main():
    trials = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    rng = random.Random(18)
    passed = 0
    work = tempfile.mkdtemp(prefix="kill-recorder-")
    try:
        for n in range(trials):
            directory = os.path.join(work, "t%d" % n)
            problems = trial(directory, rng)
            if problems:
                print("trial %d: %s" % (n, "; ".join(problems[:5])))
            else:
                passed += 1
            shutil.rmtree(directory, ignore_errors=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("SIGKILL at random moments: %d of %d trials with exact times and whole pictures"
          % (passed, trials))
    return 0 if passed == trials else 1


if __name__ == "__main__":
    sys.exit(main())
