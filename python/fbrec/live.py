"""The live source over TCP: its greeting and the receiving side (Receiver), which every reader
of a live stream or a stream file goes through; the sending side is fbrec.fanout.Server.

A connection carries the greeting and then the tile stream, nothing else:

    offset 0   4 bytes  b"FBTS"
    offset 4   4 bytes  frame width in pixels, little-endian unsigned
    offset 8   4 bytes  frame height in pixels, little-endian unsigned
    offset 12  ...      the tile stream; its blocks count from this byte

The sender encodes each frame into an update (only changed tiles, padded to its block's end)
and sends it at the frame rate; a watcher's first update is the whole picture, and one that
falls behind gets one update to the newest picture instead of those it missed. The sender
closes the connection after the last picture.

Standard library only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import re
import select
import socket
import struct

from fbrec.errors import FbrecError, os_message
from fbrec.geometry import frame_size_problem
from fbrec.stream import BlockFramer

SCHEME = "tcp://"
MAGIC = b"FBTS"
_GREETING = struct.Struct("<4sII")
GREETING_BYTES = _GREETING.size


def greeting(width, height):
    return _GREETING.pack(MAGIC, width, height)


def parse_greeting(data, peer):
    """(width, height) from a greeting; FbrecError naming the peer when it is not one."""
    if len(data) < GREETING_BYTES:
        raise FbrecError("%s: closed the connection after %d bytes, before its %d-byte greeting"
                         % (peer, len(data), GREETING_BYTES))
    magic, width, height = _GREETING.unpack_from(data)
    if magic != MAGIC:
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


def connect(url, timeout=10.0):
    """Connects to a live source: (socket, (width, height)), the greeting read."""
    host, port = parse_tcp_url(url)
    try:
        sock = socket.create_connection((host, port), timeout)
    except (socket.error, OSError) as e:
        raise FbrecError(os_message(url, e))
    data = b""
    try:
        while len(data) < GREETING_BYTES:
            got = sock.recv(GREETING_BYTES - len(data))
            if not got:
                break
            data += got
        size = parse_greeting(data, url)
    except socket.timeout:
        sock.close()
        raise FbrecError("%s: no greeting within %g s" % (url, timeout))
    except Exception:
        sock.close()
        raise
    sock.settimeout(None)
    return sock, size


# What one read asks for, so that no chunk handed on is larger.
READ_BYTES = 1024 * 1024
# Reads of what is already there that one receive(0) makes at most, so a fast source cannot
# keep a caller that polls from its other work.
_POLL_READS = 16


class Receiver(object):
    """A tile stream as it arrives, handed on in whole 512-byte blocks counted from its first
    byte: from a live source (Receiver.connect reads the greeting) or from a file object.

        receiver = Receiver.connect("tcp://127.0.0.1:7300")
        fbext.createBuffer(*receiver.size)
        for chunk in receiver:
            fbext.videoSink(chunk)

    At the stream's end the short rest is handed on and `ended` is set; when the connection
    fails, `problem` says how.
    """

    def __init__(self, name, size, sock=None, file=None, read_bytes=READ_BYTES):
        self.name, self.size = name, size
        self.sock, self.file = sock, file
        self.read_bytes = read_bytes
        self.framer = BlockFramer()
        self.ended = False
        self.problem = None

    @classmethod
    def connect(cls, url, timeout=10.0, read_bytes=READ_BYTES):
        sock, size = connect(url, timeout)
        return cls(url, size, sock=sock, read_bytes=read_bytes)

    @property
    def total(self):
        """Stream bytes received so far."""
        return self.framer.total

    def receive(self, timeout=None):
        """The whole blocks that arrived: waits up to `timeout` seconds for data (None: until
        some comes; 0: takes only what is there). Empty when no block was completed."""
        if self.ended:
            return b""
        if self.file is not None:
            return self._take(self._read_file())
        if timeout == 0:
            parts = []
            for _ in range(_POLL_READS):
                if not select.select([self.sock], [], [], 0)[0]:
                    break
                data = self._recv()
                parts.append(data)
                if not data:
                    break
            data = b"".join(parts)
            out = self.framer.feed(data) if data else b""
            if not parts or parts[-1]:
                return out
            rest = self._take(b"")
            return b"".join((bytes(out), rest)) if len(out) else rest
        self.sock.settimeout(timeout)
        try:
            return self._take(self._recv())
        except socket.timeout:
            return b""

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
        """The bytes of a block begun, when the reader stops before the stream's end."""
        return self.framer.flush()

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
