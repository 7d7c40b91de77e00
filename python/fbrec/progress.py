"""Progress of a long job on stderr: a bar with rate and time left on a terminal, else nothing
until the one plain line that finish() writes."""

from __future__ import absolute_import, division

import sys
import time


class Progress(object):
    def __init__(self, what, total=None, unit="frames", stream=None, interval=0.2):
        self.what, self.total, self.unit = what, total, unit
        self.stream = stream or sys.stderr
        self.tty = hasattr(self.stream, "isatty") and self.stream.isatty()
        self.started = self.shown = time.time()
        self.interval = interval
        self.done = 0

    def step(self, count=1):
        self.done += count
        now = time.time()
        if self.tty and now - self.shown >= self.interval:
            self.shown = now
            self.stream.write("\r" + self._bar(now) + "\x1b[K")
            self.stream.flush()

    def _bar(self, now):
        rate = self.done / max(now - self.started, 1e-9)
        if not self.total:
            return "%s: %d %s, %.1f/s" % (self.what, self.done, self.unit, rate)
        share = min(self.done / self.total, 1.0)
        filled = int(share * 30)
        left = (self.total - self.done) / rate if rate > 0 else 0
        return "%s [%s%s] %3d%% %d/%d %s, %.1f/s, %s left" % (
            self.what, "#" * filled, "." * (30 - filled), share * 100, self.done, self.total,
            self.unit, rate, _clock(left))

    def finish(self, note=""):
        elapsed = time.time() - self.started
        if self.tty:
            self.stream.write("\r\x1b[K")
        self.stream.write("%s: %d %s in %.1f s (%.1f/s)%s\n" % (
            self.what, self.done, self.unit, elapsed, self.done / max(elapsed, 1e-9), note))
        self.stream.flush()
        return elapsed


def _clock(seconds):
    seconds = int(seconds + 0.5)
    return "%d:%02d" % (seconds // 60, seconds % 60)
