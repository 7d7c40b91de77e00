"""The library's Server on loopback, on Python 2.7 and 3: watchers that join late get the whole
picture first, every update brings a decoder to one of the frames, the last to the last."""

from __future__ import absolute_import

import random
import socket
import threading
import time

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
