"""fbrec record SOURCE DIR: records a tile stream, or a frame source encoded in this process,
into a new recording directory."""

from __future__ import absolute_import, division, print_function

import io
import os
import signal
import sys
import time

import fbext

from fbrec import layout
from fbrec.cli import (STOP_STATUSES, Stopped, console, ignore_later_stops, restore_stop_handlers,
                       sources, textfollow)
from fbrec.errors import FbrecError, os_message
from fbrec.geometry import tile_grid
from fbrec.live import READ_BYTES, Receiver
from fbrec.ocr import Tesseract
from fbrec.livedecoder import LiveDecoder
from fbrec.pacing import Pace
from fbrec.recording import Writer, count_changed_tiles


def add_parser(subparsers):
    p = subparsers.add_parser(
        "record", help="record a live source, a screen, a video or images into a directory",
        description="Records SOURCE into the recording directory DIR until the source ends,"
                    " --seconds have passed or Ctrl-C. Each file is written whole with its "
                    "time, so a recording stopped or killed at any moment keeps what it had. A "
                    "frame source (what serve takes) is read here, --fps frames a second: each "
                    "frame's change becomes one file, the first the whole picture.")
    p.add_argument("source", metavar="SOURCE",
                   help="tcp://HOST:PORT of a live source, a raw stream file (with --size), - "
                        "for stdin, or a frame source: " + sources.SOURCE_HELP)
    p.add_argument("directory", metavar="DIR", help="the recording directory to create")
    p.add_argument("--size", type=console.frame_size, metavar="WxH",
                   help="frame size, for a source without a greeting (a file or -)")
    p.add_argument("--seconds", type=console.positive_seconds,
                   help="stop when the recording is this long: this many seconds after its first "
                        "file (what comes later is not recorded), or after this long without any")
    p.add_argument("--keep", type=console.positive_seconds, metavar="SECONDS",
                   help="rolling window: keep only the newest SECONDS of the recording "
                        "(export --follow goes on past the files removed)")
    p.add_argument("--chunk-bytes", type=console.chunk_bytes, default=READ_BYTES, metavar="N",
                   help="read at most N bytes of a stream at a time, a multiple of 512 (default "
                        "%d); each read becomes one file of the recording" % READ_BYTES)
    p.add_argument("--force", action="store_true", help="replace an existing recording in DIR")
    p.add_argument("--uncompressed", action="store_true",
                   help="write the bare layout's data files (chunk header and stream), which "
                        "other readers of N.out files know; `fbrec pack` compresses them later")
    p.add_argument("--sign", metavar="KEYFILE",
                   help="sign the recording when it closes with the Ed25519 private key in "
                        "KEYFILE (fbrec verify --make-key makes one; verify --key checks it)")
    p.add_argument("--fps", type=console.positive, default=10.0,
                   help="frames a second taken from a frame source (default 10)")
    p.add_argument("--text", action="store_true",
                   help="read the text on screen as the recording goes, into DIR/%s, which "
                        "fbrec search searches (a process of its own; needs Debian's "
                        "tesseract-ocr; not with --keep)" % layout.TEXT_NAME)
    sources.add_source_options(p)
    console.add_plain_stream_option(p)
    p.set_defaults(run=run, parser=p)


class _Late(Exception):
    """A chunk came after --seconds ended the recording at `end` (the writer's clock)."""

    def __init__(self, end):
        Exception.__init__(self, end)
        self.end = end


# A file with one of these suffixes is a video; any other is a raw stream (which needs --size).
VIDEO_SUFFIXES = (".mp4", ".mkv", ".webm", ".mov", ".avi", ".m4v", ".mpg", ".mpeg", ".ogv")


class LocalSource(object):
    """A frame source recorded in this process, with the Receiver's face: at each tick of
    `fps` it takes one frame and hands on its update (only the changed tiles, the first one the
    whole picture), whole blocks as the encoder pads them; a frame that changes nothing gives
    nothing to record."""

    def __init__(self, source, fps, note=console.note):
        self.name, self.size = source.name, (source.width, source.height)
        self._frames = source.frames()
        self._encoder = source.encoder()
        self._pace = Pace(fps, note, source.name)
        self._due = None
        self.total = 0
        self.ended = False
        self.problem = None

    def receive(self, timeout=None):
        now = time.time()
        if self._due is None:
            self._due = now
        if timeout is not None and self._due - now > timeout:
            time.sleep(timeout)
            return b""
        time.sleep(max(0.0, self._due - now))
        frame = next(self._frames, None)
        if frame is None:
            self.ended = True
            return b""
        self._due = self._pace.next_due(self._due, time.time())
        update = self._encoder.update(frame)
        self.total += len(update)
        return update

    def flush(self):
        return b""

    def close(self):
        self._frames.close()


def open_input(args):
    """The Receiver of a live source, a stream file or stdin, or a LocalSource."""
    source, size, parser = args.source, args.size, args.parser
    if sources.kind_of(source) in (sources.LIVE, sources.STDIN) or size:
        if args.region or args.fit:
            parser.error("--region and --fit are for frame sources, not %s" % source)
        return open_stream(source, size, parser, args.chunk_bytes, args.compressed)
    if os.path.isfile(source) and not source.lower().endswith(VIDEO_SUFFIXES):
        parser.error("--size WxH is needed for %s: only a live source sends its frame size "
                     "(a video file is known by its suffix: %s)" % (source, " ".join(VIDEO_SUFFIXES)))
    return LocalSource(sources.open_source(source, args.region, args.fit, args.pointer), args.fps)


def open_stream(source, size, parser, read_bytes, compressed=True):
    """The Receiver of a live source (asked for its compressed stream when `compressed`), a
    stream file or stdin."""
    kind = sources.kind_of(source)
    if kind == sources.LIVE:
        receiver = Receiver.connect(source, read_bytes=read_bytes, compressed=compressed)
        if size and size != receiver.size:
            receiver.close()
            raise FbrecError("%s: sends frames of %dx%d, not the %dx%d of --size"
                             % ((source,) + receiver.size + size))
        return receiver
    if size is None:
        parser.error("--size WxH is needed for %s: only a live source sends its frame size"
                     % ("stdin" if kind == sources.STDIN else source))
    if kind == sources.STDIN:
        return Receiver("stdin", size, file=io.open(sys.stdin.fileno(), "rb", closefd=False),
                        read_bytes=read_bytes)
    try:
        return Receiver(source, size, file=io.open(source, "rb"), read_bytes=read_bytes)
    except (IOError, OSError) as e:
        raise FbrecError(os_message(source, e))


def run(args):
    # A key that cannot sign is refused before anything is recorded.
    sign = None
    if args.sign:
        from fbrec.cli import signing
        sign = signing.load_signer(args.sign)
    if args.text:
        if args.keep is not None:
            # Times count from the first file present: the text of dropped files would
            # point nowhere, and the rest elsewhere.
            args.parser.error("--text: not with --keep")
        Tesseract().check()
    source = open_input(args)
    try:
        return _record(args, source, sign)
    finally:
        source.close()


def _record(args, source, sign):
    width, height = source.size
    writer = Writer(args.directory, width, height, keep_seconds=args.keep, replace=args.force,
                    compress=not args.uncompressed, sign=sign)
    follower = textfollow.start(args.directory) if args.text else None
    tiles_w, tiles_h = tile_grid(width, height)
    status = console.Status()
    started = time.time()
    totals = {"chunks": 0, "tiles": 0, "bytes": 0}
    in_append = [False]
    stopping = [None]  # the signal that arrived while a chunk was being stored

    def on_signal(signum, frame):
        # A chunk being stored is stored whole first, and the recording closed whole.
        ignore_later_stops()
        stopping[0] = signum
        if not in_append[0]:
            raise Stopped(signum)

    def append(chunk, now=None):
        in_append[0] = True
        try:
            writer.append(chunk, now)
        finally:
            in_append[0] = False
        totals["chunks"] += 1
        totals["bytes"] += len(chunk)
        totals["tiles"] += count_changed_tiles(tiles_w, tiles_h)
        if stopping[0]:
            raise Stopped(stopping[0])

    def line():
        elapsed = max(time.time() - started, 1e-6)
        return "%s: %d chunks, %.1f MB, %d tiles/s, %.1f s" % (
            args.directory, totals["chunks"], source.total / 1e6, totals["tiles"] / elapsed, elapsed)

    old = [signal.signal(s, on_signal) for s in STOP_STATUSES]
    problem = stopped = None
    waiting_since = writer.clock()
    deadline = None  # the clock's reading where --seconds ended the recording
    late = False  # stream bytes came after it
    flushed_at = [None]  # the time the bytes of a block cut at the end are stored at

    def until():
        # The recording's clock starts at its first file: N seconds of it end N seconds after
        # that (on the writer's clock, which the file times are read on); before the first
        # file, N seconds of waiting for one end it empty.
        if args.seconds is None:
            return None
        origin = writer.first_arrival
        return (waiting_since if origin is None else origin) + args.seconds

    def timed(chunk):
        # Each chunk is stored at the time it came; what came after the end is not recorded,
        # nor the block it may have begun or ended.
        now = writer.clock() if flushed_at[0] is None else flushed_at[0]
        end = until()
        if end is not None and now > end:
            raise _Late(end)
        append(chunk, now)

    decoder = LiveDecoder(source, sink=timed)  # the writer decodes what it stores
    try:
        try:
            try:
                while True:
                    end = until()
                    # Wakes now and then, so that --seconds holds while the source is quiet.
                    wait = 0.5 if end is None else min(0.5, end - writer.clock())
                    if wait <= 0:
                        deadline = end
                        break
                    decoder.step(wait)
                    if decoder.ended:
                        break
                    status.show(line())
            except _Late as e:
                deadline, late = e.end, True
            if not late:
                # --seconds or a signal cut the stream, maybe inside a block: what had come of
                # it had arrived by the end.
                flushed_at[0] = deadline
                decoder.finish()
            if decoder.problem:
                problem = "%s; the recording ends there, what came before kept" % decoder.problem
        except Stopped as e:
            stopped = e
            console.note("%s: stopped by signal; closing the recording" % args.directory)
        except FbrecError as e:
            problem = "%s; the recording ends before it" % e
    finally:
        in_append[0] = True
        status.done(line())
        try:
            writer.close(deadline)
        except FbrecError as e:
            # The files written are whole; a reader takes up those the head file misses.
            problem = "; ".join(filter(None, [problem, "%s; the files written stay readable" % e]))
        finally:
            in_append[0] = False
            restore_stop_handlers(old, on_signal)
    if stopping[0] and stopped is None:
        stopped = Stopped(stopping[0])  # it came while the recording was closed
    problem = "; ".join(filter(None, [_stream_problem(source, writer), problem]))
    if follower is not None and not textfollow.finish(follower, console.note):
        problem = "; ".join(filter(None, [problem, "its text is not read whole"]))
    wire = " (%d compressed on the wire)" % source.wire_total \
        if getattr(source, "compressed", False) else ""
    print("recorded %s: files %d to %d, %d bytes of stream%s, %d s"
          % (args.directory, writer.first, writer.first + writer.count - 1, totals["bytes"],
             wire, writer.seconds))
    if problem:
        console.note("fbrec record: " + problem)
    if stopped is not None:
        raise stopped
    return 1 if problem else 0


def _stream_problem(source, writer):
    """What was wrong with the stream recorded, or None."""
    problems = []
    _, bogus = fbext.getStats()
    if bogus:
        problems.append("%d tile records outside the %dx%d grid: garbage, or not the frame size"
                        % (bogus & 0xFFFFFFFF, writer.width, writer.height))
    needed, size = fbext.record()
    if needed and source.ended:
        problems.append("the stream ended inside a raw tile record (%d of %d bytes); the rest "
                        "is recorded" % (size, needed))
    return "%s: %s" % (source.name, "; ".join(problems)) if problems else None
