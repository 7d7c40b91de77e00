"""One account of a recording: when it started, how long it lasts, when its picture changed,
where it was busy and where idle, and the markers put on it. `info`, the contact sheet, the
web list and page and the viewer all tell what this says, so that they tell one story.

    account = Account(reader)            # or Account.of(directory); updates: an Updates map
    account.start_utc, account.start_text  # from the recording's own clock, never an mtime
    account.duration                     # to the writer's last end mark, as on every timeline
    account.activity()                   # spans with changes and idle gaps, on one threshold
    account.as_dict()                    # what --json and the web player send

Everything but the frame size comes from the head and times files alone: building an account
costs no data file read, so the web list can give one for every recording. The activity is
laid out on the files' times; `updates` (the exact count of update starts) and
`change_times` read the files that hold them, and only when asked.

Standard library and fbext only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

from fbrec import marks
from fbrec.errors import Damage, FbrecError
from fbrec.layout import head_path, marks_path, times_path, writer_holding
from fbrec.recording import Reader
from fbrec.updates import Updates
from fbrec.when import utc_text

# A stretch of the recording this long or longer without a change is idle: in info's activity,
# the viewer's and the web player's bars and their skipping of idle stretches. A screen whose
# clock ticks once a second is busy, not idle 61 times; a pause to read is idle.
IDLE_SECONDS = 2.0


def source_paths(directory):
    """The files an account is read from, besides the first data file's header (the frame
    size): one kept is stale once one of these, or the folder, has changed (every data file
    is renamed into place; the times and marks files are appended to, with no rename)."""
    return [head_path(directory), times_path(directory), marks_path(directory)]


class Account(object):
    """What a recording is, on its own clock: read from a Reader (and its Updates, if a
    timeline already has one) when made, the costlier parts when first asked."""

    def __init__(self, reader, updates=None, idle=IDLE_SECONDS):
        if not idle > 0:
            raise ValueError("the idle threshold must be positive")
        self.reader = reader
        self.idle = idle
        self._updates = updates
        self._frame = False  # not looked for yet
        self._change_times = None
        self.directory = reader.directory
        self.clock = reader.clock
        self.files = reader.count
        self.duration = reader.end_seconds
        self.start_utc = reader.start_utc
        self.start_text = utc_text(reader.start_utc)
        if self.start_text is None:
            self.start_utc = None
        found = marks.read_markers(reader)
        self.markers = found.markers     # [(seconds, text)] in time order, within [0, duration]
        self.marks_problem = found.problem
        # Where each part of a joined recording (fbrec cat) begins: [(seconds, start_utc, name)].
        joined = marks.read_segments(reader)
        self.segments = joined.markers
        if joined.problem and not self.marks_problem:
            self.marks_problem = joined.problem

    def marks_damage(self):
        """The line a command reports when markers could not all be read, or None."""
        return Damage("passed over %s" % self.marks_problem) if self.marks_problem else None

    @classmethod
    def of(cls, directory, idle=IDLE_SECONDS):
        return cls(Reader(directory), idle=idle)

    @property
    def frame(self):
        """(width, height), or None when no data file can be read."""
        if self._frame is False:
            try:
                self._frame = self.reader.frame_size()
            except FbrecError:
                self._frame = None
        return self._frame

    @property
    def update_map(self):
        if self._updates is None:
            self._updates = Updates(self.reader,
                                    finished=not writer_holding(self.directory))
        return self._updates

    @property
    def updates(self):
        """Update starts (first-tile records) in the files present; reads the files that the
        times file says hold one (every file where it says nothing)."""
        return self.update_map.count()

    @property
    def rate(self):
        """Update starts a second over the real duration (0 for a recording of no length)."""
        return self._rate(self.updates)

    def _rate(self, updates):
        return updates / self.duration if self.duration > 0 else 0.0

    def change_times(self):
        """The times at which the picture changes, in order (every whole update's)."""
        if self._change_times is None:
            self._change_times = [t for t, _ in self.update_map.events()]
        return self._change_times

    def _activity_times(self, start=None):
        """The times the activity is laid out on: every file's (from file `start`). A file is a
        chunk of the stream as it arrived, and a sender sends only what changed, so a file is
        a change being drawn (an update spread over several files keeps its span busy until
        its last)."""
        return self.reader.file_times(start)

    def activity(self, tally=None):
        """{"spans": [{"from", "to", "files"}], "idle": [{"from", "to"}], "idle_seconds"}:
        changes closer than the idle threshold make one span; every stretch of at least the
        threshold without a change is idle, the one before the first change and the one after
        the last included. All of it lies within [0, duration].
        tally: an ActivityTally of this recording's first tally.files files, taken on from the
        file after them (the caller vouches that those files are still the recording's)."""
        if tally is None:
            tally = ActivityTally(self.idle)
        tally.take(self._activity_times(self.reader.first + tally.files), self.duration)
        return tally.activity(self.duration)

    def sample_times(self, count):
        """count times spread evenly over [0, duration], both ends included."""
        if count <= 1:
            return [0.0] * count
        return [self.duration * i / (count - 1) for i in range(count)]

    def poster_time(self):
        """The time of one picture that stands for the recording (the web list's thumbnail):
        the last file's by the middle of the recording, so that the picture is the one the
        last whole update by then left, at the time it arrived."""
        reader = self.reader
        number = reader.number_at(self.duration / 2)
        return reader.time_of(number) if number is not None else 0.0

    def as_dict(self, exact=True, updates=None, activity=None):
        """The account as JSON-ready values; exact adds the update count and rate (which read
        the files holding update starts), or `updates` where the caller counted them;
        `activity` where the caller laid it out (activity() of a tally it keeps)."""
        out = {"directory": self.directory, "clock": self.clock, "files": self.files,
               "start_utc": self.start_text, "duration": self.duration,
               "frame": list(self.frame) if self.frame else None,
               "idle_threshold": self.idle, "activity": self.activity() if activity is None else activity,
               "markers": [{"at": t, "text": text} for t, text in self.markers],
               "segments": [{"at": t, "start_utc": utc_text(start), "name": name}
                            for t, start, name in self.segments],
               "markers_problem": self.marks_problem}
        if exact or updates is not None:
            out["updates"] = self.updates if updates is None else updates
            out["rate"] = self._rate(out["updates"])
        return out


class ActivityTally(object):
    """Account.activity() of files taken in order, a few at a time: what it has laid out
    stands while later files are taken, so that a recording that grew costs its new files
    (the web list keeps one a recording). Each time is held to [0, duration] as it is taken,
    so a tally goes on at another duration only where that held none of them back
    (extends())."""

    def __init__(self, idle):
        self.idle = idle
        self.files = 0
        self._spans, self._idle = [], []
        self._latest = 0.0     # the latest time taken, not held to the duration
        self._duration = None  # the duration times were held to

    def extends(self, duration):
        """Whether the times taken come out the same held to `duration`."""
        return self._duration is None or duration == self._duration or \
            self._latest <= min(duration, self._duration)

    def take(self, times, duration):
        """Lays out `times`, those of the files after the ones taken, in order."""
        spans, idle, threshold, latest = self._spans, self._idle, self.idle, self._latest
        taken = 0
        for t in times:
            taken += 1
            t = max(t, 0.0)
            if t > latest:
                latest = t
            t = min(t, duration)
            last = spans[-1][1] if spans else 0.0
            if spans and t - last < threshold:
                spans[-1][1], spans[-1][2] = t, spans[-1][2] + 1
                continue
            if t - last >= threshold:
                idle.append((last, t))
            spans.append([t, t, 1])
        self.files += taken
        self._latest, self._duration = latest, duration

    def activity(self, duration):
        """Account.activity()'s value for the files taken, on a recording lasting `duration`
        (at which they were taken)."""
        spans, idle = self._spans, list(self._idle)
        end = spans[-1][1] if spans else 0.0
        if duration - end >= self.idle:
            idle.append((end, duration))
        return {"spans": [{"from": a, "to": b, "files": n} for a, b, n in spans],
                "idle": [{"from": a, "to": b} for a, b in idle],
                "idle_seconds": sum(b - a for a, b in idle)}
