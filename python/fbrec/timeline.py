"""Pictures of a recording at chosen times: seek, then read the frame out of the module.

Times are seconds from the first file present, on the recording's clock (fbrec.recording:
the recorded time of every file, or the head's even spread); a picture of time T shows the
last whole update by T (fbrec.updates).

Standard library and fbext only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import time

import fbext

from fbrec import framestore, keyframes
from fbrec.account import IDLE_SECONDS, Account
from fbrec.canvas import Canvas
from fbrec.errors import FbrecError
from fbrec.geometry import clip, visible_box
from fbrec.layout import writer_holding
from fbrec.recording import Reader
from fbrec.updates import Updates


def _once(report):
    """report, passing on each message only the first time (building the index and seeking
    after it may pass over the same file)."""
    seen = set()

    def report_once(message):
        if message not in seen:
            seen.add(message)
            report(message)
    return report_once


def seconds_text(seconds):
    """Seconds as a user can type them back: to the microsecond, as the times file keeps them
    (an end rounded to milliseconds could lie past the end), or in full where that rounds."""
    text = ("%.6f" % seconds).rstrip("0").rstrip(".")
    return text if float(text) == seconds else repr(seconds)


def check_time(directory, duration, seconds, what):
    """FbrecError when `seconds` (of the option `what`) lies past `duration`, the end of the
    recording in `directory`: also before a timeline is made, which may build an index."""
    if seconds > duration + 1e-6:
        raise FbrecError("%s: %s %s is past the end of the recording (%s s)"
                         % (directory, what, seconds_text(seconds), seconds_text(duration)))


class Picture(object):
    """One frame read out of the module: RGBA rows of the whole tile grid and the visible box."""

    def __init__(self, number, rgba, grid_size, box, rects=None):
        self.number = number        # the file played last (in part, up to an update's start)
        self.rgba = rgba            # bytes, grid_size[0] * grid_size[1] * 4
        self.grid_size = grid_size  # (width, height) of the readout, whole tiles
        self.box = box              # (x0, y0, x1, y1) of the picture inside the readout
        # (x, y, w, h) inside the box changed since the picture read before; None: all of it.
        self.rects = rects

    @property
    def size(self):
        return self.box[2] - self.box[0], self.box[3] - self.box[1]


class Timeline(object):
    """Frames of one recording by time, through the keyframe index unless told otherwise."""

    def __init__(self, directory, scale=1.0, grey=False, use_index=True, report=None,
                 save_index=True, build_index=True, full_range=False):
        self.report = _once(report or (lambda message: None))
        self.directory = directory
        self.scale = scale
        self.grey = grey
        # build_index=False: the caller extends the index (its extend(), in slices) before
        # the first seek.
        index = keyframes.open_index(directory, report=self.report, save=save_index,
                                     build=build_index) if use_index else None
        reader = index.reader if index is not None else Reader(directory)
        for problem in reader.problems:
            self.report(problem)
        if not reader.count:
            raise FbrecError("%s: the recording holds no files" % directory)
        self.seeker = keyframes.Seeker(reader, index, self.report)
        self.crop = None  # black borders (left, right, top, bottom) in full-size pixels
        self.canvas = Canvas(scale, full_range)  # the last picture read, kept up to date run by run
        self.module_seconds = 0.0  # time inside the module and the file reads under it
        self.dropped_seconds = 0.0  # how far the first file present moved on (refresh)
        self.updates = Updates(reader, finished=not writer_holding(directory))
        self._told = 0  # of the reader's flag corrections, those reported
        self._tell_corrections()

    @property
    def reader(self):
        return self.seeker.reader

    @property
    def duration(self):
        """Where the recording ends: on its recorded clock the writer's last word (a quiet end
        lasts), on the even spread the last file."""
        return self.reader.end_seconds

    def account(self, idle=IDLE_SECONDS):
        """The recording's Account (fbrec.account), on this timeline's reading and update map."""
        return Account(self.reader, self.updates, idle)

    def check_time(self, seconds, what):
        """FbrecError when `seconds` (of the option `what`) lies past the recording's end."""
        check_time(self.directory, self.duration, seconds, what)

    def refresh(self, rolling=False):
        """Re-reads the head file of a recording that grows; True when it changed (files
        added, or the recording time restated, as the writer's last head file may).

        rolling: the recording may drop its first files as it goes (record --keep), as long as
        none of them is still to be played; times then count from a later first file, and
        `dropped_seconds` grows by the time that moved its start on."""
        old = self.reader
        fresh = old.renewed()
        if fresh.first != old.first:
            self._check_dropped(old, fresh, rolling)
            self.dropped_seconds += fresh.start_utc - old.start_utc
        self.seeker.follow(fresh)
        self.updates = Updates(fresh, finished=not writer_holding(self.directory))
        self._told = 0
        return fresh.count > old.count or fresh.head_bytes != old.head_bytes

    def _check_dropped(self, old, fresh, rolling):
        """FbrecError unless the files dropped from the front can be followed past."""
        if not rolling:
            raise FbrecError("%s: the recording dropped its first files while being read"
                             % self.directory)
        if fresh.start_utc is None or old.start_utc is None:
            raise FbrecError("%s: the recording dropped its first files and keeps no times "
                             "file to follow it by" % self.directory)
        # Before anything was played, the replay starts from whatever file is first.
        played = self.seeker.position
        if played is not None and fresh.first > played + 1:
            raise FbrecError("%s: files %d to %d were removed (record --keep) before they "
                             "were read" % (self.directory, played + 1, fresh.first - 1))

    def seek(self, number, upto=None):
        """Plays to file `number` (its first `upto` stream bytes); True when the picture was
        rebuilt rather than played on."""
        started = time.time()
        try:
            return self.seeker.seek(number, upto)
        finally:
            self.module_seconds += time.time() - started
            self._tell_corrections()

    def _tell_corrections(self):
        corrections = self.reader.corrections
        for line in corrections[self._told:]:
            self.report(line)
        self._told = len(corrections)

    def seek_to(self, seconds):
        """Plays to the point of `seconds` (the last whole update by then); returns it (None
        before any update, where nothing is played) and whether the picture was rebuilt.

        The files played on the way may show that their flags lied: the point is then looked
        for again on what their data said, until the files played say nothing new."""
        jumped = False
        while True:
            known = len(self.reader.corrected)
            point = self.point_at(seconds)
            if point is not None:
                jumped = self.seek(*point) or jumped
            if len(self.reader.corrected) == known:
                return point, jumped

    @property
    def player(self):
        return self.seeker.player

    def point_at(self, seconds):
        return self.updates.point_at(seconds)

    def next_change(self, seconds):
        """Time of the first whole update after `seconds`, or None."""
        number = self.reader.number_at(seconds)
        for t, _ in self.updates.events(number):
            if t > seconds + 1e-9:
                return t
        return None

    def measure_black_edges(self, seconds):
        """Takes the black borders of the frame at `seconds` as the crop for every frame."""
        point = self.point_at(seconds)
        if point is not None:
            self.seek(*point)
        if self.player is not None:
            self.crop = fbext.getBlackEdges(self.player.width, self.player.height)

    def picture(self, seconds):
        """The frame at `seconds` (the last whole update by then), or None before any frame.

        The picture's rgba is the timeline's canvas, valid until the next call.
        """
        point, jumped = self.seek_to(seconds)
        return None if point is None else self.read(point[0], jumped)

    def picture_of(self, point):
        if point is None:
            return None
        jumped = self.seek(*point)
        return self.read(point[0], jumped)

    def read(self, number=None, jumped=True):
        """The module's frame as it stands; jumped: it was rebuilt since the last read."""
        player = self.player
        if player is None or not player.tiles_w or not player.tiles_h:
            return None
        framestore.claim(player)
        started = time.time()
        if self.grey:
            fbext.toGreyscale(0)
        canvas = self.canvas
        canvas.grey = self.grey
        painted = canvas.paint(player.tiles_w, player.tiles_h, repaint=jumped)
        self.module_seconds += time.time() - started
        box = visible_box(player.width, player.height, canvas.side, self.crop)
        return Picture(number, canvas.rgba, canvas.grid_size, box,
                       None if jumped else clip(painted, box, relative=True))




class IdleCuts(object):
    """Idle gaps longer than `limit` seconds cut to that length: a map between the
    recording's clock and the output's, from `start` on.

    changes: the times (ascending) at which the picture changes; the stretch from `start` to
    the first change and from the last change to `end` count as gaps too.
    """

    def __init__(self, changes, start, end, limit=None):
        self.start, self.end, self.limit = start, end, limit
        # (recording time where a cut begins, where it ends, seconds cut before it)
        self._cuts = []
        if limit is None:
            return
        removed, last = 0.0, start
        for t in list(changes) + [end]:
            if t - last > limit:
                self._cuts.append((last + limit, t, removed))
                removed += t - last - limit
            last = max(last, t)

    @property
    def length(self):
        """The output's length, from start to end."""
        return self.output(self.end)

    def output(self, seconds):
        """Output time of a recording time (inside a cut: where the cut begins)."""
        removed = 0.0
        for begin, resume, before in self._cuts:
            if seconds >= resume:
                removed = before + resume - begin
            elif seconds > begin:
                return begin - self.start - before
            else:
                break
        return seconds - self.start - removed

    def recording(self, output, after=False):
        """The recording time shown at output time `output`; after: at the very point where a
        cut begins, the time where it resumes (the change a frame per change shows there)."""
        t = output + self.start
        for begin, resume, _ in self._cuts:
            if t > begin + (-1e-9 if after else 1e-9):
                t += resume - begin
            else:
                break
        return min(t, self.end)

    def next_change(self, seconds):
        """Where the idle gap around recording time `seconds` ends, when it is cut there."""
        for begin, resume, _ in self._cuts:
            if begin <= seconds < resume:
                return resume
        return None
