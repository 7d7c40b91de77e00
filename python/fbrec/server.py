"""The live source over TCP: its greeting, the sending side, and the receiving side's connect.

A connection carries the greeting and then the tile stream, nothing else:

    offset 0   4 bytes  b"FBTS"
    offset 4   4 bytes  frame width in pixels, little-endian unsigned
    offset 8   4 bytes  frame height in pixels, little-endian unsigned
    offset 12  ...      the tile stream; its blocks count from this byte

The sender encodes each frame into an update (only changed tiles, padded to its block's end)
and sends it at the frame rate; it closes the connection after the last frame.
"""

from __future__ import absolute_import, division

import errno
import socket
import struct
import time

from fbrec.errors import FbrecError
from fbrec.stream import Encoder, frame_size_problem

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
    rest = url[len("tcp://"):] if url.startswith("tcp://") else None
    host, _, port = (rest or "").rpartition(":")
    if not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise FbrecError("%s: not of the form tcp://host:port" % url)
    return host, int(port)


def connect(url, timeout=10.0):
    """Connects to a live source: (socket, (width, height)), the greeting read."""
    host, port = parse_tcp_url(url)
    try:
        sock = socket.create_connection((host, port), timeout)
    except (socket.error, OSError) as e:
        raise FbrecError("%s: %s" % (url, getattr(e, "strerror", None) or e))
    data = b""
    try:
        while len(data) < GREETING_BYTES:
            got = sock.recv(GREETING_BYTES - len(data))
            if not got:
                break
            data += got
    except socket.timeout:
        sock.close()
        raise FbrecError("%s: no greeting within %g s" % (url, timeout))
    except Exception:
        sock.close()
        raise
    try:
        size = parse_greeting(data, url)
    except FbrecError:
        sock.close()
        raise
    sock.settimeout(None)
    return sock, size


class Server(object):
    """Listens on host:port (port 0: any free one) and serves frames to clients in turn.

    open_frames() gives a fresh iterator of RGB565 frames of width x height for each client.
    """

    def __init__(self, width, height, open_frames, host="127.0.0.1", port=0, fps=10.0):
        self.width, self.height, self.fps = width, height, fps
        self._open_frames = open_frames
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            self._listener.bind((host, port))
        except (socket.error, OSError) as e:
            self._listener.close()
            raise FbrecError("%s:%d: %s" % (host, port, getattr(e, "strerror", None) or e))
        self._listener.listen(1)
        self.address = self._listener.getsockname()

    @property
    def url(self):
        return "tcp://%s:%d" % self.address

    def serve_one(self, on_frame=None):
        """Accepts one client and sends it every frame; returns (frames sent, peer error or None).

        on_frame(frame) is called after each frame has been handed to the socket.
        """
        conn, peer = self._listener.accept()
        try:
            return self._send_frames(conn, on_frame)
        finally:
            conn.close()

    def _send_frames(self, conn, on_frame):
        encoder = Encoder(self.width, self.height)
        sent = 0
        due = time.time()
        try:
            conn.sendall(greeting(self.width, self.height))
            for frame in self._open_frames():
                conn.sendall(encoder.update(frame))
                sent += 1
                if on_frame is not None:
                    on_frame(frame)
                if self.fps:
                    due += 1.0 / self.fps
                    time.sleep(max(0.0, due - time.time()))
        except (socket.error, OSError) as e:
            if e.errno not in (errno.EPIPE, errno.ECONNRESET):
                raise
            return sent, "the client closed the connection"
        return sent, None

    def close(self):
        self._listener.close()
