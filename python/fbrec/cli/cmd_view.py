"""fbrec view DIR | tcp://host:port: a window that plays a recording or shows a live source."""

from __future__ import absolute_import, division

import os

from fbrec.account import IDLE_SECONDS
from fbrec.cli import console, sources, viewer
from fbrec.cli.extras import need
from fbrec.errors import UsageError
from fbrec.timeline import Timeline


def add_parser(subparsers):
    parser = subparsers.add_parser(
        "view", help="play a recording, or show a live source, in a window",
        description="Plays a recording, on its own clock, or shows a live source in a "
                    "window. Keys: space "
                    "pause, left/right seek 10 s on the recording's clock, n skip to the next "
                    "change, +/- speed, g grey, i skip idle stretches, s snapshot (PNG in "
                    "--snapshot-dir), q quit. Below a recording's picture a bar shows where "
                    "it is, when the screen changed and where it stood idle, and its markers; "
                    "a click seeks.")
    parser.add_argument("source", metavar="SOURCE", help="a recording's directory, or tcp://host:port")
    console.add_scale_option(parser, what="show the picture shrunk by S")
    parser.add_argument("--speed", type=float, default=1.0, choices=viewer.SPEEDS,
                        help="playback speed to start with")
    console.add_idle_option(parser)
    parser.add_argument("--skip-idle", action="store_true",
                        help="start skipping idle stretches: each is left for the next change "
                             "once it has lasted the idle threshold (the i key toggles it)")
    parser.add_argument("--idle-limit", type=console.positive_seconds, metavar="SECONDS",
                        help="the same as --idle SECONDS --skip-idle")
    parser.add_argument("--snapshot-dir", default=".", metavar="DIR",
                        help="where the s key writes PNG files (default: here)")
    parser.set_defaults(run=run)
    return parser


def open_source(source, speed=1.0, idle=IDLE_SECONDS, skip_idle=False):
    if sources.kind_of(source) == sources.LIVE:
        return viewer.LiveSource(source)
    shown = viewer.RecordingSource(Timeline(source, report=console.note), speed, idle, skip_idle)
    if shown.account.marks_problem:
        console.note(shown.account.marks_damage())
    return shown


def _idle(args):
    """(threshold, skip) from --idle, --skip-idle and --idle-limit, the latter's old spelling."""
    if args.idle_limit is None:
        return args.idle, args.skip_idle
    if args.idle not in (IDLE_SECONDS, args.idle_limit):
        raise UsageError("--idle-limit %g is --idle %g --skip-idle: give one of --idle and "
                         "--idle-limit" % (args.idle_limit, args.idle_limit))
    return args.idle_limit, True


def run(args):
    # pygame greets on stdout unless told not to; stdout carries the results.
    os.environ.setdefault("PYGAME_HIDE_SUPPORT_PROMPT", "1")
    pygame = need("pygame", "view")
    if not os.path.isdir(args.snapshot_dir):
        os.makedirs(args.snapshot_dir)
    idle, skip_idle = _idle(args)
    window = viewer.Viewer(pygame, open_source(args.source, args.speed, idle, skip_idle),
                           scale=args.scale, snapshot_dir=args.snapshot_dir)
    window.run()
    for path in window.snapshots:
        print(path)
    return 0
