"""What the commands share: the status line on stderr, argument types, output files."""

from __future__ import absolute_import, division, print_function

import argparse
import os
import sys
import time

from fbrec.errors import FbrecError


class Status(object):
    """A live status line on stderr: redrawn in place on a terminal, else a plain line now and
    then. show(text) may be called as often as wanted; done(text) ends it."""

    def __init__(self, stream=None, every_seconds=None):
        self.stream = stream or sys.stderr
        self.tty = self.stream.isatty()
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


def note(text):
    """One line of progress or warning on stderr."""
    print(text, file=sys.stderr)
    sys.stderr.flush()


def frame_size(text):
    """argparse type for WxH."""
    width, sep, height = text.lower().partition("x")
    if not (sep and width.isdigit() and height.isdigit() and int(width) > 0 and int(height) > 0):
        raise argparse.ArgumentTypeError("%r is not WIDTHxHEIGHT, as in 640x480" % text)
    return int(width), int(height)


def positive_seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = -1
    if not value > 0:
        raise argparse.ArgumentTypeError("%r is not a positive number of seconds" % text)
    return value


def check_output(path, force):
    """FbrecError if path exists and force is not given."""
    if os.path.exists(path) and not force:
        raise FbrecError("%s: exists (--force overwrites it)" % path)
