"""The window of `fbrec view`: a recording played back, or a live source, painted run by run.

After each step the picture is brought up to date through the same painter as export and
snapshot (fbrec.canvas: only the tiles that getChanges reports are read): straight into the
window's pixels when the window is a 32-bit surface the module can write in its own byte order,
else into a 4-byte canvas whose painted rectangles are copied on to the window. The rest of the
window keeps what it shows. Masks (fbrec.masks) are blacked on the window after each paint,
before it is shown; when one starts or ends the whole picture is painted again, as under an
ended mask the window holds black, not the picture.

Keys: space pause, left/right seek 10 s, n next change, +/- speed, g grey, i skip idle
stretches, s snapshot, k keep the window open at the end, q quit. A recording plays on its own
clock, with a seek bar below the picture (fbrec.cli.seekbar: position, activity, markers; a
click seeks); skipping idle, a stretch without a change is left once it has lasted the idle
threshold (the one fbrec.account gives info and the bars). The viewer leaves once playing
reaches the end (or the live source ends), unless told to stay.
"""

from __future__ import absolute_import, division

import bisect
import os
import time

import fbext

from fbrec import masks as masking
from fbrec.account import IDLE_SECONDS
from fbrec.canvas import Canvas
from fbrec.cli.seekbar import HEIGHT as SEEKBAR_HEIGHT, SeekBar
from fbrec.files import Replacing
from fbrec.geometry import shown_size, tile_grid
from fbrec.live import Receiver
from fbrec.livedecoder import LiveDecoder
from fbrec.marks import shown_text
from fbrec.recording import fresh_decoder

SEEK_SECONDS = 10.0
# 32-bit window pixel layouts (red, green and blue masks) the module can write straight into.
WINDOW_ORDERS = {(0xFF0000, 0xFF00, 0xFF): "BGRA", (0xFF, 0xFF00, 0xFF0000): "RGBA"}
SPEEDS = (0.25, 0.5, 1.0, 2.0, 4.0, 8.0, 16.0)


class RecordingSource(object):
    """A recording played at a speed, seekable through its timeline."""

    live = False

    def __init__(self, timeline, speed=1.0, idle=IDLE_SECONDS, skip_idle=False):
        self.timeline = timeline
        self.name = timeline.directory
        self.seconds = 0.0
        self.speed = speed
        self.account = timeline.account(idle)
        self.idle, self.skip_idle = idle, skip_idle
        self.paused = False
        self.grey = False
        self._rebuild = True
        self._last_change = 0.0  # time of the last change played
        self._next = None        # (from, time of the first change after it, or None)
        self._marker_times = None  # (the markers, their times)

    @property
    def duration(self):
        return self.timeline.duration

    @property
    def ended(self):
        return self.seconds >= self.duration

    @property
    def frame_size(self):
        # From the files, so that the window opens (black) before the first whole update.
        return self.timeline.reader.frame_size()

    def next_change(self, seconds):
        """Time of the first whole update after `seconds`, or None."""
        if self._next is None or not self._next[0] <= seconds < (self._next[1] or float("inf")):
            self._next = (seconds, self.timeline.next_change(seconds))
        return self._next[1]

    def advance(self, elapsed):
        """Plays on by elapsed wall-clock seconds; True when every tile must be painted."""
        timeline = self.timeline
        if not self.paused:
            before, duration = self.seconds, timeline.duration
            self.seconds = min(before + elapsed * self.speed, duration)
            change = self.next_change(before)
            if change is not None and change <= self.seconds:
                self._last_change = change
            elif self.skip_idle and self.seconds - self._last_change > self.idle:
                self.seconds = duration if change is None else change
                self._last_change = self.seconds
        if self._rebuild:
            timeline.seeker.forget()
        point = timeline.point_at(self.seconds)
        if point is not None:
            jumped = timeline.seek(*point)
        else:
            # Before the first whole update: black, whatever the module held.
            jumped = timeline.seeker.position is not None or self._rebuild
            if jumped:
                timeline.seeker.forget()
                fresh_decoder(*self.frame_size)
        if self.grey:
            fbext.toGreyscale(0)
        self._rebuild = False
        return jumped

    def seek_by(self, seconds):
        self.seek_to(self.seconds + seconds)

    def seek_to(self, seconds):
        self.seconds = min(max(seconds, 0.0), self.duration)
        self._last_change = self.seconds

    def skip_to_next_change(self):
        change = self.next_change(self.seconds)
        self.seek_to(self.duration if change is None else change)

    def marker_at(self, seconds):
        """The text of the last marker at or before `seconds`, or None."""
        markers = self.account.markers
        if not markers:
            return None
        if self._marker_times is None or self._marker_times[0] is not markers:
            self._marker_times = (markers, [t for t, _ in markers])  # asked at every step
        index = bisect.bisect_right(self._marker_times[1], seconds + 1e-9) - 1
        return markers[index][1] if index >= 0 else None

    def faster(self, step):
        position = SPEEDS.index(self.speed) if self.speed in SPEEDS else SPEEDS.index(1.0)
        self.speed = SPEEDS[min(max(position + step, 0), len(SPEEDS) - 1)]

    def set_grey(self, grey):
        # Grey cannot be undone in the framebuffer: back to colour rebuilds the picture.
        self.grey = grey
        self._rebuild = not grey

    def close(self):
        pass


class LiveSource(object):
    """A live tile-stream source over TCP, decoded as it arrives, in whole blocks."""

    live = True
    speed = 1.0
    skip_idle = False

    def __init__(self, url, compressed=True):
        self.name = url
        receiver = Receiver.connect(url, compressed=compressed)
        self.frame_size = receiver.size
        self.decoder = LiveDecoder(receiver)
        self.started = time.time()
        self.paused = False
        self.grey = False
        self.ended = False

    @property
    def seconds(self):
        return time.time() - self.started

    duration = None

    def advance(self, elapsed):
        self.decoder.step()
        self.ended = self.decoder.ended
        if self.grey:
            fbext.toGreyscale(0)
        return False

    def seek_by(self, seconds):
        pass

    def seek_to(self, seconds):
        pass

    def skip_to_next_change(self):
        pass

    def marker_at(self, seconds):
        return None

    def faster(self, step):
        pass

    def set_grey(self, grey):
        self.grey = grey
        if not grey:
            fbext.setChangedArray()  # colour returns with the next tiles; repaint what comes

    def close(self):
        self.decoder.close()


class Viewer(object):
    def __init__(self, pygame, source, scale=1.0, snapshot_dir=".", clock=time.time, stay=False,
                 masks=()):
        self.pygame = pygame
        self.masks = list(masks)
        self.masked = None  # the masks holding at the last paint
        self.source = source
        self.stay = stay  # at the end: keep the window open rather than leave
        self.scale = scale
        self.snapshot_dir = snapshot_dir
        self.clock = clock
        self.last = clock()
        self.screen = None
        self.size = None
        self.snapshots = []
        self.painted = []  # rectangles of the picture painted by the last step
        self.bar = None  # a recording's seek bar, below the picture
        self.bar_drawn = None  # the bar's rectangle when the last step redrew it
        self.canvas = Canvas(scale, full_range=True)
        self._picture = None  # a surface over the canvas's rows, no copy
        self._order = None  # the window's byte order when the module paints straight into it
        pygame.display.init()

    def _open_window(self, frame_size):
        w, h = frame_size
        self.tiles = tile_grid(w, h)
        self.size = shown_size(w, h, self.canvas.side)
        source = self.source
        if source.live:
            self.screen = self.pygame.display.set_mode(self.size)
        else:
            self.bar = SeekBar(self.pygame, self.size[0], source.duration,
                               source.account.activity(), source.account.markers)
            self.screen = self.pygame.display.set_mode((self.size[0], self.size[1] + SEEKBAR_HEIGHT))
        order = WINDOW_ORDERS.get(tuple(self.screen.get_masks()[:3]))
        self._order = order if self.screen.get_bytesize() == 4 and self.canvas.fits_onto() else None

    def step(self):
        """One round: keys, playback, painting. False once the viewer should close."""
        for event in self.pygame.event.get():
            if event.type == self.pygame.QUIT or not self._key(event):
                return False
        now, source = self.clock(), self.source
        repaint = source.advance(now - self.last)
        self.last = now
        if self.screen is None:
            size = source.frame_size
            if size is None:
                return True
            self._open_window(size)
            repaint = True
        seconds = source.seconds
        on = masking.active(self.masks, seconds) if self.masks else ()
        if on != self.masked:
            repaint, self.masked = True, on
        painted = self.painted = self.paint(repaint)
        for box in masking.boxes(on, self.scale, size=self.size) if on else ():
            self.screen.fill((0, 0, 0), box)
        drawn = self.bar_drawn = self.bar.draw(self.screen, self.size[1], seconds,
                                               repaint) if self.bar is not None else None
        self.pygame.display.update(painted + [drawn] if drawn else painted)
        self.pygame.display.set_caption(self.title())
        # The end is shown (painted above), then left; paused, the viewer waits.
        return self.stay or source.paused or not source.ended

    def _key(self, event):
        if event.type in (self.pygame.MOUSEBUTTONDOWN, self.pygame.MOUSEMOTION):
            self._on_bar(event)
            return True
        if event.type != self.pygame.KEYDOWN:
            return True
        key, source = event.key, self.source
        text = getattr(event, "unicode", "")
        if key == self.pygame.K_q:
            return False
        if key == self.pygame.K_SPACE:
            source.paused = not source.paused
        elif key == self.pygame.K_LEFT:
            source.seek_by(-SEEK_SECONDS)
        elif key == self.pygame.K_RIGHT:
            source.seek_by(SEEK_SECONDS)
        elif key == self.pygame.K_n:
            source.skip_to_next_change()
        elif text == "+" or key in (self.pygame.K_PLUS, self.pygame.K_EQUALS, self.pygame.K_KP_PLUS):
            source.faster(1)
        elif text == "-" or key in (self.pygame.K_MINUS, self.pygame.K_KP_MINUS):
            source.faster(-1)
        elif key == self.pygame.K_g:
            source.set_grey(not source.grey)
            if source.grey:
                fbext.toGreyscale(1)
        elif key == self.pygame.K_i:
            source.skip_idle = not source.skip_idle
        elif key == self.pygame.K_s:
            self.snapshot()
        elif key == self.pygame.K_k:
            self.stay = not self.stay
        return True

    def _on_bar(self, event):
        """A click on the bar, or a drag along it, seeks there."""
        if self.bar is None:
            return
        pressed = event.button == 1 if event.type == self.pygame.MOUSEBUTTONDOWN \
            else event.buttons[0]
        x, y = event.pos
        if pressed and y >= self.size[1]:
            self.source.seek_to(self.bar.time_at(x))

    def paint(self, repaint=False):
        """Brings the window up to the frame, straight or through the canvas; returns the
        rectangles painted, cut to the window."""
        canvas = self.canvas
        canvas.grey = self.source.grey
        if self._order:
            pixels = self.screen.get_buffer()  # locks the window's surface while it is held
            painted = canvas.paint_onto(pixels, self.size, self.screen.get_pitch(), self._order,
                                        self.tiles[0], self.tiles[1], repaint)
            del pixels
            return painted
        rgba = canvas.rgba
        painted = canvas.paint(self.tiles[0], self.tiles[1], repaint)
        if self._picture is None or canvas.rgba is not rgba:
            # RGBX: alpha is 0 where nothing was decoded yet, and must not make it see-through.
            self._picture = self.pygame.image.frombuffer(canvas.rgba, canvas.grid_size, "RGBX")
        width, height = self.size
        rects = []
        for x, y, w, h in painted:
            w, h = min(w, width - x), min(h, height - y)
            if w > 0 and h > 0:
                self.screen.blit(self._picture, (x, y), (x, y, w, h))
                rects.append((x, y, w, h))
        return rects

    def title(self):
        source = self.source
        where = "%.1f s" % source.seconds if source.live else "%.1f / %.1f s" % (source.seconds,
                                                                                  source.duration)
        flags = "".join((" paused" if source.paused else "", " grey" if source.grey else "",
                         " skip-idle" if source.skip_idle else "", " live" if source.live else "",
                         " stays" if self.stay else ""))
        marker = source.marker_at(source.seconds)
        return "fbrec view %s  %s  x%g  %dx%d%s%s" % (
            source.name, where, source.speed, self.size[0], self.size[1], flags,
            "  | %s" % shown_text(marker) if marker is not None else "")

    def snapshot(self):
        """Writes what the window shows as a PNG file; never over an existing one."""
        stem = os.path.basename(os.path.normpath(self.source.name)).replace(":", "_") or "view"
        base = os.path.join(self.snapshot_dir, "%s-%07.1fs" % (stem, self.source.seconds))
        path, n = base + ".png", 1
        while os.path.lexists(path):
            path, n = "%s-%d.png" % (base, n), n + 1
        with Replacing(path) as temp:  # pygame picks the format by the name's ending: .png
            self.pygame.image.save(self.screen, temp)
        self.snapshots.append(path)

    def run(self, fps=60):
        ticker = self.pygame.time.Clock()
        try:
            while self.step():
                ticker.tick(fps)
        finally:
            self.source.close()
            self.pygame.display.quit()
