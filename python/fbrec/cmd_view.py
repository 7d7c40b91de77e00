"""fbrec view DIR | tcp://host:port: a window that plays a recording or shows a live source."""

from __future__ import absolute_import, division

import os
import sys

from fbrec import options
from fbrec.extras import need
from fbrec.timeline import Timeline


def add_parser(subparsers):
    parser = subparsers.add_parser(
        "view", help="play a recording, or show a live source, in a window",
        description="Plays a recording (seeking through its keyframe index) or shows a live "
                    "source in a window, painting only the tiles that changed. Keys: space "
                    "pause, left/right seek 10 s, +/- speed, g grey, s snapshot (PNG in "
                    "--snapshot-dir), q quit.")
    parser.add_argument("source", help="a recording's directory, or tcp://host:port")
    parser.add_argument("--scale", type=options.scale, default=1.0, metavar="S",
                        help="show the module's exact shrink by S (%g to 1)" % options.SMALLEST_SCALE)
    parser.add_argument("--speed", type=float, default=1.0, choices=(0.25, 0.5, 1.0, 2.0, 4.0, 8.0, 16.0),
                        help="playback speed to start with")
    parser.add_argument("--snapshot-dir", default=".", metavar="DIR",
                        help="where the s key writes PNG files (default: here)")
    parser.set_defaults(run=run)
    return parser


def open_source(source, speed=1.0):
    from fbrec import viewer
    if source.startswith("tcp://"):
        return viewer.LiveSource(source)
    report = lambda message: sys.stderr.write(message + "\n")  # noqa: E731
    return viewer.RecordingSource(Timeline(source, report=report), speed)


def run(args):
    # pygame greets on stdout unless told not to; stdout carries the results.
    os.environ.setdefault("PYGAME_HIDE_SUPPORT_PROMPT", "1")
    pygame = need("pygame", "view")
    numpy = need("numpy", "view")
    from fbrec import viewer
    if not os.path.isdir(args.snapshot_dir):
        os.makedirs(args.snapshot_dir)
    window = viewer.Viewer(pygame, numpy, open_source(args.source, args.speed), scale=args.scale,
                           snapshot_dir=args.snapshot_dir)
    window.run()
    for path in window.snapshots:
        print(path)
    return 0
