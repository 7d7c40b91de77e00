"""Progress of a job over a known number of steps: a bar with rate and time left on a terminal
(through console.Status), nothing else until the one plain line that finish() writes."""

from __future__ import absolute_import, division

import sys
import time

from fbrec.cli.console import Status

BAR_CELLS = 30


class Progress(object):
    def __init__(self, what, total=None, unit="frames", stream=None):
        self.what, self.total, self.unit = what, total, unit
        stream = stream or sys.stderr
        tty = hasattr(stream, "isatty") and stream.isatty()
        self.status = Status(stream, every_seconds=0.2 if tty else float("inf"))
        self.started = time.time()
        self.done = 0

    def step(self, count=1):
        self.done += count
        if self.status.tty:
            self.status.show(self._bar(time.time()))

    def _bar(self, now):
        rate = self.done / max(now - self.started, 1e-9)
        if not self.total:
            return "%s: %d %s, %.1f/s" % (self.what, self.done, self.unit, rate)
        share = min(self.done / self.total, 1.0)
        filled = int(share * BAR_CELLS)
        left = (self.total - self.done) / rate if rate > 0 else 0
        return "%s [%s%s] %3d%% %d/%d %s, %.1f/s, %s left" % (
            self.what, "#" * filled, "." * (BAR_CELLS - filled), share * 100, self.done, self.total,
            self.unit, rate, _clock(left))

    def finish(self, note=""):
        elapsed = time.time() - self.started
        self.status.done("%s: %d %s in %.1f s (%.1f/s)%s" % (
            self.what, self.done, self.unit, elapsed, self.done / max(elapsed, 1e-9), note))
        return elapsed


def _clock(seconds):
    seconds = int(seconds + 0.5)
    return "%d:%02d" % (seconds // 60, seconds % 60)
