"""Export: a recording's pictures at chosen times, handed to an encoder (fbrec.cli.encoders).

    stats = export("rec", "clip.mp4", scale=0.5)            # a frame per whole update
    stats = export("rec", "frames/", fps=10, idle_limit=2)    # ten a second, idle cut to 2 s

Python 3; the encoders' dependencies are extras.
"""

from __future__ import absolute_import, division

import os
import time

from fbrec import masks as masking, outputs
from fbrec.cli import console, encoders
from fbrec.cli.burnt_clock import BurntClock
from fbrec.cli.extras import need
from fbrec.cli.progress import Progress
from fbrec.errors import FbrecError, UsageError
from fbrec.layout import writer_holding
from fbrec.marks import shown_text
from fbrec.timeline import IdleCuts, Timeline

FOLLOW_POLL_SECONDS = 0.2
FOLLOW_LAG_SECONDS = 1.0
PNG_DIRECTORY_FPS = encoders.DIRECTORY.default_fps
# The most frames one export writes. A recording's clock is read from its files, which may claim
# centuries: past this the export is refused before any work rather than running for days.
MAX_FRAMES = 10 * 1000 * 1000
# The longest a single animation frame can last in the format that allows least (GIF: 65535
# centiseconds); a longer still picture goes on in more frames, at most this many in all (two
# years of stillness in a GIF).
SHORTEST_LONGEST_FRAME_SECONDS = 655.35
MAX_STILL_FRAMES = 100 * 1000


def rgba_view(picture, size=None):
    """The picture's visible box as an RGBA numpy array (a view where it can be), fitted to
    size. Alpha is 0 where nothing was decoded yet: the picture is RGB, alpha is ignored."""
    np = need("numpy", "image")
    grid_w, grid_h = picture.grid_size
    x0, y0, x1, y1 = picture.box
    rgba = np.frombuffer(picture.rgba, np.uint8).reshape(grid_h, grid_w, 4)[y0:y1, x0:x1]
    if size is None or size == picture.size:
        return rgba
    # The frame changed size mid-recording: keep the first size, cut or pad with black.
    w, h = size
    fitted = np.zeros((h, w, 4), np.uint8)
    fitted[:min(h, rgba.shape[0]), :min(w, rgba.shape[1])] = rgba[:h, :w]
    return fitted


def check(directory, out, start=0.0, stop=None, force=False, follow=False, idle_limit=None):
    """What can be refused before any work: FbrecError or UsageError. Returns out's Format."""
    outputs.check_name(out)  # before its suffix: "" or "." is no name, not a missing suffix
    form = encoders.format_of(out)  # an unknown suffix fails here
    # The name itself, not what a trailing separator resolves it to: a link stays a link.
    console.check_output(out.rstrip(os.sep) or out, force, directory=form.into_directory)
    holder = writer_holding(directory)
    if holder and not follow:
        raise FbrecError("%s: being recorded (%s is held); --follow to export it as it grows"
                         % (directory, holder))
    if stop is not None and stop < start:
        raise UsageError("--to %g is before --from %g" % (stop, start))
    if follow and idle_limit is not None:
        # A gap is cut only once the change after it is known: not while the recording grows.
        raise UsageError("--idle-limit needs the whole recording, not --follow")
    return form


def export(directory, out, fps=None, start=0.0, stop=None, scale=1.0, grey=False,
           crop_black=False, force=False, follow=False, use_index=True, idle_limit=None,
           clock=None, report=console.note, threads=None, masks=()):
    """Writes the recording in `directory` to `out` (its format chosen by the suffix, or a
    directory of PNG files) from `start` to `stop` seconds (default: the recording's end).

    Videos and animations get a frame at each whole update, at its time (fps None), or `fps`
    frames a second; a PNG directory one file a tick, PNG_DIRECTORY_FPS unless told. Idle gaps
    longer than `idle_limit` seconds are cut to that length. `clock` ("session" or "utc")
    burns the recording's time into every frame (fbrec.cli.burnt_clock). `threads`: a video
    encoder's threads (None: chosen from the picture size and the cores; 0: the codec's own
    choice). `masks` (fbrec.masks) are blacked in each frame while they hold; a variable rate
    gets a frame where one starts or ends.

    Returns frame count, size, output seconds and where the time went: elapsed wall time,
    of it the module's (playback, readout), the calling thread's inside the encoder's calls and
    the encoder's busy time on any thread; CPU time of the calling thread and of the process.
    """
    form = check(directory, out, start, stop, force, follow, idle_limit)
    started = time.time()
    cpu_started, thread_started = time.process_time(), time.thread_time()
    timeline = Timeline(directory, scale=scale, grey=grey, use_index=use_index, report=report,
                        full_range=True)
    # Between the pictures every file is played, so that each damaged one is named.
    timeline.seeker.play_on = True
    fps = fps or form.default_fps
    if not follow:
        timeline.check_time(start, "--from")
        if stop is not None:
            timeline.check_time(stop, "--to")
    if crop_black:
        end = timeline.duration if stop is None else min(stop, timeline.duration)
        timeline.measure_black_edges(end)
    if follow:
        frames, cuts = (_ticks_following(timeline, fps, start, stop) if fps else
                        _changes_following(timeline, start, stop, masking.edges(masks, start))), None
        total = None
    else:
        end = timeline.duration if stop is None else min(stop, timeline.duration)
        edges = [] if fps else masking.edges(masks, start, end)
        changes = _with_edges(timeline, start, _changes_between(timeline, start, end), edges)
        if idle_limit is not None:
            changes = list(changes)  # every gap must be known before the first is cut
        cuts = IdleCuts([t for t, _ in changes] if idle_limit is not None else (), start, end,
                        idle_limit)
        frames = _ticks(timeline, fps, cuts) if fps else _changes(timeline, start, changes, cuts)
        # Without a cut the updates are found as the export goes (each file read once, while
        # fresh): the bar counts the files that can complete one.
        total = _tick_count(fps, cuts.length) if fps else \
            (len(changes) if idle_limit is not None else
             timeline.updates.estimate(start, end) + len(edges)) + 1
        _check_frame_count(directory, form, fps, cuts.length, total)
        if clock and not fps:  # the clock's frames, one a second
            _check_frame_count(directory, form, 1, cuts.length, _tick_count(1, cuts.length))
            total += _tick_count(1, cuts.length)
    burnt = ticking = None
    if clock:
        # The time each frame shows: a constant rate's tick at a cut's beginning shows the
        # picture before it, a frame per change the change.
        burnt = BurntClock(clock, timeline.account(), (lambda out: start + out) if cuts is None
                           else lambda out: cuts.recording(out, after=not fps))
        ticking = None if fps else burnt  # a constant rate's ticks show every second anyway
    progress = Progress("export", total=total)
    encoder, size, encoder_seconds, length = None, None, 0.0, 0.0
    follower = masking.Follower(masks, timeline.canvas.scale)
    try:
        box = None
        black = []  # times before the first whole update, shown black once the size is known
        nothing = None
        for picture, seconds, at in frames:
            if picture is None:
                if encoder is None:
                    black.append(seconds)
                elif fps:
                    # No whole update by this tick though one was shown before (the update
                    # map, told of flags that lied, may move a point back): a black frame, so
                    # that every later tick keeps its number.
                    encoder.add(burnt.frame(nothing, seconds, None)[0] if burnt else nothing,
                                seconds, None)
                    box = None
                    progress.step()
                continue
            rects = picture.rects if picture.box == box else None
            box = picture.box
            if encoder is None:
                size = picture.size
                encoder = encoders.open_encoder(out, size, fps=fps, form=form, threads=threads)
                rects = None
                nothing = _black(size)
                for when in black[:1] if not fps else black:
                    encoder.add(burnt.frame(nothing, when, None)[0] if burnt else nothing,
                                when, None)
                    progress.step()
            elif picture.size != size:
                rects = None
            for tick in ticking.ticks(seconds) if ticking else ():
                encoder.add(*tick)
                progress.step()
            follower.origin, follower.size = box[:2], size
            on, rects = follower.step(at, rects)
            if rects == [] and not fps:
                continue  # the picture did not change: a variable rate adds no frame
            rgba = rgba_view(picture, size)
            if on:
                rgba = rgba.copy()  # never into the canvas, which would keep the black
                masking.apply(rgba, size[0], size[1], size[0] * 4, on, timeline.canvas.scale,
                              box[:2])
            if burnt:
                rgba, rects = burnt.frame(rgba, seconds, rects)
            before = time.time()
            encoder.add(rgba, seconds, rects)
            encoder_seconds += time.time() - before
            length = seconds
            progress.step()
        if encoder is None:
            raise FbrecError("%s: no frames in the range asked for" % directory)
        if fps:
            length = progress.done / fps  # each tick lasts one tick
        elif cuts is not None:
            length = cuts.length
        else:
            final_end = timeline.duration + timeline.dropped_seconds  # moved on: --follow
            length = max(length, (final_end if stop is None else min(stop, final_end)) - start)
        for tick in ticking.ticks(length) if ticking else ():
            encoder.add(*tick)
            progress.step()
        chapters = _chapters(timeline, start, start + length if cuts is None else cuts.end,
                             cuts, report) if form.chapters else ()
        before = time.time()
        encoder.finish(length, chapters)
        encoder_seconds += time.time() - before
    except BaseException:
        if encoder is not None:
            encoder.abandon()
        raise
    elapsed = time.time() - started
    progress.finish(", %.1fx real time" % (length / max(elapsed, 1e-9)))
    busy = getattr(encoder, "busy", None)
    return {"frames": progress.done, "size": size, "seconds": length, "elapsed": elapsed,
            "module": timeline.module_seconds, "encoder": encoder_seconds,
            "encoder_busy": busy.seconds if busy is not None else encoder_seconds,
            "thread_cpu": time.thread_time() - thread_started,
            "process_cpu": time.process_time() - cpu_started}


def _black(size):
    np = need("numpy", "image")
    return np.zeros((size[1], size[0], 4), np.uint8)


def _chapters(timeline, start, end, cuts, report):
    """[(output seconds, title)] of the recording's markers from start to end, on the export's
    clock (a marker inside an idle cut goes where the cut begins)."""
    account = timeline.account()
    if account.marks_problem:
        report(account.marks_damage())
    return [(cuts.output(t) if cuts is not None else t - start, shown_text(text))
            for t, text in account.markers if start - 1e-6 <= t <= end + 1e-6]


def _changes_between(timeline, start, end):
    """(seconds, point) of the updates completed after start, up to end."""
    reader = timeline.reader
    for seconds, point in timeline.updates.events(reader.number_at(start)):
        if seconds > end + 1e-9:
            return
        if seconds > start + 1e-9:
            yield seconds, point


def _with_edges(timeline, start, changes, edges):
    """changes, and among them (edge, the point then shown) at each of the sorted `edges` (a
    mask starts or ends) that no update falls on."""
    shown = timeline.point_at(start)
    for seconds, point in changes:
        while edges and edges[0] < seconds - 1e-9:
            yield edges.pop(0), shown
        while edges and edges[0] <= seconds + 1e-9:
            edges.pop(0)
        shown = point
        yield seconds, point
    for edge in edges:
        yield edge, shown


def _changes(timeline, start, changes, cuts):
    """(picture, output seconds, recording seconds): the picture at start, then one at each
    update after it."""
    yield timeline.picture(start), 0.0, start
    for seconds, point in changes:
        yield timeline.picture_of(point), cuts.output(seconds), seconds


def _check_frame_count(directory, form, fps, length, total):
    """UsageError when the export would write more than MAX_FRAMES frames, or an animation
    more than MAX_STILL_FRAMES only to hold a picture still."""
    if total > MAX_FRAMES:
        raise UsageError("%s: %.0f s at %g frames a second would take %d frames, more than the %d "
                         "an export writes; --from and --to (or a lower --fps) take a part"
                         % (directory, length, fps, total, MAX_FRAMES))
    still = int(length / SHORTEST_LONGEST_FRAME_SECONDS)
    if not fps and form.stills_take_frames and still > MAX_STILL_FRAMES:
        raise UsageError("%s: %.0f s would take %d frames of an animation only to hold pictures "
                         "still, more than %d; --idle-limit cuts the idle gaps (or --from and --to "
                         "take a part)" % (directory, length, still, MAX_STILL_FRAMES))


def _ticks(timeline, fps, cuts):
    """(picture, output seconds, recording seconds) at every tick of a constant rate, and one
    more when the last falls short of the end's picture."""
    k = 0
    while k / fps <= cuts.length + 1e-9:
        at = cuts.recording(k / fps)
        yield timeline.picture(at), k / fps, at
        k += 1
    for closing in _closing_tick(timeline, cuts.recording((k - 1) / fps), cuts.end, k / fps):
        yield closing


def _tick_count(fps, length):
    """Frames of a constant rate over length seconds: the ticks, and the closing one that
    _ticks may add when the last falls short of the end."""
    ticks = int(length * fps + 1e-9) + 1
    return ticks + ((ticks - 1) / fps < length - 1e-9)


def _closing_tick(timeline, last, end, seconds):
    """The picture at `end` as one tick more (at output `seconds`), when the tick at recording
    time `last` shows an earlier one: a constant rate's last frame shows the last picture.
    The recording's end is no tick of its own, so that every other frame stays where it is."""
    point = timeline.point_at(end)
    if point is not None and point != timeline.point_at(last):
        yield timeline.picture_of(point), seconds, end


def _wait_for_more(timeline):
    """False once the writer has let go (the recording then read as it ended)."""
    if writer_holding(timeline.directory):
        time.sleep(FOLLOW_POLL_SECONDS)
        timeline.refresh(rolling=True)
        return True
    # What the writer wrote last, the final head and times among it, was on disk before the
    # lock was free.
    timeline.refresh(rolling=True)
    return False


# Following, times count from the file that was first when the export began: a recording under
# record --keep drops files from its front, which moves the timeline's own clock on by
# timeline.dropped_seconds.

def _changes_following(timeline, start, stop, edges):
    """As _changes, for a recording that grows: updates as they complete, and the sorted
    `edges` (a mask starts or ends) once the recording is known past them."""
    shown = point_shown = None
    growing = True
    while True:
        dropped = timeline.dropped_seconds
        if shown is None and timeline.duration + dropped >= start:
            shown, point_shown = start, timeline.point_at(start - dropped)
            yield timeline.picture(start - dropped), 0.0, start
        if shown is not None:
            begin = timeline.reader.number_at(shown - dropped)
            for seconds, point in timeline.updates.events(begin):
                seconds += dropped
                if seconds <= shown + 1e-9:
                    continue
                for edge in _edges_until(edges, min(seconds, stop if stop is not None else seconds)):
                    yield timeline.picture_of(point_shown), edge - start, edge
                if stop is not None and seconds > stop + 1e-9:
                    return
                shown, point_shown = seconds, point
                yield timeline.picture_of(point), seconds - start, seconds
        if not growing:
            end = timeline.duration + timeline.dropped_seconds
            for edge in _edges_until(edges, end if stop is None else min(stop, end),
                                     shown is not None):
                yield timeline.picture_of(point_shown), edge - start, edge
            return
        growing = _wait_for_more(timeline)


def _edges_until(edges, until, including=False):
    """Takes from the sorted edges those before `until` (or at it: including); at it without
    including, they are dropped: the update there is a frame already."""
    taken = []
    while edges and edges[0] < until - 1e-9:
        taken.append(edges.pop(0))
    while edges and edges[0] <= until + 1e-9:
        edge = edges.pop(0)
        if including:
            taken.append(edge)
    return taken


def _ticks_following(timeline, fps, start, stop):
    """As _ticks, for a recording that grows: followed a little behind its end."""
    k = 0
    growing = True
    while True:
        t = start + k / fps
        dropped = timeline.dropped_seconds
        known = timeline.duration + dropped - (FOLLOW_LAG_SECONDS if growing else 0)
        if stop is not None and t > stop + 1e-9 and (stop <= known + 1e-9 or not growing):
            break
        if t > known + 1e-9:
            if not growing:
                break
            growing = _wait_for_more(timeline)
            continue
        yield timeline.picture(t - dropped), k / fps, t
        k += 1
    if k:
        dropped = timeline.dropped_seconds  # the ticks count from where the export began
        end = timeline.duration if stop is None else min(stop - dropped, timeline.duration)
        for closing in _closing_tick(timeline, start + (k - 1) / fps - dropped, end, k / fps):
            yield closing
