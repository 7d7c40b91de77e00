"""The live source over TCP: its greeting, the watcher's ask for the compressed stream, and the
receiving side (Receiver), which every reader of a live stream or a stream file goes through;
the sending side is fbrec.fanout.Server.

A connection carries the greeting and then the tile stream, nothing else:

    offset 0   4 bytes  b"FBTS"
    offset 4   4 bytes  frame width in pixels, little-endian unsigned
    offset 8   4 bytes  frame height in pixels, little-endian unsigned
    offset 12  ...      the tile stream; its blocks count from this byte

The sender encodes each frame into an update (only changed tiles, padded to its block's end)
and sends it at the frame rate; a watcher's first update is the whole picture, and one that
falls behind gets one update to the newest picture instead of those it missed. The sender
closes the connection after the last picture.

A watcher may ask for the stream compressed: it sends the 8-byte ask, b"FBTA" and the codecs it
takes as a little-endian bit set (bit n-1 for codec n), and a sender that has one of them
answers with the packed greeting, b"FBTZ", width, height and the codec's number (16 bytes),
followed by the updates as frames (fbrec.packedwire). Any other answer is the plain greeting
and stream. Both sides wait a bounded time, so that neither kind of peer can stall the other:
a watcher asks only when nothing came within QUIET_SECONDS of connecting (a sender that greets
at once, as every one did before the ask, is never sent a byte it would not read), and serve
greets a watcher that has not asked within ASK_SECONDS with the plain stream.

Standard library only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import re
import select
import socket
import struct
import time

from fbrec import streamcodec
from fbrec.errors import FbrecError, os_message
from fbrec.geometry import frame_size_problem
from fbrec.packedwire import Unpacker
from fbrec.stream import BlockFramer

SCHEME = "tcp://"
MAGIC = b"FBTS"
PACKED_MAGIC = b"FBTZ"
ASK_MAGIC = b"FBTA"
_GREETING = struct.Struct("<4sII")
GREETING_BYTES = _GREETING.size
_CODEC = struct.Struct("<I")
_ASK = struct.Struct("<4sI")
ASK_BYTES = _ASK.size
# How long a watcher listens for a greeting before it asks, beyond twice the time its connection
# took to open (a sender's greeting comes a round trip after that), and at most: a sender that
# greets at once is taken as one that knows no ask.
QUIET_SECONDS, QUIET_MOST_SECONDS = 0.1, 0.3
# How long serve waits for a watcher's ask before it greets it with the plain stream: beyond a
# watcher's longest quiet wait, so that a slow network does not cost the compression.
ASK_SECONDS = 0.5


def greeting(width, height):
    return _GREETING.pack(MAGIC, width, height)


def packed_greeting(width, height, codec=streamcodec.CODEC):
    return _GREETING.pack(PACKED_MAGIC, width, height) + _CODEC.pack(codec)


def ask(codecs=(streamcodec.CODEC,)):
    """The bytes a watcher sends to ask for the stream compressed by one of `codecs`."""
    return _ASK.pack(ASK_MAGIC, sum(1 << (c - 1) for c in codecs))


def asked_codecs(data):
    """What the first bytes a watcher sent ask for: the codec numbers of a whole ask, None while
    they are only the front of one, and an empty list (the plain stream) when they cannot begin
    one."""
    data = bytes(data[:ASK_BYTES])
    if not ASK_MAGIC.startswith(data[:len(ASK_MAGIC)]):
        return []
    if len(data) < ASK_BYTES:
        return None
    bits = _ASK.unpack(data)[1]
    return [n + 1 for n in range(32) if bits >> n & 1]


def parse_greeting(data, peer, asked=False):
    """(width, height) from a plain greeting, or from the packed one's first 12 bytes when the
    watcher `asked`; FbrecError naming the peer when it is neither."""
    if len(data) < GREETING_BYTES:
        raise FbrecError("%s: closed the connection after %d bytes, before its %d-byte greeting"
                         % (peer, len(data), GREETING_BYTES))
    magic, width, height = _GREETING.unpack_from(data)
    if magic != MAGIC and not (asked and magic == PACKED_MAGIC):
        raise FbrecError("%s: not a tile-stream source (greeting starts %r, not %r)"
                         % (peer, magic, MAGIC))
    problem = frame_size_problem(width, height)
    if problem:
        raise FbrecError("%s: greeting gives %s" % (peer, problem))
    return width, height


def parse_tcp_url(url):
    """("host", port) from tcp://host:port; FbrecError if malformed."""
    rest = url[len(SCHEME):] if url.startswith(SCHEME) else None
    host, _, port = (rest or "").rpartition(":")
    if not host or not re.match(r"\A[0-9]{1,5}\Z", port) or not 0 < int(port) < 65536:
        raise FbrecError("%s: not of the form tcp://host:port" % url)
    return host, int(port)


def _read_exactly(sock, size):
    data = b""
    while len(data) < size:
        got = sock.recv(size - len(data))
        if not got:
            break
        data += got
    return data


def _greets_at_once(sock, opening_seconds):
    quiet = min(QUIET_MOST_SECONDS, QUIET_SECONDS + 2 * opening_seconds)
    return bool(select.select([sock], [], [], quiet)[0])


def connect(url, timeout=10.0, compressed=True):
    """Connects to a live source: (socket, (width, height), codec), the greeting read; codec is
    the number of the one the stream comes compressed by, or None for the plain stream (always
    so without `compressed`: then nothing is sent)."""
    host, port = parse_tcp_url(url)
    opening = time.time()
    try:
        sock = socket.create_connection((host, port), timeout)
    except (socket.error, OSError) as e:
        raise FbrecError(os_message(url, e))
    opening = time.time() - opening
    codec = None
    try:
        asked = compressed and not _greets_at_once(sock, opening)
        if asked:
            sock.sendall(ask())
        data = _read_exactly(sock, GREETING_BYTES)
        size = parse_greeting(data, url, asked)
        if data[:len(PACKED_MAGIC)] == PACKED_MAGIC:
            more = _read_exactly(sock, _CODEC.size)
            if len(more) < _CODEC.size:
                raise FbrecError("%s: closed the connection inside its packed greeting" % url)
            codec = _CODEC.unpack(more)[0]
            if codec != streamcodec.CODEC:
                raise FbrecError("%s: answers with codec %d, not the %s (%d) asked for"
                                 % (url, codec, streamcodec.NAME, streamcodec.CODEC))
    except socket.timeout:
        sock.close()
        raise FbrecError("%s: no greeting within %g s" % (url, timeout))
    except (socket.error, OSError) as e:
        sock.close()
        raise FbrecError(os_message(url, e))
    except Exception:
        sock.close()
        raise
    sock.settimeout(None)
    return sock, size, codec


# What one read asks for, so that no chunk handed on is larger.
READ_BYTES = 1024 * 1024
# Reads of what is already there that one receive(0) makes at most, so a fast source cannot
# keep a caller that polls from its other work.
_POLL_READS = 16


class Receiver(object):
    """A tile stream as it arrives, handed on in whole 512-byte blocks counted from its first
    byte: from a live source (Receiver.connect reads the greeting, asking for the compressed
    stream unless told not to) or from a file object.

        receiver = Receiver.connect("tcp://127.0.0.1:7300")
        fbext.createBuffer(*receiver.size)
        for chunk in receiver:
            fbext.videoSink(chunk)

    A compressed stream is handed on as the plain one would be, an update (or a piece of at most
    read_bytes of it) at a time. At the stream's end the short rest is handed on and `ended` is
    set; when the connection fails, or a compressed update is not one (the connection is then
    closed at once), `problem` says how.
    """

    def __init__(self, name, size, sock=None, file=None, read_bytes=READ_BYTES, codec=None):
        self.name, self.size = name, size
        self.sock, self.file = sock, file
        self.read_bytes = read_bytes
        self.framer = BlockFramer()
        self.unpacker = None if codec is None else Unpacker(name, *size)
        self.ended = False
        self.problem = None

    @classmethod
    def connect(cls, url, timeout=10.0, read_bytes=READ_BYTES, compressed=True):
        sock, size, codec = connect(url, timeout, compressed)
        return cls(url, size, sock=sock, read_bytes=read_bytes, codec=codec)

    @property
    def compressed(self):
        return self.unpacker is not None

    @property
    def total(self):
        """Stream bytes received so far (a compressed stream's once unpacked)."""
        return self.framer.total

    @property
    def wire_total(self):
        """Bytes of the stream as they came over the connection (after the greeting)."""
        return self.framer.total if self.unpacker is None else self.unpacker.wire_total

    def receive(self, timeout=None):
        """The whole blocks that arrived: waits up to `timeout` seconds for data (None: until
        some comes; 0: takes only what is there). Empty when no block was completed."""
        if self.ended:
            return b""
        if self.file is not None:
            return self._take(self._read_file())
        if timeout == 0:
            parts, end = [], False
            for _ in range(_POLL_READS):
                data = self._pull(0)
                if data is None:
                    end = True
                    break
                if not len(data):
                    break
                parts.append(data)
            data = b"".join(parts)
            out = self.framer.feed(data) if data else b""
            if not end:
                return out
            rest = self._take(b"")
            return b"".join((bytes(out), rest)) if len(out) else rest
        try:
            data = self._pull(timeout)
        except socket.timeout:
            return b""
        if data is None:
            return self._take(b"")
        return self.framer.feed(data) if len(data) else b""

    def _pull(self, timeout):
        """Stream bytes come within `timeout` (b"" when none did), or None at the stream's end."""
        if self.unpacker is not None and not self._unpacker_starved():
            return self._unpacked()
        if timeout == 0:
            if not select.select([self.sock], [], [], 0)[0]:
                return b""
        else:
            self.sock.settimeout(timeout)
        data = self._recv()
        if self.unpacker is None:
            return data or None
        if not data:
            if self.problem is None:
                try:
                    self.unpacker.finish()
                except FbrecError as e:
                    self.problem = str(e)
            return None
        self.unpacker.feed(data)
        return self._unpacked()

    def _unpacker_starved(self):
        try:
            return self.unpacker.wants_more
        except FbrecError:
            return False  # take() says what is wrong

    def _unpacked(self):
        try:
            return self.unpacker.take(self.read_bytes)
        except FbrecError as e:
            self.problem = str(e)
            self.sock.close()
            return None

    def _recv(self):
        try:
            return self.sock.recv(self.read_bytes)
        except socket.timeout:
            raise
        except (socket.error, OSError) as e:
            self.problem = os_message(self.name, e)
            return b""

    def _read_file(self):
        try:
            return self.file.read1(self.read_bytes) if hasattr(self.file, "read1") \
                else self.file.read(self.read_bytes)
        except (IOError, OSError) as e:
            self.problem = os_message(self.name, e)
            return b""

    def _take(self, data):
        """Whole blocks of data; at the stream's end (no data), the rest."""
        if data:
            return self.framer.feed(data)
        self.ended = True
        rest = self.framer.flush()
        if len(rest) and self.sock is not None and self.problem is None:
            # A sender pads every update to its block's end: a live stream that stops inside
            # a block was cut mid-update, whatever the records before the cut.
            self.problem = "%s: the connection ended %d bytes into a block, inside an update" \
                % (self.name, len(rest))
        return rest

    def flush(self):
        """The bytes of a block begun, and the rest of a compressed update already unpacked,
        when the reader stops before the stream's end: all of them had arrived."""
        rest = self.framer.flush()
        if self.unpacker is not None:
            rest = b"".join((bytes(rest), self.unpacker.rest()))
        return rest

    def __iter__(self):
        while not self.ended:
            chunk = self.receive()
            if len(chunk):
                yield chunk

    def close(self):
        if self.sock is not None:
            self.sock.close()
        if self.file is not None:
            self.file.close()
