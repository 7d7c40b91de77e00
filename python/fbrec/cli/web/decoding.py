"""The one thread that touches the module, for every browser.

The module holds one frame store and one decoder state for the whole process, so every
replay, paint and readout runs on one thread: for recordings a pool of one worker that takes
one job at a time (a browser has at most one picture asked for), for a live source the thread
that reads the one upstream connection. A recording's keyframe index is built in slices of
BUILD_SLICE_SECONDS, each a job of its own, so that pages of other recordings are answered in
between. Each picture is the timeline's own (Timeline.picture,
the same as `fbrec snapshot --at`); a browser is sent the tiles painted since its last one.
Masks (fbrec.masks) are blacked in the patches only, never in a canvas; the box of one that
came or went since a browser's last picture is sent to it again.
"""

from __future__ import absolute_import, division

import collections
import concurrent.futures
import os
import threading
import time

from fbrec import files, layout, masks as masking
from fbrec.canvas import Canvas
from fbrec.errors import FbrecError
from fbrec.cli.web.patches import Stamps, message, png
from fbrec.geometry import clip, tile_grid, visible_box
from fbrec.live import Receiver
from fbrec.livedecoder import LiveDecoder
from fbrec.timeline import Timeline

# Recordings kept open (timeline, keyframe index, canvas) at once; the least recently watched
# beyond these is closed, and a browser still on it gets a whole picture next.
OPEN_RECORDINGS = 4
# The longest one job builds a recording's index before the worker takes the next job.
BUILD_SLICE_SECONDS = 0.1
# A growing recording's head file is looked at again at most this often.
REFRESH_SECONDS = 1.0
# Waits before each attempt to reach a live source that went away, the last repeated.
RECONNECT_SECONDS = (0.5, 1.0, 2.0, 4.0, 8.0, 16.0, 30.0)
# How long the live thread waits for the source before it looks at the browsers again.
LIVE_POLL_SECONDS = 0.02
# Reads of what arrived meanwhile that go in before a paint (LiveDecoder.step).
LIVE_DRAINS = 8


class Watching(object):
    """What one browser holds: the frame size it was told, the stamps its picture came from,
    that picture's generation, the time it asked for and the time of the update it shows."""

    def __init__(self, size=None):
        self.size = size  # the frame size the browser was told
        self.stamps = None
        self.generation = -1
        self.at = None
        self.time = None
        self.masked = []  # the masks that held in the picture it holds


def _head_stamp(directory):
    return files.stamp(layout.head_path(directory))


def _first_file(directory):
    """What tells the recording's first data file from another put under its name (`record
    --force`, a folder removed and made again): its number, inode and change time, which no
    writer sets; None when there is none."""
    try:
        with open(layout.head_path(directory), "rb") as f:
            first = layout.unpack_head(f.read(layout.HEAD_BYTES))[0]
        st = os.lstat(layout.data_path(directory, first))
    except (OSError, ValueError, FbrecError):
        return None
    return first, st.st_ino, st.st_ctime_ns


class _Opened(object):
    def __init__(self, timeline):
        self.timeline = timeline
        self.stamps = Stamps()
        self.refreshed = time.time()
        self.head = _head_stamp(timeline.directory)
        self.first = _first_file(timeline.directory)

    @property
    def size(self):
        return list(self.timeline.reader.frame_size())

    def refresh(self):
        """Takes up what a writer added, when the head file says it went on: a refresh maps
        the recording's updates afresh, which costs a scan."""
        self.refreshed = time.time()
        head = _head_stamp(self.timeline.directory)
        if head != self.head:
            self.head = head
            self.timeline.refresh()


class Recordings(object):
    """Pictures of recordings by time, built on one worker thread."""

    def __init__(self, report, masks=()):
        self.report = report
        self.masks = list(masks)
        self.pool = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="fbrec-decoder")
        self._opened = collections.OrderedDict()  # directory -> _Opened, least recent first
        self._active = None  # the timeline whose state the module holds

    def run(self, loop, job, *args):
        """Runs job(*args) on the worker; an awaitable of its result."""
        return loop.run_in_executor(self.pool, job, *args)

    def close(self):
        self.pool.shutdown(wait=True)

    def _open(self, directory):
        opened = self._opened.pop(directory, None)
        # A look at the head and the first file, every time: a page is never sent a picture of
        # the recording that was under the name before (replaced, removed, its first files
        # dropped); it is opened afresh.
        if opened is not None and _first_file(directory) != opened.first:
            opened = None
        elif opened is not None and time.time() - opened.refreshed > REFRESH_SECONDS:
            opened.refresh()
        if opened is None:
            while len(self._opened) >= OPEN_RECORDINGS:
                self._opened.popitem(last=False)
            # Building the index replays into the module: no timeline's state survives it. The
            # index is kept in memory, as the player writes nothing beside a recording.
            self._active = None
            opened = _Opened(Timeline(directory, report=self.report, save_index=False,
                                      build_index=False, full_range=True))
        self._opened[directory] = opened
        return opened

    async def built_picture(self, loop, directory, watching, seconds=None, step=0):
        """picture(), once the recording's index is built, slice by slice."""
        while not await self.run(loop, self._build, directory):
            pass
        return await self.run(loop, self.picture, directory, watching, seconds, step)

    def _build(self, directory):
        """Builds the recording's index for at most BUILD_SLICE_SECONDS; True once it is whole
        (worker thread)."""
        timeline = self._open(directory).timeline
        index = timeline.seeker.index
        if index.complete:
            return True
        if not index.resuming:
            timeline.report("%s: %s the keyframe index"
                            % (directory, "extending" if index.files else "building"))
        self._active = None  # the build moves the module
        return index.extend(until=time.time() + BUILD_SLICE_SECONDS)

    def picture(self, directory, watching, seconds=None, step=0):
        """The message that brings a browser to the picture at `seconds` (the last whole update
        by then, as `fbrec snapshot --at` shows it), or to the update after or before the one
        it shows, step 1 or -1 (worker thread)."""
        opened = self._open(directory)
        timeline = opened.timeline
        if watching.size is not None and opened.size != watching.size:
            raise FbrecError("the recording was replaced by one of %dx%d since this page "
                             "opened: open it again" % tuple(opened.size))
        if self._active is not timeline:
            timeline.seeker.forget()  # another timeline (or a thumbnail) moved the module
            self._active = timeline
        if step and watching.at is not None:
            seconds = self._stepped(timeline, watching, step)
        seconds = 0.0 if seconds is None else seconds
        picture = timeline.picture(seconds)
        head = {"at": seconds, "duration": timeline.duration, "next": timeline.next_change(seconds),
                "number": None, "time": None}
        watching.at = seconds
        if picture is None:
            watching.time = None
            return message(head)
        # An update's picture stands from when its last part was recorded.
        watching.time = head["time"] = timeline.reader.time_of(picture.number)
        head["number"] = picture.number
        return self._patches(opened.stamps, watching, picture, head, timeline.canvas,
                             masking.active(self.masks, seconds))

    @staticmethod
    def _stepped(timeline, watching, step):
        """The time of the update after (step 1) or before (-1) the one the browser shows; its
        own time where there is none. The picture at an update's time is that update, so a
        step lands on it, whichever way the step before went."""
        if step > 0:
            later = timeline.next_change(watching.at)
            return watching.at if later is None else later
        # Times on the recorded clock are whole microseconds: nothing lies between.
        earlier = None if watching.time is None else watching.time - 1e-6
        point = timeline.point_at(earlier) if earlier is not None and earlier >= 0 else None
        return watching.at if point is None else timeline.reader.time_of(point[0])

    @staticmethod
    def _patches(stamps, watching, picture, head, canvas, masked):
        grid_w, grid_h = picture.grid_size
        side = canvas.side
        stamps.mark(grid_w // side, grid_h // side, side, picture.rects)
        since = watching.generation if watching.stamps is stamps else -1
        rects = clip(stamps.since(since, side), picture.box)
        rects += masking.boxes(masking.moved(watching.masked, masked), canvas.scale,
                               size=picture.box[2:])
        watching.stamps, watching.generation, watching.masked = stamps, stamps.generation, masked
        return message(head, picture.rgba, grid_w, rects,
                       masking.boxes(masked, canvas.scale, size=picture.box[2:]))

    def thumbnail(self, directory, seconds, scale):
        """A PNG of the picture at `seconds` shrunk by `scale`, as `fbrec snapshot --at
        SECONDS --scale SCALE` writes it, or None before the first whole update (worker
        thread)."""
        # A timeline of its own at the thumbnail's scale, without an index: building one
        # replays the whole recording, the replay to the picture at most that.
        timeline = Timeline(directory, scale=scale, use_index=False, report=self.report,
                            full_range=True)
        self._active = None  # the replay moves the module
        picture = timeline.picture(seconds)
        if picture is None:
            return None
        x0, y0, x1, y1 = picture.box
        return png(picture.rgba, picture.grid_size[0], (x0, y0, x1 - x0, y1 - y0),
                   masking.boxes(masking.active(self.masks, seconds), scale, size=(x1, y1)))


class LiveWatcher(object):
    def __init__(self, deliver):
        self.deliver = deliver  # called on the event loop with each message
        self.ready = True       # it has shown its last picture and waits for the next
        self.unsent = 0         # messages handed to the event loop and not yet written out
        self.generation = -1
        self.ended = None


class LiveFeed(object):
    """One upstream connection, decoded on its own thread and fanned out: each browser that
    has shown its last picture is sent what was painted since, so a slow one gets fewer,
    coalesced pictures and holds up neither the source nor the others. A source that goes
    away is connected to again, waiting longer after each failed attempt (RECONNECT_SECONDS);
    meanwhile the browsers are told it ended, and why."""

    def __init__(self, url, loop, masks=()):
        self.url = url
        self.masks = list(masks)  # on the feed's clock: seconds since it connected
        self.receiver = Receiver.connect(url)
        self.size = self.receiver.size
        self.loop = loop
        self.ended = False
        self.problem = None
        self._watchers = set()
        self._lock = threading.Lock()
        self._wake = threading.Event()
        self._stopping = False
        self._thread = threading.Thread(target=self._run, name="fbrec-live", daemon=True)
        self.started = time.time()

    def start(self):
        self._thread.start()

    def stop(self):
        self._stopping = True
        self._wake.set()
        self._thread.join()
        self.receiver.close()

    def join(self, deliver):
        watcher = LiveWatcher(deliver)
        with self._lock:
            self._watchers.add(watcher)
        self._wake.set()
        return watcher

    def leave(self, watcher):
        with self._lock:
            self._watchers.discard(watcher)

    def shown(self, watcher):
        """The browser has its last picture: it may have the next. A page that says so before
        the last was written out to it (a page that does not read) is not sent more."""
        with self._lock:
            if watcher.unsent:
                return
            watcher.ready = True
        self._wake.set()

    def sent(self, watcher):
        """The event loop wrote a message out to the browser."""
        with self._lock:
            watcher.unsent -= 1

    def _run(self):
        tiles_w, tiles_h = tile_grid(*self.size)
        # Nothing else decodes in a live server, but the module must start clean: on this thread.
        decoder = LiveDecoder(self.receiver)
        canvas, stamps = Canvas(full_range=True), Stamps()
        masked = []
        attempts, retry_at = 0, None
        while not self._stopping:
            # A mask that came or went: its tiles are sent to every browser again.
            now = masking.active(self.masks, time.time() - self.started)
            if now != masked:
                side = canvas.side
                if canvas.rgba is not None:
                    stamps.mark(tiles_w, tiles_h, side, [
                        (tx * side, ty * side, w * side, h * side) for tx, ty, w, h in
                        masking.tiles_touched(masking.moved(masked, now), tiles_w, tiles_h)])
                masked = now
            if not self.ended:
                # An update read in pieces is painted once, not shown half drawn.
                if decoder.step(LIVE_POLL_SECONDS, LIVE_DRAINS):
                    painted = canvas.paint(tiles_w, tiles_h)
                    if painted:
                        stamps.mark(tiles_w, tiles_h, canvas.side, painted)
                if decoder.ended:
                    self.ended, self.problem = True, decoder.problem
                    attempts, retry_at = 0, time.time() + RECONNECT_SECONDS[0]
            else:
                self._wake.wait(LIVE_POLL_SECONDS)
                if retry_at is not None and time.time() >= retry_at:
                    receiver = self._reconnect()
                    if receiver is not None:
                        # The source gives a joiner its whole picture first, painted over the
                        # last one the browsers hold.
                        self.receiver.close()
                        self.receiver, decoder = receiver, LiveDecoder(receiver)
                        self.ended, self.problem, retry_at = False, None, None
                    else:
                        attempts += 1
                        retry_at = time.time() + RECONNECT_SECONDS[
                            min(attempts, len(RECONNECT_SECONDS) - 1)]
            self._wake.clear()
            self._send(canvas, stamps, masked)

    def _reconnect(self):
        """A new connection to the source, or None (it cannot be reached, or came back with
        another frame size, which the pages were not told)."""
        try:
            receiver = Receiver.connect(self.url, timeout=RECONNECT_SECONDS[-1])
        except FbrecError:
            return None
        if receiver.size != self.size:
            receiver.close()
            self.problem = "the source came back at %dx%d, not %dx%d: open the page again" % (
                receiver.size + self.size)
            return None
        return receiver

    def _send(self, canvas, stamps, masked):
        with self._lock:
            due = [w for w in self._watchers if w.ready and
                   (w.generation < stamps.generation or w.ended != self.ended)]
            for watcher in due:
                watcher.ready = False
                watcher.unsent += 1
        built = {}  # browsers at the same generation get the same bytes
        box = visible_box(self.size[0], self.size[1], canvas.side)
        for watcher in due:
            data = built.get(watcher.generation)
            if data is None:
                head = {"time": time.time() - self.started, "ended": self.ended,
                        "problem": self.problem}
                rects = clip(stamps.since(watcher.generation, canvas.side), box) if canvas.rgba else []
                data = built[watcher.generation] = message(
                    head, canvas.rgba, canvas.grid_size[0] if canvas.grid_size else 0, rects,
                    masking.boxes(masked, canvas.scale, size=box[2:]))
            watcher.generation, watcher.ended = stamps.generation, self.ended
            self.loop.call_soon_threadsafe(watcher.deliver, data)
