"""Pictures of a recording at chosen times: seek, then read the frame out of the module.

Standard library and fbext only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import time

import fbext

from fbrec import keyframes
from fbrec.canvas import Canvas
from fbrec.errors import FbrecError
from fbrec.geometry import visible_box
from fbrec.recording import Reader


def _once(report):
    """report, passing on each message only the first time (building the index and seeking
    after it may pass over the same file)."""
    seen = set()

    def report_once(message):
        if message not in seen:
            seen.add(message)
            report(message)
    return report_once


class Picture(object):
    """One frame read out of the module: RGBA rows of the whole tile grid and the visible box."""

    def __init__(self, number, rgba, grid_size, box, rects=None):
        self.number = number        # the file played last
        self.rgba = rgba            # bytes, grid_size[0] * grid_size[1] * 4
        self.grid_size = grid_size  # (width, height) of the readout, whole tiles
        self.box = box              # (x0, y0, x1, y1) of the picture inside the readout
        self.rects = rects          # (x, y, w, h) of the readout painted since the last read

    @property
    def size(self):
        return self.box[2] - self.box[0], self.box[3] - self.box[1]


class Timeline(object):
    """Frames of one recording by time, through the keyframe index unless told otherwise."""

    def __init__(self, directory, scale=1.0, grey=False, use_index=True, report=None,
                 save_index=True):
        self.report = _once(report or (lambda message: None))
        self.directory = directory
        self.scale = scale
        self.grey = grey
        index = keyframes.open_index(directory, report=self.report, save=save_index) \
            if use_index else None
        reader = index.reader if index is not None else Reader(directory)
        for problem in reader.problems:
            self.report(problem)
        if not reader.count:
            raise FbrecError("%s: the recording holds no files" % directory)
        self.seeker = keyframes.Seeker(reader, index, self.report)
        self.crop = None  # black borders (left, right, top, bottom) in full-size pixels
        self.canvas = Canvas(scale)  # the last picture read, kept up to date run by run
        self.module_seconds = 0.0  # time inside the module and the file reads under it

    @property
    def reader(self):
        return self.seeker.reader

    @property
    def rate(self):
        """Files per second, as the head file gives them."""
        reader = self.reader
        return reader.count / reader.seconds if reader.seconds else float(reader.count)

    @property
    def duration(self):
        """Time of the last file."""
        return self.reader.time_of(self.reader.first + self.reader.count - 1)

    def refresh(self):
        """Re-reads the head file of a recording that grows; True when it changed (files
        added, or the recording time restated, as the writer's last head file may)."""
        old = self.reader
        fresh = old.renewed()
        if fresh.first != old.first:
            raise FbrecError("%s: the recording dropped its first files while being read"
                             % self.directory)
        self.seeker.follow(fresh)
        return fresh.count > old.count or fresh.head_bytes != old.head_bytes

    def seek(self, number):
        """Plays to file `number`; True when the picture was rebuilt rather than played on."""
        started = time.time()
        try:
            return self.seeker.seek(number)
        finally:
            self.module_seconds += time.time() - started

    @property
    def player(self):
        return self.seeker.player

    def measure_black_edges(self, seconds):
        """Takes the black borders of the frame at `seconds` as the crop for every frame."""
        self.seek(self.reader.number_at(seconds))
        if self.player is not None:
            self.crop = fbext.getBlackEdges(self.player.width, self.player.height)

    def picture(self, seconds):
        """The frame at `seconds` (the last file recorded by then), or None before any frame.

        The picture's rgba is the timeline's canvas, valid until the next call.
        """
        number = self.reader.number_at(seconds)
        jumped = self.seek(number)
        return self.read(number, jumped)

    def read(self, number=None, jumped=True):
        """The module's frame as it stands; jumped: it was rebuilt since the last read."""
        player = self.player
        if player is None or not player.tiles_w or not player.tiles_h:
            return None
        started = time.time()
        if self.grey:
            fbext.toGreyscale(0)
        canvas = self.canvas
        rects = canvas.paint(player.tiles_w, player.tiles_h, repaint=jumped)
        self.module_seconds += time.time() - started
        box = visible_box(player.width, player.height, canvas.side, self.crop)
        return Picture(number, canvas.rgba, canvas.grid_size, box, rects)
