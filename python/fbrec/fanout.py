"""The sending side of a live source: one picture served to many watchers at once.

    server = Server(frames, Encoder(width, height), fps=10)
    print(server.url)
    server.serve()              # until the frames end (or stop(), or `clients` have come and gone)

Each tick takes one frame and encodes it once; every watcher that is up to date is handed the
same update bytes. A watcher that is still taking an older update is not queued more: once it
has taken what it has, it gets one update from the picture it then holds to the newest
(Encoder.since), encoded once for all watchers as far behind. So a slow watcher skips pictures
but never gets a torn one, never holds up the others, and holds at most one update (at most a
whole picture) at any time. A watcher that joins gets the greeting, then the whole current
picture, then the updates. One that takes no bytes for `drop_after` seconds is dropped; one that
closes its end is noticed at once, since every watcher is polled for reading (past its ask,
anything readable is its end or bytes thrown away).

A watcher that asks for the compressed stream (fbrec.live) within ASK_SECONDS of joining gets
the packed greeting and every update as a frame (fbrec.packedwire), each compressed once for all
the watchers that take it, as the update itself is encoded once; one that does not is greeted
after that wait with the plain stream, the same bytes as ever.

Frames are taken only while someone watches: an unwatched screen costs nothing.

Standard library only, Python 2.7 and 3 (select.poll: Linux and other Unix systems).
"""

from __future__ import absolute_import, division

import errno
import os
import select
import socket
import time

from fbrec import packedwire, streamcodec
from fbrec.errors import FbrecError, os_message
from fbrec.live import ASK_BYTES, ASK_SECONDS, SCHEME, asked_codecs, greeting, packed_greeting
from fbrec.pacing import Pace

# What one send() offers at most: the kernel takes what fits in its buffer anyway.
SEND_BYTES = 1024 * 1024
# The kernel's send buffer per watcher: with it, a watcher that stops reading is seen as
# stalled after this much, not after the several MB the kernel would otherwise let it absorb.
SOCKET_BUFFER_BYTES = 256 * 1024
# What one read of a watcher's bytes (which mean nothing) takes at most.
_DISCARD_BYTES = 4096
_GONE = (errno.EPIPE, errno.ECONNRESET, errno.ENOTCONN, errno.ETIMEDOUT)
# A non-blocking call that did nothing this time: try again when the poller says.
_AGAIN = (errno.EAGAIN, errno.EWOULDBLOCK, errno.EINTR)
_BROKEN = select.POLLHUP | select.POLLERR | select.POLLNVAL
_NOTHING = memoryview(b"")
# accept() out of descriptors: the newcomer waits in the kernel's queue, which polls readable
# until it is taken.
_NO_DESCRIPTORS = (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM)
# Descriptors left free for everything else a server opens (the frame source's files, the
# spare below): a watcher whose socket would take one of them is refused.
RESERVED_DESCRIPTORS = 16
# Connections taken off the kernel's queue in one wake, so that a burst of joiners cannot hold
# up the watchers' updates.
ACCEPTS_PER_WAKE = 64
# How long accepting rests when not even the spare descriptor can refuse a newcomer.
ACCEPT_REST_SECONDS = 0.25


def _descriptor_limit():
    try:
        import resource
        soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    except (ImportError, ValueError, OSError):
        return None
    return None if soft == resource.RLIM_INFINITY else soft


def _spare_descriptor():
    try:
        return os.open(os.devnull, os.O_RDONLY)
    except OSError:
        return None


class _Watcher(object):
    def __init__(self, sock, peer, number, now):
        self.sock, self.peer, self.number = sock, peer, number
        self.pending, self.offset = _NOTHING, 0
        self.seen = 0        # the version the watcher holds once its pending bytes are sent
        self.target = 0      # the version those bytes bring it to
        self.asking = True       # not greeted yet: its ask may still come, until answer_by
        self.ask, self.answer_by = b"", now + ASK_SECONDS
        self.codec = None        # the codec its stream is compressed by; None: the plain stream
        self.greeted = False
        self.polled_out = False  # registered for POLLOUT: only while the kernel's buffer is full
        self.progress_at = now
        self.bytes_sent = self.pictures = 0

    @property
    def name(self):
        return "watcher %d (%s:%d)" % ((self.number,) + tuple(self.peer[:2]))

    @property
    def busy(self):
        return self.offset < len(self.pending)


class Server(object):
    """Listens on host:port (port 0: any free one) and serves the frames to every watcher.

    frames: an iterable of frames the encoder takes; encoder: stream.Encoder or one with its
    update/since/version face. note(text) is told of joins, departures and drops. compress:
    what makes the compressed stream's frames of updates (packedwire.frame's compress).
    """

    def __init__(self, frames, encoder, host="127.0.0.1", port=0, fps=10.0, drop_after=10.0,
                 max_watchers=100, note=None, clock=time.time, compress=streamcodec.compress):
        self.encoder, self.fps = encoder, fps
        self._compress = compress
        self.width, self.height = encoder.width, encoder.height
        self.drop_after, self.max_watchers = drop_after, max_watchers
        self._frames = iter(frames)
        self._note = note or (lambda text: None)
        self._clock = clock
        self._pace = Pace(fps, self._note)
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            self._listener.bind((host, port))
        except (socket.error, OSError) as e:
            self._listener.close()
            raise FbrecError(os_message("%s:%d" % (host, port), e))
        # Room in the kernel's queue for a burst of every watcher allowed and as many more to
        # refuse: past it, a joiner's connection waits a second for its retry.
        self._listener.listen(max(128, 2 * max_watchers))
        self._listener.setblocking(False)
        self.address = self._listener.getsockname()
        self._poller = select.poll()
        self._poller.register(self._listener, select.POLLIN)
        self._accepting = True
        limit = _descriptor_limit()
        self._descriptor_ceiling = None if limit is None else limit - RESERVED_DESCRIPTORS
        # Held to be given up when accept() finds no descriptor: with it the newcomer is taken
        # off the queue and refused, instead of polling readable for ever.
        self._spare = _spare_descriptor()
        self._resting_until = None
        self._watchers = {}          # fd -> _Watcher
        self._since = {}             # version -> update to the current picture, this version only
        self._packed = {}            # version -> that update's frame, once a watcher took it
        self._cached_version = None
        self.packed_updates = 0      # frames compressed
        self.compressed_watchers = 0  # watchers greeted with the compressed stream
        self._ended = self._stopping = False
        self.joined = 0
        self.pictures = 0            # frames taken that changed the picture
        self.ticks = 0

    @property
    def url(self):
        return SCHEME + "%s:%d" % self.address

    def stop(self):
        """Ends serve() at its next wake: safe from a signal handler."""
        self._stopping = True

    def serve(self, clients=0):
        """Serves until the frames end (every watcher then given the last picture), stop() is
        called, or `clients` watchers (0: no limit) have joined and all gone."""
        self._clients = clients
        due = None
        try:
            while not self._stopping:
                if not self._accepting and not self._watchers:
                    break
                now = self._clock()
                if self._resting_until is not None and now >= self._resting_until:
                    self._resting_until = None
                    self._poller.modify(self._listener, select.POLLIN)
                if due is None and self._watching() and not self._ended:
                    due = now
                wait = self._wait_seconds(now, due)
                for fd, event in self._poll(wait):
                    self._handle(fd, event)
                now = self._clock()
                if not self._watching():
                    due = None  # nobody watches: take no frames
                    self._pace.restart()
                elif due is not None and now >= due:
                    self._tick()
                    due = self._pace.next_due(due, now) if self.fps else now
                    if self._ended:
                        due = None
                now = self._clock()
                self._answer_late(now)
                self._drop_stalled(now)
        finally:
            for watcher in list(self._watchers.values()):
                self._forget(watcher)
        return self.pictures

    def _watching(self):
        # One still to be greeted is not watching yet: it is given the picture of when it is.
        return any(not w.asking for w in self._watchers.values())

    def _wait_seconds(self, now, due):
        waits = [w.progress_at + self.drop_after - now for w in self._watchers.values() if w.busy]
        waits += [w.answer_by - now for w in self._watchers.values() if w.asking]
        if due is not None:
            waits.append(due - now)
        if self._resting_until is not None:
            waits.append(self._resting_until - now)
        return max(0.0, min(waits)) if waits else 0.5

    def _poll(self, seconds):
        try:
            return self._poller.poll(int(seconds * 1000 + 0.999))
        except (select.error, OSError) as e:
            if e.args[0] == errno.EINTR:  # 2.7 does not retry after a signal
                return []
            raise

    def _handle(self, fd, event):
        if self._accepting and fd == self._listener.fileno():
            for _ in range(ACCEPTS_PER_WAKE):
                if not self._accepting or not self._accept():
                    break
            return
        watcher = self._watchers.get(fd)
        if watcher is None:
            return
        if event & (select.POLLIN | _BROKEN):
            if watcher.asking:
                self._read_ask(watcher)
                return
            if not self._discard_input(watcher):
                return
        if event & select.POLLOUT:
            self._send(watcher)

    def _accept(self):
        """Takes one connection off the queue; False when there was none to take."""
        try:
            sock, peer = self._listener.accept()
        except (socket.error, OSError) as e:
            if e.args[0] in _NO_DESCRIPTORS:
                self._refuse_without_descriptor(e)
                return False
            if e.args[0] in (errno.EAGAIN, errno.EWOULDBLOCK, errno.EINTR):
                return False
            if e.args[0] == errno.ECONNABORTED:
                return True
            raise
        if len(self._watchers) >= self.max_watchers:
            self._note("refused %s:%d: %d watchers already" % (peer[0], peer[1], self.max_watchers))
            sock.close()
            return True
        if self._descriptor_ceiling is not None and sock.fileno() >= self._descriptor_ceiling:
            # Descriptors are handed out lowest first: every one below this is in use.
            self._note("refused %s:%d: too few file descriptors left (%d watchers)"
                       % (peer[0], peer[1], len(self._watchers)))
            sock.close()
            return True
        self.joined += 1
        sock.setblocking(False)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SOCKET_BUFFER_BYTES)
        watcher = _Watcher(sock, peer, self.joined, self._clock())
        self._watchers[sock.fileno()] = watcher
        self._poller.register(sock, select.POLLIN)
        self._note("%s joined" % watcher.name)
        if self._clients and self.joined >= self._clients:
            self._close_listener()
        self._read_ask(watcher)  # it often came with the connection
        return True

    def _refuse_without_descriptor(self, error):
        """Refuses the newcomer that accept() had no descriptor for, through the spare one;
        without a spare, rests from accepting for a moment rather than poll a full queue."""
        why = getattr(error, "strerror", None) or error
        if self._spare is not None:
            os.close(self._spare)
            self._spare = None
            try:
                sock, peer = self._listener.accept()
            except (socket.error, OSError):
                pass
            else:
                sock.close()
                self._note("refused %s:%d: %s" % (peer[0], peer[1], why))
            self._spare = _spare_descriptor()
            if self._spare is not None:
                return
        if self._resting_until is None:
            self._note("not accepting for %g s: %s" % (ACCEPT_REST_SECONDS, why))
            self._resting_until = self._clock() + ACCEPT_REST_SECONDS
            self._poller.modify(self._listener, 0)

    def _close_listener(self):
        if self._accepting:
            self._accepting = False
            self._resting_until = None
            self._poller.unregister(self._listener)
            self._listener.close()
        if self._spare is not None:
            os.close(self._spare)
            self._spare = None

    def _read_ask(self, watcher):
        """Reads what an ungreeted watcher sent, and greets it once that is a whole ask or
        cannot become one."""
        try:
            got = watcher.sock.recv(ASK_BYTES - len(watcher.ask))
        except (socket.error, OSError) as e:
            if e.args[0] in _AGAIN:
                return
            if e.args[0] not in _GONE:
                raise
            got = b""
        if not got:
            self._left(watcher)
            return
        watcher.ask += got
        codecs = asked_codecs(watcher.ask)
        if codecs is not None:
            self._greet(watcher, streamcodec.CODEC if streamcodec.CODEC in codecs else None)

    def _answer_late(self, now):
        for watcher in list(self._watchers.values()):
            if watcher.asking and now >= watcher.answer_by:
                self._greet(watcher, None)

    def _greet(self, watcher, codec):
        watcher.asking, watcher.codec = False, codec
        self.compressed_watchers += codec is not None
        watcher.pending = memoryview(greeting(self.width, self.height) if codec is None
                                     else packed_greeting(self.width, self.height, codec))
        watcher.progress_at = self._clock()
        self._send(watcher)

    def _discard_input(self, watcher):
        """Reads what a watcher sent; False when it has gone."""
        try:
            if watcher.sock.recv(_DISCARD_BYTES):
                return True
        except (socket.error, OSError) as e:
            if e.args[0] in _AGAIN:
                return True
            if e.args[0] not in _GONE:
                raise
        self._left(watcher)
        return False

    def _left(self, watcher):
        self._note("%s left after %d pictures" % (watcher.name, watcher.pictures))
        self._forget(watcher)

    def _tick(self):
        self.ticks += 1
        frame = next(self._frames, None)
        if frame is None:
            self._ended = True
            self._close_listener()
        else:
            before = self.encoder.version
            update = self.encoder.update(frame)
            if self.encoder.version != before:
                self.pictures += 1
                # Those holding the picture before get this very update: encoded once.
                self._since, self._packed = {before: update}, {}
                self._cached_version = self.encoder.version
        for watcher in list(self._watchers.values()):
            if not watcher.busy:
                self._refill(watcher)

    def _update_since(self, version):
        if self._cached_version != self.encoder.version:
            self._since, self._packed, self._cached_version = {}, {}, self.encoder.version
        update = self._since.get(version)
        if update is None:
            update = self._since[version] = self.encoder.since(version)
        return update

    def _frame_since(self, version):
        """_update_since's update as a frame of the compressed stream, compressed once."""
        update = self._update_since(version)
        framed = self._packed.get(version)
        if framed is None and len(update):
            framed = self._packed[version] = packedwire.frame(update, self._compress)
            self.packed_updates += 1
        return framed or b""

    def _refill(self, watcher):
        """Gives an idle watcher what brings it to the current picture; sends what it can."""
        if watcher.asking:
            return
        current = self.encoder.version
        if watcher.seen < current:
            update = self._update_since(watcher.seen) if watcher.codec is None \
                else self._frame_since(watcher.seen)
            watcher.pending, watcher.offset = memoryview(update), 0
            watcher.target = current
            watcher.progress_at = self._clock()
            self._send(watcher)
        elif self._ended:
            self._note("%s given the last picture after %d pictures" % (watcher.name, watcher.pictures))
            self._forget(watcher, finished=True)

    def _send(self, watcher):
        """Sends what the kernel takes of a watcher's pending bytes; refills it when they are all
        gone, or polls for room when not."""
        if not watcher.busy:
            return
        sock, pending, start = watcher.sock, watcher.pending, watcher.offset
        try:
            while watcher.offset < len(pending):
                sent = sock.send(pending[watcher.offset:watcher.offset + SEND_BYTES])
                watcher.offset += sent
                watcher.bytes_sent += sent
        except (socket.error, OSError) as e:
            if e.args[0] not in _AGAIN:
                if e.args[0] not in _GONE:
                    raise
                self._left(watcher)
                return
        if watcher.offset > start:
            watcher.progress_at = self._clock()
        if watcher.offset < len(pending):
            self._poll_out(watcher, True)
            return
        if watcher.greeted:
            watcher.pictures += 1
            watcher.seen = watcher.target
        watcher.greeted = True
        watcher.pending, watcher.offset = _NOTHING, 0
        self._poll_out(watcher, False)
        if watcher.seen < self.encoder.version or self._ended:
            self._refill(watcher)

    def _poll_out(self, watcher, wanted):
        if watcher.polled_out != wanted:
            watcher.polled_out = wanted
            self._poller.modify(watcher.sock, select.POLLIN | (select.POLLOUT if wanted else 0))

    def _drop_stalled(self, now):
        for watcher in list(self._watchers.values()):
            if watcher.busy and now - watcher.progress_at >= self.drop_after:
                self._note("%s dropped: took nothing for %g s (%d pictures, %d bytes)"
                           % (watcher.name, self.drop_after, watcher.pictures, watcher.bytes_sent))
                self._forget(watcher)

    def _forget(self, watcher, finished=False):
        fd = watcher.sock.fileno()
        if self._watchers.pop(fd, None) is None:
            return
        self._poller.unregister(fd)
        if finished:
            try:
                watcher.sock.shutdown(socket.SHUT_WR)
            except (socket.error, OSError):
                pass
        watcher.sock.close()

    def close(self):
        self._close_listener()
        for watcher in list(self._watchers.values()):
            self._forget(watcher)
