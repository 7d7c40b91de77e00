"""Export: a recording's pictures at chosen times, handed to an encoder (fbrec.cli.encoders).

    stats = export("rec", "clip.mp4", fps=10, scale=0.5)

Python 3; the encoders' dependencies are extras.
"""

from __future__ import absolute_import, division

import time

from fbrec.cli import console, encoders
from fbrec.cli.extras import need
from fbrec.cli.progress import Progress
from fbrec.errors import FbrecError, UsageError
from fbrec.layout import writer_holding
from fbrec.timeline import Timeline

FOLLOW_POLL_SECONDS = 0.2
FOLLOW_LAG_SECONDS = 1.0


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


def changed_rects(picture, size):
    """The rectangles painted since the last picture, in the picture's own pixels; None when
    the picture was repainted whole or its box moved."""
    x0, y0, x1, y1 = picture.box
    rects = []
    for x, y, w, h in picture.rects:
        left, top = max(x, x0), max(y, y0)
        right, bottom = min(x + w, x1, x0 + size[0]), min(y + h, y1, y0 + size[1])
        if right > left and bottom > top:
            rects.append((left - x0, top - y0, right - left, bottom - top))
    return rects


def check(directory, out, start=0.0, stop=None, force=False, follow=False):
    """What can be refused before any work: FbrecError or UsageError."""
    kind = encoders.format_of(out).kind  # an unknown suffix fails here
    console.check_output(out, force, directory=kind == "directory")
    holder = writer_holding(directory)
    if holder and not follow:
        raise FbrecError("%s: being recorded (%s is held); --follow to export it as it grows"
                         % (directory, holder))
    if stop is not None and stop < start:
        raise UsageError("--to %g is before --from %g" % (stop, start))


def export(directory, out, fps=None, start=0.0, stop=None, scale=1.0, grey=False,
           crop_black=False, force=False, follow=False, use_index=True, report=console.note):
    """Writes the recording in `directory` to `out` (its format chosen by the suffix, or a
    directory of PNG files) at `fps` frames a second (default: the recording's chunk rate),
    from `start` to `stop` seconds.

    Returns frame count, size, recording seconds and where the time went: elapsed wall time,
    of it the module's (playback, readout), the calling thread's inside the encoder's calls and
    the encoder's busy time on any thread; CPU time of the calling thread and of the process.
    """
    check(directory, out, start, stop, force, follow)
    started = time.time()
    cpu_started, thread_started = time.process_time(), time.thread_time()
    timeline = Timeline(directory, scale=scale, grey=grey, use_index=use_index, report=report)
    # Without --fps a video or an animation keeps a picture only where one changed; the
    # pictures are still looked at on the recording's own rate.
    encoder_fps = fps
    fps = fps or timeline.rate
    if start > timeline.duration and not follow:
        raise FbrecError("%s: --from %g is past the end (%.1f s)" % (directory, start, timeline.duration))
    if crop_black:
        end = timeline.duration if stop is None else min(stop, timeline.duration)
        timeline.measure_black_edges(end)
    total = None if follow else int((min(stop if stop is not None else 1e18, timeline.duration)
                                     - start) * fps + 1e-9) + 1
    progress = Progress("export", total=total)
    encoder, size, box, encoder_seconds, last = None, None, None, 0.0, start
    try:
        for t, picture in _pictures(timeline, fps, start, stop, follow):
            rgba = rgba_view(picture, size)
            if encoder is None:
                size = picture.size
                encoder = encoders.open_encoder(out, size, encoder_fps)
            rects = changed_rects(picture, size) if picture.box == box else None
            box = picture.box
            before = time.time()
            encoder.add(rgba, t - start, rects)
            last = t
            encoder_seconds += time.time() - before
            progress.step()
        if encoder is None:
            raise FbrecError("%s: no frames in the range asked for" % directory)
        before = time.time()
        encoder.finish(last - start + 1.0 / fps)  # the last picture lasts a tick
        encoder_seconds += time.time() - before
    except BaseException:
        if encoder is not None:
            encoder.abandon()
        raise
    elapsed = time.time() - started
    seconds = progress.done / fps
    progress.finish(", %.1fx real time" % (seconds / max(elapsed, 1e-9)))
    return {"frames": progress.done, "size": size, "seconds": seconds, "elapsed": elapsed,
            "module": timeline.module_seconds, "encoder": encoder_seconds,
            "encoder_busy": encoder.busy.seconds,
            "thread_cpu": time.thread_time() - thread_started,
            "process_cpu": time.process_time() - cpu_started}


def _pictures(timeline, fps, start, stop, follow):
    k = 0
    settled = not follow
    while True:
        t = start + k / fps
        if stop is not None and t > stop + 1e-9:
            return
        writing = not settled and writer_holding(timeline.directory)
        if not writing and not settled:
            # The writer has let go: what it wrote last, the final head file among it, was on
            # disk before the lock was free; frames from here on go by that.
            timeline.refresh()
            settled = True
        # The head file keeps whole seconds, so the time of a file settles only as the
        # recording grows on: a growing recording is followed a little behind its end.
        if t > timeline.duration + 1e-9 - (FOLLOW_LAG_SECONDS if writing else 0):
            if not writing:
                return
            time.sleep(FOLLOW_POLL_SECONDS)
            timeline.refresh()
            continue
        picture = timeline.picture(t)
        k += 1
        if picture is not None:
            yield t, picture
