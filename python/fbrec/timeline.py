"""Pictures of a recording at chosen times: seek, then read the frame out of the module.

Standard library and fbext only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import errno
import fcntl
import os
import time

import fbext

from fbrec import keyframes, layout
from fbrec.player import Player


def writer_holding(directory):
    """The lock file's path while a writer records into directory, else None."""
    path = os.path.join(directory, layout.LOCK_NAME)
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except (IOError, OSError) as e:
        if e.errno in (errno.EAGAIN, errno.EACCES):
            return path
        raise
    finally:
        os.close(fd)
    return None


class Picture(object):
    """One frame read out of the module: RGBA rows of the whole tile grid and the visible box."""

    def __init__(self, seconds, number, rgba, grid_size, box):
        self.seconds = seconds
        self.number = number
        self.rgba = rgba            # bytes, grid_size[0] * grid_size[1] * 4
        self.grid_size = grid_size  # (width, height) of the readout, whole tiles
        self.box = box              # (x0, y0, x1, y1) of the picture inside the readout

    @property
    def size(self):
        return self.box[2] - self.box[0], self.box[3] - self.box[1]


class Timeline(object):
    """Frames of one recording by time, through the keyframe index when there is one."""

    def __init__(self, directory, scale=1.0, grey=False, use_index=True, report=None):
        self.report = report or (lambda message: None)
        self.scale = scale
        self.grey = grey
        self.player = Player()
        self.readout_seconds = 0.0
        if use_index:
            self.index = keyframes.open_index(directory, report=self.report)
            self.recording = self.index.recording
        else:
            self.index = None
            self.recording = keyframes.Recording(directory)
        self.crop = None  # black borders (left, right, top, bottom) in full-size pixels

    @property
    def duration(self):
        """Time of the last chunk."""
        return self.recording.time_of(self.recording.end - 1)

    def refresh(self):
        """Re-reads the head file of a recording that grows; True when chunks were added."""
        end = self.recording.end
        fresh = keyframes.Recording(self.recording.directory)
        if fresh.first != self.recording.first:
            raise layout.FbrecError("%s: the recording dropped its first files while being read"
                                    % self.recording.directory)
        self.recording = fresh
        if self.index is not None:
            self.index.recording = fresh
        return fresh.end > end

    @property
    def module_seconds(self):
        """Time spent inside the module: playback and readout."""
        return self.player.module_seconds + self.readout_seconds

    def seek(self, number):
        """Plays to chunk `number`; True when the picture was rebuilt rather than played on."""
        if self.index is not None:
            return self.index.seek(self.player, number)
        jumped = self.player.position is None or number < self.player.position
        if jumped:
            self.player.reset()
        keyframes.play_until(self.player, self.recording, number, self.report)
        return jumped

    def measure_black_edges(self, number):
        """Takes the black borders of the frame after chunk `number` as the crop for every frame."""
        self.seek(number)
        w, h = self.player.size
        self.crop = fbext.getBlackEdges(w, h)

    def picture(self, seconds):
        """The frame at `seconds` (the last chunk played by then), or None before any frame."""
        number = self.recording.number_at(seconds)
        self.seek(number)
        if self.player.size is None:
            return None
        started = time.time()
        w, h = self.player.size
        if self.grey:
            fbext.toGreyscale(0)
        tiles_w, tiles_h = (w + 15) // 16, (h + 15) // 16
        if tiles_w == 0 or tiles_h == 0:
            return None
        rgba, grid = fbext.toRGBString(0, 0, tiles_w, tiles_h, self.scale)
        self.readout_seconds += time.time() - started
        side = grid[0] // tiles_w
        # A partial tile's pixels outside the frame are dropped; shrunk, the frame keeps every
        # pixel that part of the picture falls in.
        box = [0, 0, (w * side + 15) // 16, (h * side + 15) // 16]
        if self.crop:
            left, right, top, bottom = self.crop
            box = [left * side // 16, top * side // 16,
                   box[2] - right * side // 16, box[3] - bottom * side // 16]
        return Picture(seconds, number, rgba, grid, tuple(box))

    def times(self, fps, start=0.0, stop=None):
        """Times of the frames of an export at fps from start to stop (seconds, inclusive)."""
        stop = self.duration if stop is None else min(stop, self.duration)
        k = 0
        while True:
            t = start + k / fps
            if t > stop + 1e-9:
                return
            yield t
            k += 1
