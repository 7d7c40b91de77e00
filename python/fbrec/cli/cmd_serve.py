"""fbrec serve SOURCE: a live tile-stream source over TCP, or the stream into a file."""

from __future__ import absolute_import, division, print_function

import itertools
import os
import sys

from fbrec import outputs
from fbrec.cli import console
from fbrec.cli.sources import open_source
from fbrec.errors import FbrecError
from fbrec.live import Server
from fbrec.stream import Encoder


def add_parser(subparsers):
    p = subparsers.add_parser(
        "serve", help="serve frames as a live tile stream over TCP",
        description="Encodes frames into the tile stream (only changed tiles; flat or raw; each "
                    "update padded to its block) and serves it on HOST:PORT after a greeting "
                    "that gives the frame size, paced at --fps. Prints the address it listens "
                    "on. SOURCE: 'synthetic', a directory of images, a video file, or "
                    "screen[:DISPLAY] for an X screen.")
    p.add_argument("source", metavar="SOURCE")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=console.port, default=0, help="port (default: any free one)")
    p.add_argument("--fps", type=console.rate, default=10.0, help="frames per second; 0: unpaced")
    p.add_argument("--frames", type=console.count, metavar="N",
                   help="end each connection after N frames")
    p.add_argument("--clients", type=console.count, default=1, metavar="N",
                   help="serve N clients one after another, then exit (0: forever)")
    p.add_argument("--last-frame", metavar="PATH",
                   help="write the last frame sent (RGB565, little-endian) to PATH")
    p.add_argument("--write", metavar="FILE",
                   help="write the stream (without greeting) to FILE instead of serving it")
    console.add_force_option(p, "FILE or PATH")
    p.set_defaults(run=run)


def run(args):
    source = open_source(args.source)
    for path in (args.write, args.last_frame):
        if path:
            console.check_output(path, args.force, into_special=True)

    def frames():
        return itertools.islice(source.frames(), args.frames)

    last = [None]
    if args.write:
        _write_stream(args.write, source, frames(), last)
    else:
        _serve(args, source, frames, last)
    if args.last_frame and last[0] is not None:
        with outputs.Writing(args.last_frame) as f:
            f.write(last[0])
    return 0


def _write_stream(path, source, frames, last):
    encoder = Encoder(source.width, source.height)
    try:
        with outputs.Writing(path) as f:
            for frame in frames:
                f.write(encoder.update(frame))
                last[0] = frame
    except (IOError, OSError) as e:
        raise FbrecError("%s: %s" % (path, e.strerror or e))
    # Where the stream went to stdout (--write /dev/stdout), the result line must not follow it.
    report = console.note if _is_stdout(path) else print
    report("wrote %s: %dx%d, %d tiles" % (path, source.width, source.height, encoder.tiles_sent))


def _is_stdout(path):
    try:
        return os.path.samestat(os.stat(path), os.fstat(sys.stdout.fileno()))
    except (OSError, ValueError):
        return False


def _serve(args, source, frames, last):
    server = Server(source.width, source.height, frames, args.host, args.port, args.fps)
    print("listening on %s (%dx%d)" % (server.url, source.width, source.height))
    sys.stdout.flush()
    try:
        served = 0
        while not args.clients or served < args.clients:
            sent, problem = server.serve_one(lambda frame: last.__setitem__(0, frame))
            served += 1
            console.note("client %d: %d frames sent%s" % (served, sent, "; " + problem if problem else ""))
    finally:
        server.close()
