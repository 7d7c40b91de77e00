"""The library's Server on loopback, on Python 2.7 and 3: watchers that join late get the whole
picture first, every update brings a decoder to one of the frames, the last to the last."""

from __future__ import absolute_import

import random
import socket
import threading
import time

import pytest

from fbrec.fanout import Server
from fbrec.live import Receiver
from fbrec.stream import Encoder

from frames import changed_frame, pictures_of, random_frame, rgba_of

W, H = 64, 48


def test_late_joiners_get_the_whole_picture_then_every_update():
    rng = random.Random(2)
    frames = [random_frame(rng, W, H)]
    for _ in range(60):  # 0.6 s: the last joins well before the end
        frames.append(changed_frame(rng, frames[-1], W, H, 2))
    server = Server(frames, Encoder(W, H), fps=100, drop_after=5)
    sender = threading.Thread(target=server.serve, args=(3,))
    sender.start()
    streams = [None] * 3

    def watch(n):
        receiver = Receiver.connect(server.url)
        streams[n] = b"".join(bytes(c) for c in receiver)
        receiver.close()

    watchers = []
    for n in range(3):
        watchers.append(threading.Thread(target=watch, args=(n,)))
        watchers[-1].start()
        time.sleep(0.08)
    for watcher in watchers:
        watcher.join(20)
    sender.join(20)
    server.close()
    wanted = set(rgba_of(f) for f in frames)
    assert server.joined == 3
    seen = []
    for stream in streams:
        pictures = pictures_of(stream, W, H)
        # Whole from the first update on: never black, never half a picture.
        assert all(p in wanted for p in pictures)
        assert pictures[-1] == rgba_of(frames[-1])
        seen.append(len(pictures))
    assert seen[0] > seen[2], seen  # the later ones joined later


def test_a_watcher_that_closes_at_once_is_forgotten():
    frames = [random_frame(random.Random(3), W, H)] * 50
    notes = []
    server = Server(frames, Encoder(W, H), fps=20, note=notes.append)
    sender = threading.Thread(target=server.serve, args=(1,))
    sender.start()
    sock = socket.create_connection(server.address, 5)
    sock.close()
    sender.join(10)
    server.close()
    assert not sender.is_alive()
    assert notes[0].startswith("watcher 1 (127.0.0.1:") and notes[0].endswith(" joined")
    assert " left after " in notes[1]


def test_watchers_beyond_the_limit_are_refused():
    frames = [random_frame(random.Random(4), W, H)] * 20
    notes = []
    server = Server(frames, Encoder(W, H), fps=20, max_watchers=1, note=notes.append)
    sender = threading.Thread(target=server.serve)
    sender.start()
    first = Receiver.connect(server.url)
    second = socket.create_connection(server.address, 5)
    assert second.recv(100) == b""  # closed at once, not even greeted
    stream = b"".join(bytes(c) for c in first)
    sender.join(10)
    server.close()
    first.close()
    second.close()
    assert pictures_of(stream, W, H) == [rgba_of(frames[0])]
    assert any(n.startswith("refused 127.0.0.1:") and n.endswith(": 1 watchers already") for n in notes)


def _serve_in_child(frames, descriptors, taken, out):
    """The child's part: serves at a limit of `descriptors` open files, every one of them
    taken (but one) when `taken`; writes the port, then its notes, to `out`."""
    import json
    import os
    import resource
    code = 1
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        notes = []
        server = Server(frames, Encoder(W, H), fps=20, max_watchers=500, note=notes.append)
        os.write(out, ("%d\n" % server.address[1]).encode("ascii"))
        held = []
        while taken:
            try:
                held.append(os.open(os.devnull, os.O_RDONLY))
            except OSError:
                os.close(held.pop(0))  # the one the normal watcher gets
                break
        server.serve()
        server.close()
        os.write(out, json.dumps(notes).encode("ascii"))
        code = 0
    finally:
        os._exit(code)


@pytest.mark.parametrize("taken", [False, True], ids=["few descriptors left", "none left"])
def test_a_server_short_of_descriptors_refuses_newcomers_and_serves_on(taken):
    # A burst of joiners past the process's open-file limit: those it cannot take are refused
    # (accept() failing with EMFILE once killed the server, and every watcher with it), while
    # a watcher already there gets every picture; the server neither dies nor spins.
    import json
    import os
    rng = random.Random(6)
    frames = [random_frame(rng, W, H)]
    for _ in range(40):
        frames.append(changed_frame(rng, frames[-1], W, H, 2))
    read_end, write_end = os.pipe()
    started = time.time()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        _serve_in_child(frames, 64, taken, write_end)
    os.close(write_end)
    results = os.fdopen(read_end, "rb")
    port = int(results.readline())
    normal = Receiver.connect("tcp://127.0.0.1:%d" % port)
    first = normal.receive()  # taken before the burst
    burst = [socket.create_connection(("127.0.0.1", port), 5) for _ in range(100)]
    stream = bytes(first) + b"".join(bytes(c) for c in normal)
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.time() - started
    notes = json.loads(results.read().decode("ascii"))
    for sock in burst:
        sock.close()
    normal.close()
    assert status == 0
    assert pictures_of(stream, W, H) == [rgba_of(f) for f in frames]
    refused = [n for n in notes if n.startswith("refused 127.0.0.1:")]
    assert len(refused) >= 50, notes
    why = "Too many open files" if taken else "too few file descriptors left"
    assert all(why in n for n in refused), refused
    assert usage.ru_utime + usage.ru_stime < elapsed / 2


def _slow(frames, seconds):
    for frame in frames:
        time.sleep(seconds)
        yield frame


@pytest.mark.parametrize("fps, every, told", [
    (1000, 0.005, True),   # a source of about 200 frames a second
    (20, 0.005, False),    # keeps up
])
def test_a_rate_the_source_cannot_reach_is_said_once(fps, every, told):
    rng = random.Random(4)
    frames = [random_frame(rng, W, H)]
    for _ in range(int(1.5 * min(fps, 1 / every))):  # 1.5 s of frames
        frames.append(changed_frame(rng, frames[-1], W, H, 1))
    notes = []
    server = Server(_slow(frames, every), Encoder(W, H), fps=fps, note=notes.append)
    sender = threading.Thread(target=server.serve, args=(1,))
    sender.start()
    receiver = Receiver.connect(server.url)
    stream = b"".join(bytes(c) for c in receiver)
    receiver.close()
    sender.join(20)
    server.close()
    assert pictures_of(stream, W, H)[-1] == rgba_of(frames[-1])
    said = [n for n in notes if "fewer than --fps" in n]
    assert len(said) == (1 if told else 0), notes
    if told:
        assert "fewer than --fps 1000 asks" in said[0]
