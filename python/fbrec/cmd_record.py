"""fbrec record SOURCE DIR: records a tile stream into a new recording directory."""

from __future__ import absolute_import, division, print_function

import argparse
import io
import signal
import socket
import sys
import time

import fbext

from fbrec import console, server
from fbrec.errors import FbrecError
from fbrec.recording import Writer, count_changed_tiles
from fbrec.stream import BLOCK_BYTES, BlockFramer

# Default for --chunk-bytes: what one read asks for, so no recorded chunk is larger.
READ_BYTES = 1024 * 1024


def add_parser(subparsers):
    p = subparsers.add_parser(
        "record", help="record a tile stream into a recording directory",
        description="Records a tile stream into DIR, one raw data file per chunk handed to the "
                    "decoder (always whole 512-byte blocks), with its head file kept current.")
    p.add_argument("source", metavar="SOURCE",
                   help="tcp://HOST:PORT of a live source, a raw stream file, or - for stdin")
    p.add_argument("directory", metavar="DIR", help="the recording directory to create")
    p.add_argument("--size", type=console.frame_size, metavar="WxH",
                   help="frame size, for a source without a greeting (a file or -)")
    p.add_argument("--seconds", type=console.positive_seconds, help="stop after this long")
    p.add_argument("--keep", type=console.positive_seconds, metavar="SECONDS",
                   help="rolling window: keep only the newest SECONDS of the recording")
    p.add_argument("--chunk-bytes", type=_chunk_bytes, default=READ_BYTES, metavar="N",
                   help="read at most N bytes at a time, a multiple of 512 (default %d); each "
                        "read's whole blocks become one raw data file" % READ_BYTES)
    p.add_argument("--force", action="store_true", help="replace an existing recording in DIR")
    p.set_defaults(run=run, parser=p)


def _chunk_bytes(text):
    if not text.isdigit() or int(text) <= 0 or int(text) % BLOCK_BYTES:
        raise argparse.ArgumentTypeError("%r is not a positive multiple of %d" % (text, BLOCK_BYTES))
    return int(text)


class _Stop(Exception):
    """SIGTERM (or SIGINT) arrived: end the recording cleanly."""


class _Input(object):
    """The source as read(n) -> bytes ('' at its end), with a name for messages."""

    def __init__(self, source, size, parser, read_bytes):
        self.name, self.sock, self.file = source, None, None
        self.read_bytes = read_bytes
        if source.startswith("tcp://"):
            self.sock, greeted = server.connect(source)
            if size and size != greeted:
                raise FbrecError("%s: sends frames of %dx%d, not the %dx%d of --size"
                                 % ((source,) + greeted + size))
            self.size = greeted
            # Wakes the loop now and then, so that --seconds holds while the source is quiet.
            self.sock.settimeout(0.5)
            return
        if size is None:
            parser.error("--size WxH is needed for %s: only a live source sends its frame size"
                         % ("stdin" if source == "-" else source))
        self.size = size
        if source == "-":
            self.name, self.file = "stdin", io.open(sys.stdin.fileno(), "rb", closefd=False)
        else:
            try:
                self.file = io.open(source, "rb")
            except (IOError, OSError) as e:
                raise FbrecError("%s: %s" % (source, e.strerror))

    def read(self):
        """The next bytes; b"" at the source's end, None when a live source was quiet."""
        try:
            if self.sock is not None:
                return self.sock.recv(self.read_bytes)
            return self.file.read1(self.read_bytes)
        except socket.timeout:
            return None
        except (socket.error, OSError) as e:
            raise _SourceLost("%s: %s" % (self.name, e.strerror or e))

    def close(self):
        if self.sock is not None:
            self.sock.close()
        if self.file is not None:
            self.file.close()


class _SourceLost(Exception):
    pass


def run(args):
    source = _Input(args.source, args.size, args.parser, args.chunk_bytes)
    try:
        return _record(args, source)
    finally:
        source.close()


def _record(args, source):
    width, height = source.size
    writer = Writer(args.directory, width, height, keep_seconds=args.keep, replace=args.force)
    tiles_w, tiles_h = (width + 15) // 16, (height + 15) // 16
    status = console.Status()
    framer = BlockFramer()
    started = time.time()
    totals = {"chunks": 0, "tiles": 0}
    in_append = [False]
    stopping = [False]

    def on_signal(signum, frame):
        stopping[0] = True
        if not in_append[0]:
            raise _Stop()

    def append(chunk):
        in_append[0] = True
        try:
            writer.append(chunk)
        finally:
            in_append[0] = False
        totals["chunks"] += 1
        totals["tiles"] += count_changed_tiles(tiles_w, tiles_h)
        if stopping[0]:
            raise _Stop()

    def line():
        elapsed = max(time.time() - started, 1e-6)
        return "%s: %d chunks, %.1f MB, %d tiles/s, %.1f s" % (
            args.directory, totals["chunks"], framer.total / 1e6, totals["tiles"] / elapsed, elapsed)

    old = [signal.signal(s, on_signal) for s in (signal.SIGTERM, signal.SIGINT)]
    problem = None
    source_ended = False  # else --seconds or a signal cut the stream, maybe inside a record
    try:
        try:
            while args.seconds is None or time.time() - started < args.seconds:
                data = source.read()
                if data is None:
                    continue
                if not data:
                    source_ended = True
                    break
                chunk = framer.feed(data)
                if chunk:
                    append(chunk)
                status.show(line())
            rest = framer.flush()
            if rest:
                append(rest)
        except _SourceLost as e:
            problem, source_ended = str(e), True
            rest = framer.flush()
            if rest:
                append(rest)
        except _Stop:
            console.note("%s: stopped by signal; closing the recording" % args.directory)
        except FbrecError as e:
            problem = "%s; the recording ends before it" % e
    finally:
        for s, handler in zip((signal.SIGTERM, signal.SIGINT), old):
            signal.signal(s, handler)
        status.done(line())
        try:
            writer.close()
        except FbrecError as e:
            # The files written are whole; a reader takes up those the head file misses.
            problem = "; ".join(filter(None, [problem, "%s; the files written stay readable" % e]))
    problem = problem or _stream_problem(source, writer, source_ended)
    print("recorded %s: files %d to %d, %d bytes of stream, %d s"
          % (args.directory, writer.first, writer.first + writer.count - 1, framer.total,
             writer.seconds))
    if problem:
        console.note("fbrec record: " + problem)
        return 1
    return 0


def _stream_problem(source, writer, source_ended):
    """What was wrong with the stream recorded, or None."""
    problems = []
    _, bogus = fbext.getStats()
    if bogus:
        problems.append("%d tile records outside the %dx%d grid: garbage, or not the frame size"
                        % (bogus & 0xFFFFFFFF, writer.width, writer.height))
    needed, size = fbext.record()
    if needed and source_ended:
        problems.append("the stream ended inside a raw tile record (%d of %d bytes); the rest "
                        "is recorded" % (size, needed))
    return "%s: %s" % (source.name, "; ".join(problems)) if problems else None
