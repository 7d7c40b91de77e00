"""`fbrec record --text`: the text on screen read while the recording is written, by a process
of its own (the recorder's process holds the module's frame store) that follows the recording
as it grows, and the catalogue beside it (DIR/.fbrec-text.sqlite, as `fbrec index --text DIR`
writes it) brought up to date every CATALOGUE_SECONDS and at the close.

Each pass takes the updates that arrived since the last, on one timeline played on from where
it stood: the work is that of one reading of the recording however long it runs, and what is
held is one screen and the rows read. The recorder closes the follower's stdin when it has
closed the recording; the follower then reads the last updates, writes the catalogue with the
recording's final stamp (so that `fbrec index --text` keeps it) and exits.
"""

from __future__ import absolute_import, division

import os
import select
import signal
import subprocess
import sys
import time

from fbrec import textcatalogue, textindex
from fbrec.cli import textjobs
from fbrec.errors import FbrecError
from fbrec.ocr import Tesseract
from fbrec.timeline import Timeline

# How often the follower looks for new updates, and how often it rewrites the catalogue while
# the recording goes on (a search meanwhile finds what was read until then).
POLL_SECONDS = 2.0
CATALOGUE_SECONDS = 30.0


def start(directory):
    """The follower of the recording being written in directory, started."""
    return subprocess.Popen(
        [sys.executable, "-c", "from fbrec.cli import textfollow; textfollow.main()", directory],
        stdin=subprocess.PIPE, close_fds=True)


def finish(process, note):
    """Tells the follower the recording is closed and waits for its last reading; False when
    it failed (it said why)."""
    try:
        process.stdin.close()
    except (IOError, OSError):
        pass
    if process.wait():
        note("the text was not read to the end (status %d); fbrec index --text reads it"
             % process.returncode)
        return False
    return True


def _key(point):
    number, upto = point
    return (number, float("inf") if upto is None else upto)


class Follower(object):
    """The text of one recording as it grows: step() takes what arrived, close() the rest."""

    def __init__(self, directory, engine=None, report=None):
        self.directory = directory
        self.engine = engine or Tesseract()
        self.report = report or (lambda message: None)
        self.timeline = None
        self.screen = None
        self.last = None  # the key of the last update taken

    def step(self):
        """Takes the updates completed since the last step; False while there is no file."""
        if self.timeline is None:
            try:
                self.timeline = Timeline(self.directory, grey=True, use_index=False,
                                         report=self.report)
            except FbrecError:
                return False  # no file yet
        else:
            self.timeline.refresh()
        timeline = self.timeline
        start = None if self.last is None else self.last[0]
        for seconds, point in timeline.updates.events(start):
            if self.last is not None and _key(point) <= self.last:
                continue
            self.last = _key(point)
            picture = timeline.picture_of(point)
            if picture is None:
                continue
            if self.screen is None:
                self.screen = textindex.ScreenText(picture.size[0], picture.size[1], self.engine)
            self.screen.update(seconds, picture)
        return True

    def rows(self, end):
        """The rows read so far, those still on screen ending at `end`; the screen goes on."""
        if self.screen is None:
            return []
        still = [textindex.TextRow(r.start, end, r.rect, r.text, r.words)
                 for r in self.screen.live]
        return self.screen.rows + still

    def close(self):
        """The last updates taken, what waits to be read read: the rows, final."""
        self.step()
        if self.screen is None:
            return []
        return self.screen.finish(self.timeline.duration)

    def write(self, rows):
        """The catalogue beside the recording, with these rows, stamped as the files stand."""
        name = next(iter(textjobs.recordings(self.directory)))
        reader = self.timeline.reader
        textcatalogue.write_catalogue(self.directory, None, [], {name: (
            textcatalogue.stamp(self.directory), reader.start_utc, reader.end_seconds, rows)},
            report=self.report)


def _closed(stream, seconds):
    """Waits up to `seconds` for the recorder to close the pipe; True once it has."""
    readable, _, _ = select.select([stream], [], [], seconds)
    return bool(readable) and not os.read(stream.fileno(), 4096)


def main():
    # A stop (Ctrl-C reaches the whole group) is the recorder's: it closes the recording, then
    # the pipe, and the follower reads the rest.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    directory = sys.argv[1]
    say = lambda message: sys.stderr.write("fbrec record --text: %s\n" % message)
    follower = Follower(directory, report=say)
    written = time.time()
    try:
        while not _closed(sys.stdin, POLL_SECONDS):
            if follower.step() and time.time() - written >= CATALOGUE_SECONDS:
                follower.write(follower.rows(follower.timeline.duration))
                written = time.time()
        rows = follower.close()
        if follower.timeline is not None:
            follower.write(rows)
    except FbrecError as e:
        say(str(e))
        sys.exit(1)
