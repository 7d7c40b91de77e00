"""fbrec view DIR | tcp://host:port: a window that plays a recording or shows a live source."""

from __future__ import absolute_import, division

import os
import sys
import tempfile

from fbrec.account import IDLE_SECONDS
from fbrec.cli import console, sources, viewer
from fbrec.cli.extras import need
from fbrec.errors import FbrecError, UsageError
from fbrec.timeline import Timeline


def add_parser(subparsers):
    parser = subparsers.add_parser(
        "view", help="play a recording, or show a live source, in a window",
        description="Plays a recording, on its own clock, or shows a live source in a "
                    "window. Keys: space "
                    "pause, left/right seek 10 s on the recording's clock, n skip to the next "
                    "change, +/- speed, g grey, i skip idle stretches, s snapshot (PNG in "
                    "--snapshot-dir), k keep the window open at the end (or leave), q quit. "
                    "Below a recording's picture a bar shows where it is, when the screen "
                    "changed and where it stood idle, and its markers; a click seeks. The "
                    "window closes when the recording (or the live source) ends, unless --stay "
                    "or k keeps it. Needs a display: without one (no DISPLAY or "
                    "WAYLAND_DISPLAY) it fails at once, unless SDL_VIDEODRIVER names a driver.")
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
    parser.add_argument("--stay", action="store_true",
                        help="keep the window open at the end, until q (the k key toggles it)")
    console.add_mask_options(parser)
    parser.set_defaults(run=run)
    return parser


def open_source(source, speed=1.0, idle=IDLE_SECONDS, skip_idle=False):
    if sources.kind_of(source) == sources.LIVE:
        return viewer.LiveSource(source)
    shown = viewer.RecordingSource(Timeline(source, report=console.note, full_range=True), speed, idle,
                                   skip_idle)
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


# SDL's drivers that show nothing: taken only when asked for by name (the tests' dummy), never
# as the fall-back SDL picks where no display answers (a window nobody sees, playing for ever).
UNSEEN_DRIVERS = ("offscreen", "dummy", "evdev")


def open_display(pygame):
    """Starts pygame's display; FbrecError, at once, when no window can be shown."""
    asked = os.environ.get("SDL_VIDEODRIVER")
    # The drivers SDL tries on the way print their own complaints (no Wayland socket, ...):
    # passed on only when a window opens, as a failure is said in one line.
    with tempfile.TemporaryFile() as said:
        saved = os.dup(2)
        os.dup2(said.fileno(), 2)
        try:
            pygame.display.init()
            driver = pygame.display.get_driver()
        except pygame.error as e:
            driver, problem = None, e
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        if driver is None:
            raise FbrecError("no display to show a window on (%s)" % problem)
        if driver not in UNSEEN_DRIVERS or asked:
            said.seek(0)
            sys.stderr.write(said.read().decode("utf-8", "replace"))
            return
    pygame.display.quit()
    raise FbrecError("no display to show a window on (DISPLAY is %s; SDL found only its %s "
                     "driver); SDL_VIDEODRIVER names one"
                     % (os.environ.get("DISPLAY") or "unset", driver))


def run(args):
    # pygame greets on stdout unless told not to; stdout carries the results.
    os.environ.setdefault("PYGAME_HIDE_SUPPORT_PROMPT", "1")
    # SIGINT and SIGTERM stop the command as any other (fbrec.cli), not as a window's close.
    os.environ.setdefault("SDL_NO_SIGNAL_HANDLERS", "1")
    idle, skip_idle = _idle(args)
    masks = console.masks_of(args)  # a bad mask file is refused before a window opens
    pygame = need("pygame", "view")
    open_display(pygame)
    if not os.path.isdir(args.snapshot_dir):
        os.makedirs(args.snapshot_dir)
    window = viewer.Viewer(pygame, open_source(args.source, args.speed, idle, skip_idle),
                           scale=args.scale, snapshot_dir=args.snapshot_dir, stay=args.stay,
                           masks=masks)
    try:
        window.run()
    finally:
        for path in window.snapshots:
            print(path)
    return 0
