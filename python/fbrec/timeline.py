"""Pictures of a recording at chosen times: seek, then read the frame out of the module.

Standard library and fbext only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import time

import fbext

from fbrec import keyframes
from fbrec.errors import FbrecError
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

    def __init__(self, number, rgba, grid_size, box):
        self.number = number        # the file played last
        self.rgba = rgba            # bytes, grid_size[0] * grid_size[1] * 4
        self.grid_size = grid_size  # (width, height) of the readout, whole tiles
        self.box = box              # (x0, y0, x1, y1) of the picture inside the readout

    @property
    def size(self):
        return self.box[2] - self.box[0], self.box[3] - self.box[1]


class Timeline(object):
    """Frames of one recording by time, through the keyframe index unless told otherwise."""

    def __init__(self, directory, scale=1.0, grey=False, use_index=True, report=None):
        self.report = _once(report or (lambda message: None))
        self.directory = directory
        self.scale = scale
        self.grey = grey
        index = keyframes.open_index(directory, report=self.report) if use_index else None
        reader = index.reader if index is not None else Reader(directory)
        if not reader.count:
            raise FbrecError("%s: the recording holds no files" % directory)
        self.seeker = keyframes.Seeker(reader, index, self.report)
        self.crop = None  # black borders (left, right, top, bottom) in full-size pixels
        self.canvas = None  # the last picture read, kept up to date run by run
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
        fresh = Reader(self.directory)
        if fresh.first != old.first:
            raise FbrecError("%s: the recording dropped its first files while being read"
                             % self.directory)
        fresh._frame_size = old._frame_size
        self.seeker.reader = fresh
        if self.seeker.index is not None:
            self.seeker.index.reader = fresh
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
        tiles_w, tiles_h = player.tiles_w, player.tiles_h
        side = fbext.toRGBString(0, 0, 1, 1, self.scale)[1][0]
        grid = (tiles_w * side, tiles_h * side)
        if 16 % side:
            # A shrink by a step that is no whole number of pixels runs on across tile
            # boundaries, so a run read alone would differ from the frame read whole.
            self.canvas = bytearray(fbext.toRGBString(0, 0, tiles_w, tiles_h, self.scale)[0])
        else:
            self._paint_changes(tiles_w, tiles_h, side, jumped)
        self.module_seconds += time.time() - started
        # Pixels of partial tiles outside the frame are dropped; shrunk, the frame keeps every
        # pixel that some of the picture falls in.
        box = [0, 0, (player.width * side + 15) // 16, (player.height * side + 15) // 16]
        if self.crop:
            left, right, top, bottom = self.crop
            box = [left * side // 16, top * side // 16,
                   box[2] - right * side // 16, box[3] - bottom * side // 16]
        return Picture(number, self.canvas, grid, tuple(box))

    def _paint_changes(self, tiles_w, tiles_h, side, jumped):
        """Brings the canvas up to date by reading only the tile runs that changed."""
        pitch = tiles_w * side * 4
        if jumped or self.canvas is None or len(self.canvas) != pitch * tiles_h * side:
            self.canvas = bytearray(pitch * tiles_h * side)
            fbext.setChangedArray()
        canvas = self.canvas
        into = getattr(fbext, "toRGBInto", None)  # Python 3: straight into the canvas, no copies
        if into:
            rows = memoryview(canvas).cast("B", (tiles_h * side, tiles_w * side, 4))
            for ty in range(tiles_h):
                for start, length in fbext.getChanges(ty, tiles_w):
                    into(rows, start, ty, length, 1, self.scale, start * side, ty * side)
            rows.release()
            return
        for ty in range(tiles_h):
            for start, length in fbext.getChanges(ty, tiles_w):
                rgba, (nw, nh) = fbext.toRGBString(start, ty, length, 1, self.scale)
                row_bytes = nw * 4
                at = ty * side * pitch + start * side * 4
                for y in range(nh):
                    canvas[at + y * pitch:at + y * pitch + row_bytes] = rgba[y * row_bytes:(y + 1) * row_bytes]
