"""The compressed stream on loopback, on Python 2.7 and 3: watchers that ask and watchers that do
not at once, peers that know no ask either way, and hostile compressed frames."""

from __future__ import absolute_import

import random
import resource
import socket
import struct
import threading
import time
import zlib

import pytest

from fbrec.errors import FbrecError
from fbrec.fanout import Server
from fbrec.live import ASK_BYTES, QUIET_MOST_SECONDS, Receiver, ask, greeting, packed_greeting
from fbrec.stream import Encoder

from frames import changed_frame, pictures_of, random_frame, rgba_of
from peers import OnePeer

W, H = 64, 48


def _frames(seed, still, moving):
    """`still` copies of one frame (time for every watcher to join before anything changes),
    then `moving` frames each a few tiles changed."""
    rng = random.Random(seed)
    frames = [random_frame(rng, W, H)] * still
    for _ in range(moving):
        frames.append(changed_frame(rng, frames[-1], W, H, 3))
    return frames


def _todays_stream(frames):
    encoder = Encoder(W, H)
    return b"".join(encoder.update(f) for f in frames)


class _Reading(threading.Thread):
    """Reads a whole connection in the background: `take()` makes the connection and returns
    what it read (a Receiver's chunks joined, or a raw socket's bytes)."""

    def __init__(self, take):
        threading.Thread.__init__(self)
        self.daemon = True
        self._take, self.result = take, None
        self.start()

    def run(self):
        self.result = self._take()

    def value(self):
        self.join(20)
        assert not self.is_alive()
        return self.result


def _received(url, **kwargs):
    receiver = Receiver.connect(url, **kwargs)
    stream = b"".join(bytes(c) for c in receiver)
    receiver.close()
    return receiver, stream


def _rest_of(sock):
    data = bytearray()
    while True:
        got = sock.recv(1 << 16)
        if not got:
            return bytes(data)
        data += got


def _raw(address):
    """A watcher as every one was before the ask: it sends nothing, reads all."""
    sock = socket.create_connection(address, 10)
    data = _rest_of(sock)
    sock.close()
    return data


def test_watchers_that_ask_and_that_do_not_at_once_get_the_same_stream():
    frames = _frames(1, 60, 15)  # 1.2 s still at 50 fps: past the wait for an ask
    server = Server(frames, Encoder(W, H), fps=50, drop_after=5)
    sender = threading.Thread(target=server.serve, args=(5,))
    sender.start()
    raw = _Reading(lambda: _raw(server.address))
    plain = _Reading(lambda: _received(server.url, compressed=False))
    packed = [_Reading(lambda: _received(server.url)) for _ in range(3)]
    old_bytes, (plain_receiver, plain_stream) = raw.value(), plain.value()
    sender.join(20)
    server.close()
    today = _todays_stream(frames)
    # Byte for byte what serve sent before any watcher could ask, to both kinds of non-askers.
    assert old_bytes == greeting(W, H) + today
    assert plain_stream == today and not plain_receiver.compressed
    for reading in packed:
        receiver, stream = reading.value()
        assert receiver.compressed and receiver.problem is None
        assert stream == today
        assert receiver.wire_total < receiver.total
    assert pictures_of(today, W, H) == [rgba_of(f) for f in frames[59:]]
    # Each update compressed once for all three, not once a watcher.
    assert server.compressed_watchers == 3
    assert server.packed_updates == server.pictures == 16


def test_a_compressed_update_larger_than_a_read_comes_in_pieces_and_its_rest_on_flush():
    frames = _frames(2, 1, 0)
    server = Server(frames, Encoder(W, H), fps=20)
    sender = threading.Thread(target=server.serve, args=(1,))
    sender.start()
    receiver = Receiver.connect(server.url, read_bytes=1024)
    pieces = []
    while len(pieces) < 2:
        chunk = receiver.receive(5)
        assert len(chunk) <= 1024
        if len(chunk):
            pieces.append(bytes(chunk))
    rest = bytes(receiver.flush())  # a reader stopping here: the update had all arrived
    receiver.close()
    sender.join(20)
    server.close()
    assert b"".join(pieces) + rest == _todays_stream(frames)
    assert len(rest) > 1024


# Senders of the plain stream that know no ask: one that greets at once (a watcher then sends
# nothing, so a sender that never reads is not reset when it closes), and one that greets late
# and throws away what it reads, as serve did.
@pytest.mark.parametrize("greets_after, reads, compressed, asked", [
    (0.0, False, True, False),
    (QUIET_MOST_SECONDS + 0.3, True, True, True),
    (QUIET_MOST_SECONDS + 0.3, False, False, False),
], ids=["at once, never reads", "late, discards", "late, never reads, plain asked"])
def test_a_watcher_that_asks_takes_the_plain_stream_of_a_sender_that_knows_no_ask(
        greets_after, reads, compressed, asked):
    stream = _todays_stream(_frames(3, 1, 4))

    def send(sock):
        time.sleep(greets_after)
        sock.sendall(greeting(W, H) + stream)
        time.sleep(0.3)
        sock.setblocking(False)
        try:
            return sock.recv(100) if reads else b"unread" * bool(_pending(sock))
        except socket.error:
            return b""

    sender = OnePeer(send)
    started = time.time()
    receiver, got = _received(sender.url, compressed=compressed)
    heard = sender.value()
    assert time.time() - started < greets_after + 3
    assert not receiver.compressed and receiver.problem is None
    assert got == stream
    assert heard == (ask() if asked else b"")


def _pending(sock):
    try:
        return len(sock.recv(100, socket.MSG_PEEK))
    except socket.error:
        return 0


# A sender of 1920x1600 frames (a whole picture is then 6192128 bytes of stream) that answers the
# ask with a frame that is not what it says. Each is refused with its reason, at once and in
# bounded memory, the update before it handed on, and the connection closed.
BIG_W, BIG_H = 1920, 1600
GOOD = (b"\x00\x00\x00\x40" + b"\xff\xff\xff\xff").ljust(512, b"\0")  # a flat tile, padded
HEAD = struct.Struct("<II")


def _frame(size, packed):
    return HEAD.pack(size, len(packed)) + packed


@pytest.fixture(scope="module")
def bomb():
    """About 1 MB of zlib that makes 1 GiB of zeros."""
    deflater = zlib.compressobj(9)
    zeros = b"\0" * (1 << 20)
    return b"".join([deflater.compress(zeros) for _ in range(1024)] + [deflater.flush()])


@pytest.mark.parametrize("case, problem", [
    ("garbage", "a compressed update does not decompress"),
    ("truncated", "the connection ended 1208 bytes into a compressed update"),
    ("bomb", "a compressed update decompresses to more than the 2097152 bytes it declares"),
    ("fewer", "a compressed update decompresses to 512 bytes, not the 1024 it declares"),
    ("trailing", "a compressed update has 3 bytes after its end"),
    ("no end", "a compressed update is cut short"),
    ("huge", "a compressed update declares 4294967295 bytes of stream, not a whole number of "
             "512-byte blocks up to the 6192128 of a whole picture"),
    ("part of a block", "a compressed update declares 1000 bytes of stream"),
    ("packed too long", "a compressed update of 512 bytes declares 1000000 compressed, more "
                        "than zlib ever makes of it"),
])
def test_a_hostile_compressed_frame_is_refused_within_bounds(case, problem, bomb):
    good = _frame(len(GOOD), zlib.compress(GOOD))
    packed = zlib.compress(GOOD * 4)
    bad = {
        "garbage": _frame(512, b"\xff" * 100),
        "truncated": HEAD.pack(4096, 2000) + bytes(bytearray(1200)),
        "bomb": _frame(2 << 20, bomb),
        "fewer": _frame(1024, zlib.compress(GOOD)),
        "trailing": _frame(512, zlib.compress(GOOD) + b"xyz"),
        "no end": _frame(2048, packed[:-4]),
        # Heads that no update can have: refused before their bodies, which never come.
        "huge": HEAD.pack(0xFFFFFFFF, 10),
        "part of a block": HEAD.pack(1000, 10),
        "packed too long": HEAD.pack(512, 1000000),
    }[case]
    holds_open = case in ("huge", "part of a block", "packed too long")

    def send(sock):
        sock.settimeout(10)
        heard = b""
        while len(heard) < ASK_BYTES:
            heard += sock.recv(ASK_BYTES - len(heard))
        sock.sendall(packed_greeting(BIG_W, BIG_H) + good + bad)
        if not holds_open:
            sock.shutdown(socket.SHUT_WR)
        try:
            closed = sock.recv(1) == b""  # the watcher hung up
        except socket.error:
            closed = True
        return heard, closed

    sender = OnePeer(send)
    url = sender.url
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    started = time.time()
    receiver, got = _received(url)
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - grown
    heard, closed = sender.value()
    assert heard == ask() and receiver.compressed
    assert time.time() - started < 5
    assert receiver.problem == "%s: %s" % (url, problem) or \
        receiver.problem.startswith("%s: %s" % (url, problem)), receiver.problem
    assert got == GOOD  # the whole update before the bad one
    assert closed
    assert grown < 100 * 1024  # kilobytes: at most a few updates' worth, never the bomb's GiB


@pytest.mark.parametrize("greeting_bytes, compressed, problem", [
    (packed_greeting(W, H, codec=7), True, "answers with codec 7, not the zlib (1) asked for"),
    (packed_greeting(W, H), False, "not a tile-stream source (greeting starts"),
    (packed_greeting(W, H)[:14], True, "closed the connection inside its packed greeting"),
], ids=["a codec not asked for", "packed to one that did not ask", "greeting cut"])
def test_a_packed_greeting_that_does_not_answer_the_ask_is_refused(greeting_bytes, compressed,
                                                                   problem):
    def send(sock):
        if compressed:
            sock.settimeout(10)
            assert sock.recv(ASK_BYTES) == ask()
        sock.sendall(greeting_bytes)
        time.sleep(0.2)

    sender = OnePeer(send)
    url = sender.url
    with pytest.raises(FbrecError) as raised:
        Receiver.connect(url, compressed=compressed)
    sender.value()
    assert str(raised.value).startswith("%s: %s" % (url, problem)), str(raised.value)


# What a watcher sends first, and the greeting serve answers with: at once when the bytes are
# a whole ask or cannot begin one, after ASK_SECONDS when they are nothing or the front of one.
@pytest.mark.parametrize("sends, packed, waits", [
    ([], False, True),
    ([ask()], True, False),
    ([ask()[:4], ask()[4:]], True, False),
    ([b"GET / HTTP/1.1\r\n\r\n"], False, False),
    ([ask(codecs=(6,))], False, False),
    ([ask()[:3]], False, True),
], ids=["nothing", "an ask", "an ask in two pieces", "garbage", "an ask of codecs serve has not",
        "the front of an ask"])
def test_serve_answers_what_a_watcher_sends_first(sends, packed, waits):
    from fbrec.live import ASK_SECONDS
    frames = _frames(4, 1, 0)
    server = Server(frames, Encoder(W, H), fps=20)
    sender = threading.Thread(target=server.serve, args=(1,))
    sender.start()
    sock = socket.create_connection(server.address, 10)
    started = time.time()
    for piece in sends:
        sock.sendall(piece)
        time.sleep(0.05)
    want = packed_greeting(W, H) if packed else greeting(W, H)
    got = b""
    while len(got) < len(want):
        got += sock.recv(len(want) - len(got))
    waited = time.time() - started
    rest = _rest_of(sock)
    sock.close()
    sender.join(20)
    server.close()
    assert got == want
    assert (waited >= ASK_SECONDS) == waits and waited < ASK_SECONDS + 1
    update = _todays_stream(frames)
    if packed:  # one frame: the update's size, the compressed size, the update compressed
        assert HEAD.unpack_from(rest) == (len(update), len(rest) - HEAD.size)
        rest = zlib.decompress(rest[HEAD.size:])
    assert rest == update
