"""fbrec serve SOURCE: a live tile-stream source over TCP for any number of watchers, or the
stream into a file."""

from __future__ import absolute_import, division, print_function

import itertools
import os
import resource
import signal
import sys

from fbrec import outputs
from fbrec.cli import (STOP_STATUSES, Stopped, console, deflater, ignore_later_stops,
                       restore_stop_handlers, sources)
from fbrec.errors import FbrecError, os_message
from fbrec.fanout import Server
from fbrec.live import ASK_SECONDS


def add_parser(subparsers):
    p = subparsers.add_parser(
        "serve", help="share a screen, a video or images as a live source over TCP",
        description="Shares SOURCE on HOST:PORT with every watcher that connects (fbrec view, "
                    "record or web), --fps frames a second, sending only what changed. Each "
                    "watcher first sees the whole picture, then every change; one that reads "
                    "slowly skips pictures but never sees a torn one, one that takes nothing for "
                    "--drop-after seconds is dropped. Frames are taken only while someone "
                    "watches. A watcher that asks for the stream compressed (view, record and web "
                    "do, unless --plain-stream) gets each update compressed, once for all of "
                    "them; one that does not is greeted after %g s with the plain stream. "
                    "Prints the address it listens on; runs until the frames end or it "
                    "is stopped (SIGTERM, Ctrl-C). SOURCE: %s." % (ASK_SECONDS, sources.SOURCE_HELP))
    p.add_argument("source", metavar="SOURCE")
    sources.add_source_options(p)
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=console.port, default=0, help="port (default: any free one)")
    p.add_argument("--fps", type=console.rate, default=10.0, help="frames per second; 0: unpaced")
    p.add_argument("--frames", type=console.count, metavar="N", help="end after N frames")
    p.add_argument("--clients", type=console.count, default=0, metavar="N",
                   help="accept N watchers, then exit when they have gone (default 0: no limit)")
    p.add_argument("--max-watchers", type=console.count, default=100, metavar="N",
                   help="watchers at once; more are refused (default 100)")
    p.add_argument("--drop-after", type=console.positive_seconds, default=10.0, metavar="SECONDS",
                   help="drop a watcher that takes nothing for SECONDS (default 10)")
    p.add_argument("--last-frame", metavar="PATH",
                   help="write the last frame sent (RGB565, little-endian) to PATH")
    p.add_argument("--write", metavar="FILE",
                   help="write the stream to FILE instead of serving it (without the frame size: "
                        "record it with --size)")
    console.add_force_option(p, "FILE or PATH")
    p.set_defaults(run=run)


def run(args):
    source = sources.open_source(args.source, args.region, args.fit, args.pointer)
    for path in (args.write, args.last_frame):
        if path:
            console.check_output(path, args.force, into_special=True)
    frames = itertools.islice(source.frames(), args.frames)
    encoder = source.encoder()
    if args.write:
        _write_stream(args.write, encoder, frames)
    else:
        _serve(args, encoder, frames)
    if args.last_frame and encoder.picture is not None:
        with outputs.Writing(args.last_frame) as f:
            f.write(encoder.picture)
    return 0


def _write_stream(path, encoder, frames):
    try:
        with outputs.Writing(path) as f:
            for frame in frames:
                f.write(encoder.update(frame))
    except (IOError, OSError) as e:
        raise FbrecError(os_message(path, e))
    # Where the stream went to stdout (--write /dev/stdout), the result line must not follow it.
    report = console.note if _is_stdout(path) else print
    report("wrote %s: %dx%d, %d tiles" % (path, encoder.width, encoder.height, encoder.tiles_sent))


def _is_stdout(path):
    try:
        return os.path.samestat(os.stat(path), os.fstat(sys.stdout.fileno()))
    except (OSError, ValueError):
        return False


def _serve(args, encoder, frames):
    server = Server(frames, encoder, args.host, args.port, args.fps, drop_after=args.drop_after,
                    max_watchers=args.max_watchers, note=console.note,
                    compress=deflater.compressor())
    print("listening on %s (%dx%d)" % (server.url, encoder.width, encoder.height))
    sys.stdout.flush()
    stopped = []

    def on_signal(signum, frame):
        # The watchers are let go at serve's next wake, each socket closed.
        ignore_later_stops()
        stopped.append(signum)
        server.stop()

    old = [signal.signal(s, on_signal) for s in STOP_STATUSES]
    try:
        pictures = server.serve(args.clients)
    finally:
        restore_stop_handlers(old, on_signal)
        server.close()
    console.note("served %d pictures to %d watchers, %d of them compressed (peak memory %.0f MB)"
                 % (pictures, server.joined, server.compressed_watchers, _peak_rss_kb() / 1024))
    if stopped:
        raise Stopped(stopped[0])


def _peak_rss_kb():
    # VmHWM is this program's own: ru_maxrss also counts the RSS of the process that started
    # it, as Linux keeps the larger across exec.
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except (IOError, OSError):
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
