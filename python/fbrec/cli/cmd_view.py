"""fbrec view DIR | tcp://host:port: a window that plays a recording or shows a live source."""

from __future__ import absolute_import, division

import os

from fbrec.cli import console, sources, viewer
from fbrec.cli.extras import need
from fbrec.timeline import Timeline


def add_parser(subparsers):
    parser = subparsers.add_parser(
        "view", help="play a recording, or show a live source, in a window",
        description="Plays a recording (seeking through its keyframe index) or shows a live "
                    "source in a window, painting only the tiles that changed. Keys: space "
                    "pause, left/right seek 10 s on the recording's clock, n skip to the next "
                    "change, +/- speed, g grey, s snapshot (PNG in --snapshot-dir), q quit.")
    parser.add_argument("source", help="a recording's directory, or tcp://host:port")
    console.add_scale_option(parser, what="show the module's exact shrink by S")
    parser.add_argument("--speed", type=float, default=1.0, choices=viewer.SPEEDS,
                        help="playback speed to start with")
    console.add_idle_limit_option(parser)
    parser.add_argument("--snapshot-dir", default=".", metavar="DIR",
                        help="where the s key writes PNG files (default: here)")
    parser.set_defaults(run=run)
    return parser


def open_source(source, speed=1.0, idle_limit=None):
    if sources.kind_of(source) == sources.LIVE:
        return viewer.LiveSource(source)
    return viewer.RecordingSource(Timeline(source, report=console.note), speed, idle_limit)


def run(args):
    # pygame greets on stdout unless told not to; stdout carries the results.
    os.environ.setdefault("PYGAME_HIDE_SUPPORT_PROMPT", "1")
    pygame = need("pygame", "view")
    if not os.path.isdir(args.snapshot_dir):
        os.makedirs(args.snapshot_dir)
    window = viewer.Viewer(pygame, open_source(args.source, args.speed, args.idle_limit), scale=args.scale,
                           snapshot_dir=args.snapshot_dir)
    window.run()
    for path in window.snapshots:
        print(path)
    return 0
