"""Frames taken at a set rate: when each is due, and a word when the source cannot keep up.

    pace = Pace(fps, note)           # note(text) is told once that the rate is not reached
    due = pace.next_due(due, now)    # after the tick due at `due` was taken at `now`
    pace.restart()                   # after a pause in the ticks (nobody watching)

Standard library only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

# The rate is judged over this long (and at least this many ticks), so that one slow frame
# is not taken for a source that cannot keep up; below this share of --fps it is said.
WINDOW_SECONDS = 1.0
WINDOW_TICKS = 10
SHORTFALL = 0.9


class Pace(object):
    def __init__(self, fps, note, what="the source"):
        self.fps = fps
        self.period = 1.0 / fps if fps else 0.0
        self._note, self._what = note, what
        self._window = None  # (time of its first tick, ticks since)
        self.told = False

    def next_due(self, due, now):
        """When the tick after the one due at `due` and taken at `now` is due: a period on,
        and a late tick is not made up for with a burst."""
        self._count(now)
        return max(due + self.period, now - self.period)

    def restart(self):
        self._window = None

    def _count(self, now):
        if not self.fps or self.told:
            return
        if self._window is None:
            self._window = (now, 0)
            return
        start, ticks = self._window[0], self._window[1] + 1
        span = now - start
        if span < max(WINDOW_SECONDS, WINDOW_TICKS * self.period):
            self._window = (start, ticks)
            return
        rate = ticks / span
        if rate < SHORTFALL * self.fps:
            self.told = True
            self._note("%s gives about %.3g frames a second, fewer than --fps %g asks: taking "
                       "them as fast as it gives them" % (self._what, rate, self.fps))
        self._window = (now, 0)
