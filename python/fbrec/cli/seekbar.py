"""The viewer's seek bar: a slim strip along the bottom of the window showing where playback
is, where the recording was busy and where idle (fbrec.account's activity, on the one idle
threshold) and its markers as ticks.

The strip's background (activity and markers) is drawn once; a redraw puts it back between the
old position and the new and draws the new one, and happens only when the position moves to
another pixel column, so the painting of the picture above never waits on it.
"""

from __future__ import absolute_import, division

HEIGHT = 8
BUSY = (96, 136, 184)
BETWEEN = (64, 64, 64)  # changes less than the idle threshold apart
IDLE = (32, 32, 32)
MARKER = (250, 200, 40)
POSITION = (255, 255, 255)


class SeekBar(object):
    def __init__(self, pygame, width, duration, activity, markers):
        self.pygame = pygame
        self.width, self.duration = width, duration
        self.markers = [t for t, _ in markers]
        self.background = self._background(activity)
        self._shown = None  # the position's column as last drawn

    def x_of(self, seconds):
        """The pixel column of a time (0 to width - 1)."""
        if self.duration <= 0:
            return 0
        return min(max(int(seconds / self.duration * self.width), 0), self.width - 1)

    def time_at(self, x):
        """The time a click on column x asks for."""
        return min(max(x / max(self.width - 1, 1), 0.0), 1.0) * self.duration

    def _span(self, surface, colour, begin, end):
        x0, x1 = self.x_of(begin), self.x_of(end)
        surface.fill(colour, (x0, 0, max(x1 - x0, 1), HEIGHT))

    def _background(self, activity):
        surface = self.pygame.Surface((self.width, HEIGHT))
        surface.fill(BETWEEN)
        for stretch in activity["idle"]:
            self._span(surface, IDLE, stretch["from"], stretch["to"])
        for span in activity["spans"]:
            self._span(surface, BUSY, span["from"], span["to"])
        for t in self.markers:
            surface.fill(MARKER, (self.x_of(t), 0, 2, HEIGHT))
        return surface

    def draw(self, screen, top, seconds, force=False):
        """Draws the bar at row `top` of screen when the position moved to another column (or
        force); returns the rectangle drawn, or None."""
        x, shown = self.x_of(seconds), self._shown
        if x == shown and not force:
            return None
        self._shown = x
        # A move puts the background back only where the old mark and the new one lie.
        x0, x1 = (0, self.width) if force or shown is None else \
            (max(min(x, shown) - 1, 0), min(max(x, shown) + 1, self.width))
        screen.blit(self.background, (x0, top), (x0, 0, x1 - x0, HEIGHT))
        screen.fill(POSITION, (max(x - 1, 0), top, 2, HEIGHT))
        return (x0, top, x1 - x0, HEIGHT)
