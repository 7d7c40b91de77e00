"""Output formats, chosen by the output's suffix: the one registry of what `export` writes
(videos, animations, a directory of PNG files) and of the still pictures that `snapshot` and
`contact-sheet` write. Help texts and the README's lists are made from it.

Each encoder takes pictures of one size with their times and what changed:

    encoder = open_encoder(out, size, fps=None)
    encoder.add(rgba, seconds, rects)   # rects: (x, y, w, h) changed since the last add; None: all
    encoder.finish(end_seconds, chapters)  # the last picture lasts until end_seconds
    encoder.abandon()

rgba is an RGBA numpy array (height x width x 4, alpha ignored; often a view of rows of a wider
readout, valid only during add()); seconds count from the export's start, and so do the
chapters [(seconds, title)] that a video carries (MP4, Matroska and WebM chapters, each lasting
to the next, a "start" chapter before the first; animations and PNG files have none). With fps None a video
or an animation keeps a picture only where something changed, at its own time; with a rate the
export calls add() at every tick and a video gets a frame at each. Work is done in proportion
to the changed rectangles: a video updates the changed blocks of one YUV picture in place, an
animation stores each frame as the rectangle that bounds what changed.

Output goes under a temporary name beside the output, renamed into place by finish(), so an
export that fails or is interrupted never leaves a partial file under the output's name. Each
encoder keeps the wall time its work runs, on whatever thread, in busy.seconds.
"""

from __future__ import absolute_import, division

import collections
import contextlib
import io
import os
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from fractions import Fraction

import fbext

from fbrec.cli import animations
from fbrec.cli.extras import need
from fbrec.errors import FbrecError, UsageError, os_message
from fbrec import outputs
from fbrec.files import Replacing, new_temporary_directory, remove_quietly, rename_into_place

# One output format: its kind (video, animation, directory, still), the extra that brings what
# writes it, the container or Pillow format, the codec (a video's) or the writer of its frames
# (an animation's) and a line for help texts; then what its kind means to an export: what opens
# its encoder, opens(out, form, size, fps, threads), whether the output is a directory, the
# rate it is written at unless told, whether a long still picture takes more frames, and
# whether it carries the markers as chapters.
Format = collections.namedtuple("Format", "suffix kind extra fmt codec description opens "
                                          "into_directory default_fps stills_take_frames chapters")
FORMATS = collections.OrderedDict()
STILLS = collections.OrderedDict()


def _video(out, form, size, fps, threads):
    return VideoFile(out, form.fmt, form.codec, size, fps, threads)


def _animation(out, form, size, fps, threads):
    return Animation(out, form, size)


def _directory(out, form, size, fps, threads):
    return PngDirectory(out, size)


_KINDS = {
    "video": (_video, False, None, False, True),
    # An animation frame's delay has few bits: a still picture held long goes on in more frames.
    "animation": (_animation, False, None, True, False),
    # A directory of PNG files has one file a tick: ten a second keep up with typing.
    "directory": (_directory, True, 10.0, False, False),
    "still": (None, False, None, False, False),
}


def _format(suffix, kind, extra, fmt, codec, description):
    return Format(suffix, kind, extra, fmt, codec, description, *_KINDS[kind])


def register(table, suffix, kind, extra, fmt, codec, description):
    table[suffix] = _format(suffix, kind, extra, fmt, codec, description)


register(FORMATS, ".mp4", "video", "video", "mp4", "libx264", "H.264 video")
register(FORMATS, ".mkv", "video", "video", "matroska", "libx264", "H.264 video in Matroska")
register(FORMATS, ".webm", "video", "video", "webm", "libvpx-vp9", "VP9 video")
register(FORMATS, ".gif", "animation", "image", "GIF", animations.GifWriter, "animated GIF")
register(FORMATS, ".png", "animation", "image", "PNG", animations.ApngWriter, "animated PNG (APNG)")
register(FORMATS, ".webp", "animation", "image", "WEBP", animations.WebpWriter,
         "animated WebP, lossless")
DIRECTORY = _format("/", "directory", "image", "PNG", None, "a directory of numbered PNG files")
register(STILLS, ".png", "still", "image", "PNG", None, "PNG")
register(STILLS, ".jpg", "still", "image", "JPEG", None, "JPEG")
register(STILLS, ".jpeg", "still", "image", "JPEG", None, "JPEG")
register(STILLS, ".webp", "still", "image", "WEBP", None, "WebP, lossless")
register(STILLS, ".bmp", "still", "image", "BMP", None, "BMP")
# What Pillow is told beside the format, per still format.
STILL_OPTIONS = {"JPEG": {"quality": 95}, "WEBP": {"lossless": True}}


def listing(table):
    """'.mp4 (H.264 video), ...' for help texts."""
    return ", ".join("%s (%s)" % (f.suffix, f.description) for f in table.values())

# Screen content has sharp edges and flat areas: a low constant rate factor keeps text legible.
# x264's frame threads wait on a lookahead that a screen recording gains little from; sliced
# threads without it (zerolatency) encode large frames about twice as fast.
CODEC_OPTIONS = {
    "libx264": {"crf": "16", "preset": "superfast", "tune": "zerolatency",
                # Each chroma sample is the average of its 2x2 block: sited at its centre.
                "x264-params": "chromaloc=1"},
    "libvpx-vp9": {"crf": "24", "b": "0", "deadline": "realtime", "cpu-used": "8", "row-mt": "1"},
}


# x264 runs frame threads here (sliced_threads=0 in what it writes into the stream), each with a
# frame in flight and buffers of its own, so memory grows with threads times the picture size.
# Left to choose, x264 takes 1.5 threads a core (22 on 15 cores) and libvpx one a core: every
# 1080p MP4 export peaked near 580 MB, much of its time the kernel first touching those pages.
# Measured by bench/bench_lean.py at 1080p: 8 threads peak at 262 MB against 562, with 5-10 % less
# CPU and 4-45 % more wall time (five runs) at some 40x real time; 12 threads take the automatic
# count's wall time but 347 MB, 4 take 177 MB and twice the wall time. Memory is what a shared
# machine runs out of: one thread per PIXELS_PER_THREAD of the picture, at most
# MOST_CHOSEN_THREADS and the cores this process may run on (a 640x480 picture encodes as fast
# with 2 as with 15); --threads for a user who has the memory and wants the speed.
MOST_CHOSEN_THREADS = 8
PIXELS_PER_THREAD = 1920 * 1080 // MOST_CHOSEN_THREADS


def usable_cores():
    """The cores this process may run on (its affinity, which a container or taskset narrows)."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


def encoder_threads(size, cores=None):
    """The threads a video encoder gets for pictures of size (width, height)."""
    width, height = size
    wanted = -(-width * height // PIXELS_PER_THREAD)
    return max(1, min(MOST_CHOSEN_THREADS, usable_cores() if cores is None else cores, wanted))


# The chapter before the first marker.
LEAD_CHAPTER_TITLE = "start"


class BusyClock(object):
    """Wall time during which at least one piece of encoder work runs, on any thread: what the
    rest of the export leaves uncovered is the time it adds to the whole."""

    def __init__(self, clock=time.perf_counter):
        self.clock = clock
        self.lock = threading.Lock()
        self.running = 0
        self.since = 0.0
        self.seconds = 0.0

    def run(self, function, *args, **kwargs):
        with self.lock:
            if not self.running:
                self.since = self.clock()
            self.running += 1
        try:
            return function(*args, **kwargs)
        finally:
            with self.lock:
                self.running -= 1
                if not self.running:
                    self.seconds += self.clock() - self.since


def format_of(out):
    """The Format an export writes to out; UsageError for an unknown suffix. A directory of PNG
    files is said by a trailing separator or a directory already there, never by a name
    without a suffix alone (a mistyped suffix would write a directory without a word)."""
    if out.endswith(os.sep) or os.path.isdir(out):
        return DIRECTORY
    suffix = os.path.splitext(out)[1].lower()
    if suffix in FORMATS:
        return FORMATS[suffix]
    if out == "-":
        # Every format is written under a temporary name and renamed when whole (an MP4's
        # index goes first once the video is known): none streams to stdout.
        why = "no export to stdout"
    elif suffix:
        why = "unknown output suffix %s" % suffix
    else:
        why = "no output suffix"
    raise UsageError("%s: %s (known: %s; a directory of PNG files: a name ending in %s or "
                     "--format frames)" % (out, why, " ".join(FORMATS), os.sep))


def still_format(out):
    """The Format of a still picture written to out; UsageError for an unknown suffix."""
    suffix = os.path.splitext(out)[1].lower()
    if suffix not in STILLS:
        raise UsageError("%s: unknown picture suffix %s (known: %s)"
                         % (out, suffix or "(none)", " ".join(STILLS)))
    return STILLS[suffix]


@contextlib.contextmanager
def naming(out):
    """What the system refused while `out` was written (a full disk, inside Pillow, PyAV or a
    worker thread, which name no file or a temporary one) as a FbrecError naming `out`."""
    try:
        yield
    except EnvironmentError as e:
        raise FbrecError(os_message(out, e))


def write_still(image, out):
    """Writes a Pillow image to out in the format its suffix names, whole or not at all."""
    fmt = still_format(out).fmt
    with naming(out), Replacing(out) as temp:
        image.save(temp, format=fmt, **STILL_OPTIONS.get(fmt, {}))


def open_encoder(out, size, fps=None, form=None, threads=None):
    """The encoder for out's format (form, when the caller has it already), for pictures of
    size (width, height); fps None: a picture only where something changed, at its own time; a
    number: a video frame at every add(). threads: a video encoder's threads, None to choose
    them by encoder_threads(), 0 to leave them to the codec."""
    form = form or format_of(out)
    with naming(out):
        return _Naming(form.opens(out.rstrip(os.sep) or out, form, size, fps, threads), out)


class _Naming(object):
    """An encoder whose every write names its output when the system refuses it."""

    def __init__(self, encoder, out):
        self._encoder, self._out = encoder, out

    def add(self, rgba, seconds, rects):
        with naming(self._out):
            self._encoder.add(rgba, seconds, rects)

    def finish(self, end_seconds, chapters=()):
        with naming(self._out):
            self._encoder.finish(end_seconds, chapters)

    def __getattr__(self, name):
        return getattr(self._encoder, name)


def bounding_box(rects, size):
    """(x0, y0, x1, y1) around rects, cut to the picture; None when nothing is left."""
    width, height = size
    if rects is None:
        return 0, 0, width, height
    x0, y0, x1, y1 = width, height, 0, 0
    for x, y, w, h in rects:
        x0, y0 = min(x0, max(x, 0)), min(y0, max(y, 0))
        x1, y1 = max(x1, min(x + w, width)), max(y1, min(y + h, height))
    if x1 <= x0 or y1 <= y0:
        return None
    return x0, y0, x1, y1


class VideoFile(object):
    """H.264 or VP9 through PyAV, presentation times on a 1/90000 s clock; an odd side is
    padded to even with a copy of its last row or column, which players show as part of the
    frame.

    Two yuv420p frames take turns: while the encoder thread encodes one, add() brings the other
    up to the new picture, converting only the blocks that changed since that frame was last
    sent (its own backlog and the new rectangles). The encoders copy a frame's planes when
    given it, so a frame is free again once its encode call has returned. Packets are muxed one
    behind, so that the last can be given the duration that makes the video end at
    end_seconds. A picture that stands longer than LONGEST_FRAME_SECONDS (a screen left still
    overnight) is sent again that often: MP4 keeps the step from one frame to the next in 32
    bits, 6.6 hours of the clock, and refuses a longer one.
    """

    TIME_BASE = Fraction(1, 90000)
    # Repeated frames rather than a coarser clock: any gap fits, and the times stay exact.
    LONGEST_FRAME_SECONDS = 3600
    LONGEST_FRAME_TICKS = int(LONGEST_FRAME_SECONDS / TIME_BASE)

    def __init__(self, out, fmt, codec, size, fps, threads=None):
        self.av = need("av", "video")
        self.np = need("numpy", "video")
        from fbrec.cli import yuv
        self.yuv = yuv
        self.out, self.fmt, self.codec, self.fps = out, fmt, codec, fps
        self.width, self.height = size
        self.busy = BusyClock()
        self.threads = encoder_threads(size) if threads is None else threads
        self.container = self._open_container()
        self.stream = self._add_stream()
        even = (self.stream.width, self.stream.height)
        self.frames = [self.av.VideoFrame(even[0], even[1], "yuv420p") for _ in range(2)]
        for frame in self.frames:
            frame.time_base = self.TIME_BASE
            frame.colorspace, frame.color_range = yuv.BT709, yuv.LIMITED_RANGE
        self.backlog = [None, None]  # rectangles each frame lacks; None: all of it
        self.sent = [None, None]     # the encode job of each frame
        self.turn = 0
        self.encoding = ThreadPoolExecutor(max_workers=1)  # one thread keeps the frames in order
        self.last_pts = None
        self.held = None  # the packet muxed one behind

    def _open_container(self):
        self.temp = outputs.temporary_file(self.out)
        options = {"movflags": "+faststart"} if self.fmt == "mp4" else {}
        return self.av.open(self.temp, "w", format=self.fmt, options=options)

    def _add_stream(self):
        # A constant rate tells the codec what it is; a variable one is given a usual rate as
        # the codec's hint for its rate control, while the times come from the frames.
        stream = self.container.add_stream(self.codec, rate=Fraction(self.fps or 25).limit_denominator(1001))
        stream.width = self.width + self.width % 2
        stream.height = self.height + self.height % 2
        stream.pix_fmt = "yuv420p"
        stream.options = dict(CODEC_OPTIONS[self.codec])
        stream.thread_type = "AUTO"
        stream.codec_context.thread_count = self.threads
        context = stream.codec_context
        context.time_base = stream.time_base = self.TIME_BASE
        context.color_primaries = context.color_trc = context.colorspace = self.yuv.BT709
        context.color_range = self.yuv.LIMITED_RANGE
        return stream

    def add(self, rgba, seconds, rects):
        if self.fps is None and self.last_pts is not None and rects is not None and not rects:
            return  # nothing changed: the frame before lasts on
        pts = int(round(seconds / self.TIME_BASE))
        if self.last_pts is not None:
            if pts <= self.last_pts:
                pts = self.last_pts + 1  # two pictures in one tick: the later one a tick on
            self._repeat_until(pts)
        self.last_pts = pts
        turn = self.turn
        self.turn = 1 - turn
        if self.sent[turn] is not None:
            self.sent[turn].result()
        other = self.backlog[1 - turn]
        if other is not None:
            self.backlog[1 - turn] = None if rects is None else other + list(rects)
        mine, self.backlog[turn] = self.backlog[turn], []
        todo = None if mine is None or rects is None else mine + list(rects)
        self.busy.run(self._convert, rgba, turn, todo)
        self.sent[turn] = self.encoding.submit(self._encode, self.frames[turn], pts)

    def _repeat_until(self, pts):
        """Sends the picture sent last again until it is at most LONGEST_FRAME_TICKS before pts."""
        last = 1 - self.turn
        while pts - self.last_pts > self.LONGEST_FRAME_TICKS:
            self.last_pts += self.LONGEST_FRAME_TICKS
            self.sent[last] = self.encoding.submit(self._encode, self.frames[last], self.last_pts)

    def _convert(self, rgba, turn, rects):
        for rect in [(0, 0, self.width, self.height)] if rects is None else rects:
            self.yuv.convert_rect_native(fbext.rgbaToYUV420, rgba, self.frames[turn], rect)

    def _encode(self, frame, pts):
        frame.pts = pts
        self.busy.run(lambda: self._mux(self.stream.encode(frame)))

    def _mux(self, packets):
        for packet in packets:
            if self.held is not None:
                self.container.mux(self.held)
            self.held = packet

    def finish(self, end_seconds, chapters=()):
        if self.last_pts is None:
            raise FbrecError("%s: no frames to write" % self.out)
        self._repeat_until(int(round(end_seconds / self.TIME_BASE)))
        for job in self.sent:
            if job is not None:
                job.result()
        self.encoding.shutdown()
        self.busy.run(lambda: self._mux(self.stream.encode(None)))
        last = self.held
        if last is not None:
            end = int(round(end_seconds / last.time_base))
            last.duration = max(end - last.pts, 1)
            self.container.mux(last)
        if chapters:
            self.container.set_chapters(self._chapters(chapters, end_seconds))
        self.busy.run(self.container.close)
        self._commit()

    def _chapters(self, chapters, end_seconds):
        """PyAV's chapters: each from its time to the next one's, the last to the end, and
        one from the start to the first. An MP4 chapter track begins with the video whatever
        its first chapter states: covering the whole video, chapters read the same in every
        container and player."""
        if chapters[0][0] > 0:
            chapters = [(0.0, LEAD_CHAPTER_TITLE)] + list(chapters)
        ticks = [int(round(seconds / self.TIME_BASE)) for seconds, _ in chapters]
        ends = ticks[1:] + [max(int(round(end_seconds / self.TIME_BASE)), ticks[-1])]
        return [{"id": n + 1, "start": start, "end": end, "time_base": self.TIME_BASE,
                 "metadata": {"title": title}}
                for n, (start, end, (_, title)) in enumerate(zip(ticks, ends, chapters))]

    def _commit(self):
        rename_into_place(self.temp, self.out)

    def abandon(self):
        self.encoding.shutdown(wait=True)
        try:
            self.container.close()
        except Exception:  # the container may be half written; it is removed either way
            pass
        remove_quietly(self.temp)


class Animation(object):
    """Animated GIF, PNG or WebP, written as the pictures come: each frame the rectangle that
    bounds what changed, shown until the next change.

    Durations: each frame ends at its successor's time rounded to the format's units (10 ms
    for GIF, 1 ms otherwise), so the rounding never adds up and the whole lasts exactly to
    end_seconds. Changes less than MIN_FRAME_SECONDS apart are merged into one frame (the
    earlier is never seen for long enough to matter, and players stretch shorter GIF delays
    to 100 ms): the held frame's rectangle grows to take in the later one's.

    Each rectangle is narrowed to the pixels that differ from what the animation showed
    before (the reference, kept whole). GIF: animations.GifPalettes makes each frame, exact
    where a rectangle has at most 255 colours; APNG: animations.ApngFrames, which leaves
    unchanged pixels transparent where that pays. APNG and WebP are lossless.
    """

    MIN_FRAME_SECONDS = 0.02

    def __init__(self, out, form, size):
        self.image = need("PIL.Image", "image")
        self.np = need("numpy", "image")
        self.out, self.fmt, self.size = out, form.fmt, size
        self.writer_class = form.codec
        self.units = self.writer_class.UNITS
        self.busy = BusyClock()
        self.f = self._create()
        self.writer = None
        self.held = None     # (box, its picture, start seconds) of the frame not yet written
        self.written = 0     # units written so far
        self.origin = None   # seconds of the first picture
        self.reference = None  # the RGBA picture the frames written so far show
        # What makes each frame from its rectangle, where the format has more than pixels.
        self.framing = {"GIF": animations.GifPalettes, "PNG": animations.ApngFrames}.get(
            self.fmt, lambda image, np: None)(self.image, self.np)

    def _create(self):
        self.temp = outputs.temporary_file(self.out)
        return open(self.temp, "wb")

    def add(self, rgba, seconds, rects):
        self.busy.run(self._add, rgba, seconds, rects)

    def _add(self, rgba, seconds, rects):
        if self.origin is None:
            self.origin, rects = seconds, None  # the first frame is the whole picture
            self.writer = self.writer_class(self.f, self.size, self.image)
        box = bounding_box(rects, self.size)
        if box is None:
            return
        start = seconds
        if self.held is not None:
            held_box, held_start = self.held[:2]
            if seconds - held_start < self.MIN_FRAME_SECONDS:
                box = (min(box[0], held_box[0]), min(box[1], held_box[1]),
                       max(box[2], held_box[2]), max(box[3], held_box[3]))
                start = held_start
            else:
                self._write_held(seconds)
        box = self._narrowed(rgba, box)
        if self.fmt == "WEBP":  # the format halves offsets: start on even ones
            box = (box[0] & ~1, box[1] & ~1) + box[2:]
        self.held = (box, start) + self._picture(rgba, box)

    @property
    def quantised(self):
        return getattr(self.framing, "quantised", False)

    def _narrowed(self, rgba, box):
        """box cut to the rows and columns where rgba differs from the reference; a pixel of
        it where none does (the frame still marks the time)."""
        if self.reference is None:
            return box
        np = self.np
        x0, y0, x1, y1 = box
        words = lambda a: a[y0:y1, x0:x1].view(np.uint32)[..., 0]  # views, no copies
        differ = words(rgba) != words(self.reference)
        rows, columns = np.flatnonzero(differ.any(1)), np.flatnonzero(differ.any(0))
        if not len(rows):
            return x0, y0, x0 + 1, y0 + 1
        return (x0 + int(columns[0]), y0 + int(rows[0]), x0 + int(columns[-1]) + 1,
                y0 + int(rows[-1]) + 1)

    def _picture(self, rgba, box):
        """(the frame the writer takes, the RGBA pixels of box)."""
        x0, y0, x1, y1 = box
        # A copy: the readout's buffer holds the next picture by the time the frame is written.
        part = self.np.array(rgba[y0:y1, x0:x1])
        picture = self.image.frombuffer("RGBA", (x1 - x0, y1 - y0), part, "raw", "RGBA", 0, 1)
        if self.framing is None:
            return picture.convert("RGB"), part
        before = None if self.reference is None else self.reference[y0:y1, x0:x1]
        return self.framing.frame(picture, part, before), part

    def _write_held(self, until):
        box, start, picture, part = self.held
        self.held = None
        if self.reference is None:
            self.reference = self.np.array(part)  # the first frame is the whole picture
        else:
            self.reference[box[1]:box[3], box[0]:box[2]] = part
        end = int(round((until - self.origin) * self.units))
        longest = self.writer.LONGEST
        self.written += self.writer.write(picture, box[0], box[1], max(min(end - self.written, longest), 0))
        # A stretch longer than a frame's delay can say goes on in frames of one pixel that
        # the frame just written left as it is.
        while self.written < end:
            self.written += self.writer.write(picture.crop((0, 0, 1, 1)), box[0], box[1],
                                              min(end - self.written, longest))

    def finish(self, end_seconds, chapters=()):
        if self.held is None:
            raise FbrecError("%s: no frames to write" % self.out)
        self.busy.run(self._write_held, max(end_seconds, self.held[1]))
        self.writer.close()
        self.f.close()
        self._commit()

    def _commit(self):
        rename_into_place(self.temp, self.out)

    def abandon(self):
        try:
            self.f.close()
        except EnvironmentError:  # what it still held cannot go to a full disk: removed anyway
            pass
        remove_quietly(self.temp)


class PngDirectory(object):
    """One PNG per add(), numbered from 000000.png; zlib runs in worker threads. A picture with
    nothing changed is the file before it again, not encoded anew."""

    def __init__(self, out, size):
        self.image = need("PIL.Image", "image")
        self.np = need("numpy", "image")
        self.out = out
        self.temp = self._create()
        self.pool = ThreadPoolExecutor(max_workers=max(2, min(8, os.cpu_count() or 2)))
        self.pending = []
        self.count = 0
        self.last = None  # the job that encoded the picture written last
        self.busy = BusyClock()

    def _create(self):
        return new_temporary_directory(self.out)

    def add(self, rgba, seconds=None, rects=None):
        path = os.path.join(self.temp, outputs.frame_name(self.count))
        self.count += 1
        if rects is not None and not rects and self.last is not None:
            job = self.pool.submit(self.busy.run, self._write_again, self.last, path)
        else:
            job = self.last = self.pool.submit(self.busy.run, self._write, self._copy(rgba), path)
        self.pending.append(job)
        if len(self.pending) > 32:
            self.pending.pop(0).result()

    def _copy(self, rgba):
        """An RGB image of the picture, made in one pass: Pillow keeps RGB pixels in four bytes,
        so dropping alpha is a plain copy of every pixel."""
        h, w = rgba.shape[:2]
        return self.image.frombytes("RGB", (w, h), self.np.ascontiguousarray(rgba), "raw", "RGBX")

    def _write(self, rgb, path):
        encoded = io.BytesIO()
        rgb.save(encoded, format="PNG", compress_level=1)
        data = encoded.getvalue()
        with open(path, "wb") as f:
            f.write(data)
        return data

    def _write_again(self, earlier, path):
        with open(path, "wb") as f:
            f.write(earlier.result())
        return earlier.result()

    def finish(self, end_seconds=None, chapters=()):
        for job in self.pending:
            job.result()
        self.pool.shutdown()
        self._commit()

    def _commit(self):
        outputs.replace_directory(self.temp, self.out)

    def abandon(self):
        self.pool.shutdown(wait=True)
        outputs.remove_frames(self.temp)


def _rgb_image(image, np, rgba):
    """A Pillow RGB image of an RGBA array; the conversion leaves the interpreter lock."""
    h, w = rgba.shape[:2]
    return image.frombuffer("RGBA", (w, h), np.ascontiguousarray(rgba), "raw", "RGBA", 0, 1).convert("RGB")
