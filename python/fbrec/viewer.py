"""The window of `fbrec view`: a recording played back, or a live source, painted run by run.

After each step only the tile runs that getChanges reports are read (toRGBString, at the
window's scale) and written into the window's pixels through a numpy view of the surface; the
rest of the window keeps what it shows.

Keys: space pause, left/right seek 10 s, +/- speed, g grey, s snapshot, q quit.
"""

from __future__ import absolute_import, division

import os
import select
import time

import fbext

from fbrec import layout
from fbrec.recording import fresh_decoder
from fbrec.server import connect
from fbrec.stream import BlockFramer

SEEK_SECONDS = 10.0
SPEEDS = (0.25, 0.5, 1.0, 2.0, 4.0, 8.0, 16.0)


class RecordingSource(object):
    """A recording played at a speed, seekable through its timeline."""

    live = False

    def __init__(self, timeline, speed=1.0):
        self.timeline = timeline
        self.name = timeline.directory
        self.seconds = 0.0
        self.speed = speed
        self.paused = False
        self.grey = False
        self._rebuild = True

    @property
    def duration(self):
        return self.timeline.duration

    @property
    def frame_size(self):
        player = self.timeline.player
        return (player.width, player.height) if player is not None else None

    def advance(self, elapsed):
        """Plays on by elapsed wall-clock seconds; True when every tile must be painted."""
        if not self.paused:
            self.seconds = min(self.seconds + elapsed * self.speed, self.duration)
        if self._rebuild:
            self.timeline.seeker.position = None
        jumped = self.timeline.seek(self.timeline.reader.number_at(self.seconds))
        if self.grey:
            fbext.toGreyscale(0)
        self._rebuild = False
        return jumped

    def seek_by(self, seconds):
        self.seconds = min(max(self.seconds + seconds, 0.0), self.duration)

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

    def __init__(self, url):
        self.name = url
        self.sock, self.frame_size = connect(url)
        self.framer = BlockFramer()
        self.started = time.time()
        self.paused = False
        self.grey = False
        self.ended = False
        # Whatever was decoded before in this process may have left a record pending, which
        # would swallow the stream's first bytes.
        fresh_decoder(*self.frame_size)

    @property
    def seconds(self):
        return time.time() - self.started

    duration = None

    def advance(self, elapsed):
        while not self.ended and select.select([self.sock], [], [], 0)[0]:
            data = self.sock.recv(1 << 16)
            if not data:
                self.ended = True
                data = self.framer.flush()
            else:
                data = self.framer.feed(data)
            if data:
                fbext.videoSink(data)
        if self.grey:
            fbext.toGreyscale(0)
        return False

    def seek_by(self, seconds):
        pass

    def faster(self, step):
        pass

    def set_grey(self, grey):
        self.grey = grey
        if not grey:
            fbext.setChangedArray()  # colour returns with the next tiles; repaint what comes

    def close(self):
        self.sock.close()


class Viewer(object):
    def __init__(self, pygame, numpy, source, scale=1.0, snapshot_dir=".", clock=time.time):
        self.pygame, self.np = pygame, numpy
        self.source = source
        self.scale = scale
        self.snapshot_dir = snapshot_dir
        self.clock = clock
        self.last = clock()
        self.screen = None
        self.size = None
        self.snapshots = []
        self.painted = []  # rectangles painted by the last step
        pygame.display.init()

    def _open_window(self, frame_size):
        w, h = frame_size
        tiles_w, tiles_h = (w + 15) // 16, (h + 15) // 16
        self.tiles = (tiles_w, tiles_h)
        self.side = fbext.toRGBString(0, 0, 1, 1, self.scale)[1][0]
        self.size = ((w * self.side + 15) // 16, (h * self.side + 15) // 16)
        self.screen = self.pygame.display.set_mode(self.size)

    def step(self):
        """One round: keys, playback, painting. False once the viewer should close."""
        for event in self.pygame.event.get():
            if event.type == self.pygame.QUIT or not self._key(event):
                return False
        now = self.clock()
        repaint = self.source.advance(now - self.last)
        self.last = now
        size = self.source.frame_size
        if size is None:
            return True
        if self.screen is None:
            self._open_window(size)
            repaint = True
        if repaint:
            fbext.setChangedArray()
        self.painted = self.paint()
        self.pygame.display.update(self.painted)
        self.pygame.display.set_caption(self.title())
        return True

    def _key(self, event):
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
        elif text == "+" or key in (self.pygame.K_PLUS, self.pygame.K_EQUALS, self.pygame.K_KP_PLUS):
            source.faster(1)
        elif text == "-" or key in (self.pygame.K_MINUS, self.pygame.K_KP_MINUS):
            source.faster(-1)
        elif key == self.pygame.K_g:
            source.set_grey(not source.grey)
            if source.grey:
                fbext.toGreyscale(1)
        elif key == self.pygame.K_s:
            self.snapshot()
        return True

    def paint(self):
        """Reads the changed runs into the window; the rectangles painted."""
        tiles_w, tiles_h = self.tiles
        side, (width, height) = self.side, self.size
        pixels = self.pygame.surfarray.pixels3d(self.screen).transpose(1, 0, 2)
        rects = []
        for ty in range(tiles_h):
            for start, length in fbext.getChanges(ty, tiles_w):
                rgba, (nw, nh) = fbext.toRGBString(start, ty, length, 1, self.scale)
                x, y = start * side, ty * side
                w, h = min(nw, width - x), min(nh, height - y)
                run = self.np.frombuffer(rgba, self.np.uint8).reshape(nh, nw, 4)
                pixels[y:y + h, x:x + w] = run[:h, :w, :3]
                rects.append((x, y, w, h))
        del pixels  # unlocks the surface
        return rects

    def title(self):
        source = self.source
        where = "%.1f s" % source.seconds if source.live else "%.1f / %.1f s" % (source.seconds,
                                                                                  source.duration)
        flags = "".join((" paused" if source.paused else "", " grey" if source.grey else "",
                         " live" if source.live else ""))
        return "fbrec view %s  %s  x%g  %dx%d%s" % (source.name, where, source.speed,
                                                     self.size[0], self.size[1], flags)

    def snapshot(self):
        """Writes what the window shows as a PNG file; never over an existing one."""
        stem = os.path.basename(os.path.normpath(self.source.name)).replace(":", "_") or "view"
        base = os.path.join(self.snapshot_dir, "%s-%07.1fs" % (stem, self.source.seconds))
        path, n = base + ".png", 1
        while os.path.exists(path):
            path, n = "%s-%d.png" % (base, n), n + 1
        temp = os.path.join(self.snapshot_dir, layout.TEMP_PREFIX + os.path.basename(path))
        self.pygame.image.save(self.screen, temp)
        os.rename(temp, path)
        self.snapshots.append(path)

    def run(self, fps=60):
        ticker = self.pygame.time.Clock()
        try:
            while self.step():
                ticker.tick(fps)
        finally:
            self.source.close()
            self.pygame.display.quit()
