"""export --clock: a clock drawn into every frame an export hands its encoder.

The clock goes on a copy of the frame, never on the picture the timeline keeps: that picture
is the incremental canvas, and a clock drawn there would stay in every later frame's
unchanged tiles. Its box is the same in every frame (sized for the widest digits), so it
joins each frame's change rectangles as one rectangle.

A clock shows whole seconds and so changes once a second: at a variable rate (a frame per
change) a frame is added at every second at which the clock's text changes while the
picture stands still, showing the last picture with the new time.
"""

from __future__ import absolute_import, division

from fbrec.cli import console, stamp
from fbrec.when import next_tick


class BurntClock(object):
    """clock: "session" or "utc"; account: the recording's, for its start; recording_of:
    output seconds -> seconds on the recording's clock."""

    def __init__(self, clock, account, recording_of):
        self.clock, self.account, self.recording_of = clock, account, recording_of
        self.offset = account.start_utc if clock == "utc" else 0.0
        self.text(0.0)  # a UTC clock of a recording with no known start fails before any work
        self.last = None      # the last frame handed on, with its clock
        self.last_out = None  # and its output seconds

    def text(self, seconds):
        return console.label_text(self.clock, self.account, seconds, "--clock", exact=False)

    def frame(self, rgba, output_seconds, rects):
        """(a copy of rgba with the clock drawn in, rects with the clock's box added)."""
        shown = rgba.copy()
        rect = stamp.on_rgba(shown, self.text(self.recording_of(output_seconds)))
        self.last, self.last_out = shown, output_seconds
        return shown, None if rects is None else list(rects) + [rect]

    def ticks(self, until):
        """(rgba, output seconds, rects) of the last frame at each time before `until` at which
        its clock's text changes."""
        if self.last is None:
            return
        out = self.last_out
        while True:
            at = self.recording_of(out)
            out += next_tick(at, self.offset) - at
            if out >= until - 1e-6:
                return
            rgba, rects = self.frame(self.last, out, [])
            yield rgba, out, rects
