"""What the commands share: reporting on stderr, the status line, every kind of argument, and
the check before an output is written.

Every number is checked where it is parsed (finite, in range), so a bad one is a usage error
(exit status 2) with one line, whichever command takes it.
"""

from __future__ import absolute_import, division, print_function

import argparse
import math
import re
import sys
import time

from fbrec import masks, outputs, textmasks, when
from fbrec.account import IDLE_SECONDS
from fbrec.errors import Damage, FbrecError, UsageError
from fbrec.geometry import SMALLEST_SCALE
from fbrec.layout import MAX_CHUNK_BYTES
from fbrec.stream import BLOCK_BYTES


# The lines about missing or damaged files a command passed over (fbrec.errors.Damage): the
# command's status says that what it made may be incomplete.
PASSED_OVER = []


def note(text):
    """The one way a command reports progress, a passed-over file or a warning: a line on stderr."""
    if isinstance(text, Damage):
        PASSED_OVER.append(text)
    print(text, file=sys.stderr)
    sys.stderr.flush()


class Status(object):
    """A live status line on stderr: redrawn in place on a terminal, else a plain line now and
    then. show(text) may be called as often as wanted; done(text) ends it."""

    def __init__(self, stream=None, every_seconds=None):
        self.stream = stream or sys.stderr
        self.tty = hasattr(self.stream, "isatty") and self.stream.isatty()
        self.every = every_seconds if every_seconds is not None else (0.25 if self.tty else 5.0)
        self._last = time.time()  # the first line after one period, not at once
        self._width = 0

    def show(self, text, force=False):
        now = time.time()
        if not force and now - self._last < self.every:
            return
        self._last = now
        if self.tty:
            self.stream.write("\r" + text.ljust(self._width))
            self._width = len(text)
        else:
            self.stream.write(text + "\n")
        self.stream.flush()

    def done(self, text):
        if self.tty:
            self.stream.write("\r" + text.ljust(self._width) + "\n")
        else:
            self.stream.write(text + "\n")
        self.stream.flush()


def check_output(path, force, directory=False, into_special=False):
    """FbrecError unless an output may be written to path (the rules of fbrec.outputs): a
    regular file is replaced only with force; a link, a directory with anything but frames in
    it, a device are never replaced."""
    outputs.check(path, force, directory=directory, into_special=into_special)


# Argument types: each kind of argument is defined once, here.

def _number(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number: %r" % text)
    if math.isnan(value) or math.isinf(value):
        raise argparse.ArgumentTypeError("not a finite number: %r" % text)
    return value


def _finite(holds, message):
    """An argument type: a finite number for which holds(value) is true, else `message`."""
    def parse(text):
        value = _number(text)
        if not holds(value):
            raise argparse.ArgumentTypeError(message % (text,))
        return value
    return parse


# Finite is not enough: a time goes into frame and file numbers, a rate into frame counts. A
# recording's time is at most what its head file can state (2^32 - 1 whole seconds), and no
# player shows more than MAX_FPS frames a second; past these bounds the work would not end.
MAX_SECONDS = when.MAX_SECONDS
MAX_FPS = 1000
# A frame lasts 1 / fps: at 1e-300 it would outlast every container's clock (MP4 counts a frame's
# duration in 32 bits of 1/90000 s, some 13 hours) and animation durations grow past any size.
MIN_FPS = 0.001
# Frames per second of an export, or taken from a frame source.
positive = _finite(lambda v: MIN_FPS <= v <= MAX_FPS,
                   "not a rate from %g to %d: %%r" % (MIN_FPS, MAX_FPS))
# Seconds to record or keep, between keyframes.
positive_seconds = _finite(lambda v: 0 < v <= MAX_SECONDS,
                           "%%r is not a positive number of seconds, up to %d" % MAX_SECONDS)


def moment(text):
    """A time in a recording as fbrec.when spells it: session seconds (a float) or a UTC
    fbrec.when.Instant, which the command resolves against the recording (when.resolve)."""
    try:
        return when.parse(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error))


def at(value, account, what, error=FbrecError):
    """Session seconds of a moment in the recording of `account` (`error` for a UTC time
    outside it, or when its start is not known); None stays None."""
    if value is None:
        return None
    return when.resolve(value, account.start_utc, account.duration, account.directory, what,
                        error)


def seconds(text):
    """A time in a recording on its own clock: as moment, less the UTC times."""
    value = moment(text)
    if isinstance(value, when.Instant):
        raise argparse.ArgumentTypeError("a time on the recording's clock, not a UTC time: %r"
                                         % text)
    return value
# Frames per second of a source; 0 sends as fast as the frames come.
rate = _finite(lambda v: v == 0 or MIN_FPS <= v <= MAX_FPS,
               "not 0 or a rate from %g to %d: %%r" % (MIN_FPS, MAX_FPS))


def scale(text):
    """A readout scale: the module's exact shrink keeps at least one pixel a tile."""
    value = _number(text)
    if not SMALLEST_SCALE <= value <= 1:
        raise argparse.ArgumentTypeError("must be from %g to 1: %r" % (SMALLEST_SCALE, text))
    return value


def count(text):
    """A whole number of 0 or more."""
    if not re.match(r"^\d+$", text.strip()):
        raise argparse.ArgumentTypeError("not a whole number of 0 or more: %r" % text)
    return int(text)


# Threads of one encoder: libvpx takes no more, and each thread costs memory.
MAX_ENCODER_THREADS = 64


def threads(text):
    """A thread count, 1 to MAX_ENCODER_THREADS."""
    if not re.match(r"^\d+$", text.strip()) or not 0 < int(text) <= MAX_ENCODER_THREADS:
        raise argparse.ArgumentTypeError("not a thread count from 1 to %d: %r"
                                         % (MAX_ENCODER_THREADS, text))
    return int(text)


def port(text):
    if not re.match(r"^\d+$", text.strip()) or not 0 <= int(text) <= 65535:
        raise argparse.ArgumentTypeError("not a port from 0 to 65535: %r" % text)
    return int(text)


def frame_size(text):
    """WxH."""
    width, sep, height = text.lower().partition("x")
    if not (sep and width.isdigit() and height.isdigit() and int(width) > 0 and int(height) > 0):
        raise argparse.ArgumentTypeError("%r is not WIDTHxHEIGHT, as in 640x480" % text)
    return int(width), int(height)


def chunk_bytes(text):
    """Bytes a recorder reads at most at a time: whole blocks, no more than a reader takes."""
    if not text.isdigit() or not 0 < int(text) <= MAX_CHUNK_BYTES or int(text) % BLOCK_BYTES:
        raise argparse.ArgumentTypeError("%r is not a multiple of %d from %d to %d"
                                         % (text, BLOCK_BYTES, BLOCK_BYTES, MAX_CHUNK_BYTES))
    return int(text)


def mask(text):
    """X,Y,W,H[@FROM-TO] (fbrec.masks)."""
    try:
        return masks.parse(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e))


def grid(text):
    """COLSxROWS of a contact sheet, 1x1 to 50x50."""
    match = re.match(r"^(\d+)x(\d+)$", text)
    if not match or not 0 < int(match.group(1)) <= 50 or not 0 < int(match.group(2)) <= 50:
        raise argparse.ArgumentTypeError("not a grid of 1x1 to 50x50: %r" % text)
    return int(match.group(1)), int(match.group(2))


# Options that several commands take, defined once.

def add_scale_option(parser, default=1.0, what="shrink by S"):
    parser.add_argument("--scale", type=scale, default=default, metavar="S",
                        help="%s (%g to 1), each pixel the exact mean of the area it covers: "
                             "every 16 pixels become int(S*16)" % (what, SMALLEST_SCALE))


def add_picture_options(parser):
    add_scale_option(parser)
    parser.add_argument("--grey", action="store_true", help="turn the picture grey")


def add_index_option(parser):
    parser.add_argument("--no-index", action="store_true",
                        help="play from the first file instead of the nearest keyframe")


def add_force_option(parser, what="OUT"):
    parser.add_argument("--force", action="store_true", help="overwrite %s" % what)


def add_plain_stream_option(parser):
    """A watcher of a live source asks it for the compressed stream unless told not to."""
    parser.add_argument("--plain-stream", dest="compressed", action="store_false",
                        help="take a live source's plain tile stream: do not ask it for the "
                             "stream compressed")


def add_idle_option(parser):
    """The one idle threshold: info's activity, the viewer's and web player's bars and their
    skipping of idle stretches."""
    parser.add_argument("--idle", type=positive_seconds, default=IDLE_SECONDS, metavar="SECONDS",
                        help="a stretch of SECONDS or more with no change on the screen is idle "
                             "(default %g)" % IDLE_SECONDS)


def add_idle_limit_option(parser):
    parser.add_argument("--idle-limit", type=positive_seconds, metavar="SECONDS",
                        help="cut every idle gap (no change on the screen) longer than SECONDS "
                             "to SECONDS")


TIME_FORMS = "seconds on the recording's clock from its first file present (90.5), as " \
             "[hh:]mm:ss[.fff] (1:30) or 1h2m3.5s, or a UTC time (2027-01-03T13:04:17Z, " \
             "or with an offset such as +01:00)"


def add_time_option(parser, name, what, **kwargs):
    """An option taking a time in a recording (moment); the command resolves it with at()."""
    parser.add_argument(name, type=moment, metavar="TIME", help="%s: %s" % (what, TIME_FORMS),
                        **kwargs)


CLOCKS = ("session", "utc")


def add_label_option(parser, default, what, name="--label"):
    parser.add_argument(name, choices=CLOCKS, default=default, help=what)


def label_text(clock, account, seconds, what, exact=True):
    """The text of `clock` (one of CLOCKS, or None for none) at `seconds` in the recording of
    `account`; FbrecError for UTC when the recording's start is not known."""
    if clock is None:
        return None
    if clock == "session":
        return when.session_clock(seconds, exact)
    text = None if account.start_utc is None else when.utc_clock(account.start_utc + seconds, exact)
    if text is None:
        raise FbrecError("%s: %s utc: the recording's start is not known" % (account.directory, what))
    return text


def add_threads_option(parser, default):
    parser.add_argument("--threads", type=threads, metavar="N",
                        help="threads of the video encoder (default: %s)" % default)


def add_mask_options(parser):
    parser.add_argument("--mask", type=mask, action="append", default=[], metavar=masks.USAGE,
                        help="black out the box of full-size pixels X,Y (left, top), W wide and "
                             "H high, from FROM up to TO seconds on the recording's clock (a "
                             "live source's: from when it was joined); either may be left "
                             "out: from the start, to the end; no @: always. May be given more "
                             "than once")
    parser.add_argument("--mask-file", metavar="FILE",
                        help="masks as --mask takes them, one a line; lines starting with # "
                             "are passed over")
    parser.add_argument("--mask-text", action="append", default=[], metavar="REGEX",
                        help="black out the words matching the regular expression REGEX "
                             "wherever and while the text index read them (fbrec index "
                             "--text makes it first). May be given more than once")


def masks_of(args, directory=None, text=True):
    """The masks that --mask, --mask-file and --mask-text give; --mask-text reads the text
    catalogue of the recording `directory` (None: a live source, which has none). text
    False: its patterns are only checked (a command that reads each recording's own)."""
    found = list(args.mask) + (masks.read_file(args.mask_file) if args.mask_file else [])
    if args.mask_text and not text:
        textmasks.compile_patterns(args.mask_text)
    elif args.mask_text:
        textmasks.compile_patterns(args.mask_text)
        if directory is None:
            raise UsageError("--mask-text: a live source has no text index; give a recording")
        found += textmasks.masks_for_text(directory, args.mask_text, note)
    return found
