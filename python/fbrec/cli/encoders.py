"""Output formats, chosen by the output's suffix: the one registry of what `export` writes
(videos, animations, a directory of PNG files) and of the still pictures that `snapshot` and
`contact-sheet` write. Help texts and the README's lists are made from it.

Each encoder takes pictures of one size as RGBA numpy arrays (height x width x 4, alpha
ignored; often a view of rows of a wider readout, valid only during add()) and writes them
under a temporary name beside the output, renamed into place by finish(), so an export that
fails or is interrupted never leaves a partial file under the output's name (fbrec.outputs
says what may be replaced). Each keeps the wall time its work runs, on whatever thread, in
busy.seconds.
"""

from __future__ import absolute_import, division

import collections
import os
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from fractions import Fraction

from fbrec import outputs
from fbrec.cli.extras import need
from fbrec.errors import FbrecError, UsageError
from fbrec.files import Replacing, new_temporary_directory, remove_quietly, rename_into_place

# One output format: its kind (video, animation, directory, still), the extra that brings what
# writes it, the container or Pillow format, the codec and a line for help texts.
Format = collections.namedtuple("Format", "suffix kind extra fmt codec description")
FORMATS = collections.OrderedDict()
STILLS = collections.OrderedDict()


def register(table, suffix, kind, extra, fmt, codec, description):
    table[suffix] = Format(suffix, kind, extra, fmt, codec, description)


register(FORMATS, ".mp4", "video", "video", "mp4", "libx264", "H.264 video")
register(FORMATS, ".mkv", "video", "video", "matroska", "libx264", "H.264 video in Matroska")
register(FORMATS, ".webm", "video", "video", "webm", "libvpx-vp9", "VP9 video")
register(FORMATS, ".gif", "animation", "image", "GIF", None, "animated GIF")
register(FORMATS, ".png", "animation", "image", "PNG", None, "animated PNG (APNG)")
register(FORMATS, ".webp", "animation", "image", "WEBP", None, "animated WebP, lossless")
DIRECTORY = Format("/", "directory", "image", "PNG", None, "a directory of numbered PNG files")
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
    "libx264": {"crf": "16", "preset": "superfast", "tune": "zerolatency"},
    "libvpx-vp9": {"crf": "24", "b": "0", "deadline": "realtime", "cpu-used": "8", "row-mt": "1"},
}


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
    """The Format an export writes to out; UsageError for an unknown suffix."""
    if out.endswith(os.sep) or os.path.isdir(out):
        return DIRECTORY
    suffix = os.path.splitext(out)[1].lower()
    if not suffix:
        return DIRECTORY
    if suffix not in FORMATS:
        raise UsageError("%s: unknown output suffix %s (known: %s, or a directory)"
                         % (out, suffix, " ".join(FORMATS)))
    return FORMATS[suffix]


def still_format(out):
    """The Format of a still picture written to out; UsageError for an unknown suffix."""
    suffix = os.path.splitext(out)[1].lower()
    if suffix not in STILLS:
        raise UsageError("%s: unknown picture suffix %s (known: %s)"
                         % (out, suffix or "(none)", " ".join(STILLS)))
    return STILLS[suffix]


def write_still(image, out):
    """Writes a Pillow image to out in the format its suffix names, whole or not at all."""
    fmt = still_format(out).fmt
    with Replacing(out) as temp:
        image.save(temp, format=fmt, **STILL_OPTIONS.get(fmt, {}))


def open_encoder(out, fps, size):
    form = format_of(out)
    out = out.rstrip(os.sep) or out
    if form.kind == "directory":
        return PngDirectory(out, size)
    if form.kind == "video":
        return VideoFile(out, form.fmt, form.codec, fps, size)
    return Animation(out, form.fmt, fps, size)


class VideoFile(object):
    """H.264 or VP9 through PyAV; an odd side is padded to even with a copy of its last row or
    column, which players show as part of the frame.

    The conversion to the codec's YUV runs in worker threads and the encoding in one more (both
    leave the interpreter lock), while the calling thread reads the next frames out of the
    module; add() waits when CONVERTERS frames are on their way.
    """

    CONVERTERS = 4

    def __init__(self, out, fmt, codec, fps, size):
        self.av = need("av", "video")
        self.np = need("numpy", "video")
        self.out, self.temp = out, outputs.temporary_file(out)
        self.width, self.height = size
        self.container = self.av.open(self.temp, "w", format=fmt)
        self.stream = self.container.add_stream(codec, rate=Fraction(fps).limit_denominator(1001))
        self.stream.width = self.width + self.width % 2
        self.stream.height = self.height + self.height % 2
        self.stream.pix_fmt = "yuv420p"
        self.stream.options = dict(CODEC_OPTIONS[codec])
        self.stream.thread_type = "AUTO"
        self.pool = ThreadPoolExecutor(max_workers=self.CONVERTERS)
        self.encoding = ThreadPoolExecutor(max_workers=1)  # one thread keeps the frames in order
        self.converting = []
        self.pts = 0
        self.busy = BusyClock()

    def add(self, rgba):
        if (self.stream.width, self.stream.height) != (self.width, self.height):
            # Repeating the edge keeps the shared chroma of the last row and column true;
            # black there would bleed into the picture.
            rgba = self.np.pad(rgba, ((0, self.stream.height - self.height),
                                      (0, self.stream.width - self.width), (0, 0)), mode="edge")
        frame = self.av.VideoFrame.from_ndarray(self.np.ascontiguousarray(rgba), format="rgba")
        converted = self.pool.submit(self.busy.run, frame.reformat, format="yuv420p")
        self.converting.append(self.encoding.submit(self._encode, converted))
        while len(self.converting) > self.CONVERTERS:
            self.converting.pop(0).result()

    def _encode(self, converted):
        frame = converted.result()
        frame.pts = self.pts
        self.pts += 1
        self.busy.run(self._mux, frame)

    def _mux(self, frame):
        for packet in self.stream.encode(frame):
            self.container.mux(packet)

    def finish(self):
        for job in self.converting:
            job.result()
        self.encoding.shutdown()
        self.pool.shutdown()
        self.busy.run(self._mux, None)
        self.busy.run(self.container.close)
        rename_into_place(self.temp, self.out)

    def abandon(self):
        self.encoding.shutdown(wait=True)
        self.pool.shutdown(wait=True)
        try:
            self.container.close()
        except Exception:  # the container may be half written; it is removed either way
            pass
        remove_quietly(self.temp)


class Animation(object):
    """Animated GIF, PNG or WebP through Pillow, every frame exact where the format allows."""

    def __init__(self, out, fmt, fps, size):
        self.image = need("PIL.Image", "image")
        self.np = need("numpy", "image")
        self.out, self.temp, self.fmt = out, outputs.temporary_file(out), fmt
        self.duration_ms = int(round(1000.0 / fps))
        self.frames = []
        self.quantised = False
        self.busy = BusyClock()

    def add(self, rgba):
        self.busy.run(self._add, rgba)

    def _add(self, rgba):
        picture = _rgb_image(self.image, self.np, rgba)
        self.frames.append(self._paletted(picture) if self.fmt == "GIF" else picture)

    def _paletted(self, picture):
        """A palette image with the frame's own colours when it has at most 256 of them."""
        np = self.np
        rgb = np.asarray(picture)
        packed = (rgb[..., 0].astype(np.uint32) << 16) | (rgb[..., 1].astype(np.uint32) << 8) | rgb[..., 2]
        colours, indices = np.unique(packed, return_inverse=True)
        if len(colours) > 256:
            self.quantised = True
            return picture.quantize(256)
        picture = self.image.fromarray(indices.reshape(rgb.shape[:2]).astype(np.uint8), "P")
        palette = np.stack([colours >> 16, (colours >> 8) & 0xFF, colours & 0xFF], axis=1)
        picture.putpalette(palette.astype(np.uint8).tobytes())
        return picture

    def finish(self):
        if not self.frames:
            raise FbrecError("%s: no frames to write" % self.out)
        options = {"save_all": True, "append_images": self.frames[1:], "loop": 0,
                   "duration": self.duration_ms}
        if self.fmt == "WEBP":
            options.update(lossless=True, method=0)
        elif self.fmt == "PNG":
            options.update(compress_level=1)
        self.busy.run(self.frames[0].save, self.temp, format=self.fmt, **options)
        rename_into_place(self.temp, self.out)

    def abandon(self):
        remove_quietly(self.temp)


class PngDirectory(object):
    """One PNG per frame, numbered from 000000.png; zlib runs in worker threads."""

    def __init__(self, out, size):
        self.image = need("PIL.Image", "image")
        self.np = need("numpy", "image")
        self.out, self.temp = out, new_temporary_directory(out)
        self.pool = ThreadPoolExecutor(max_workers=max(2, min(8, os.cpu_count() or 2)))
        self.pending = []
        self.count = 0
        self.busy = BusyClock()

    def add(self, rgba):
        path = os.path.join(self.temp, outputs.frame_name(self.count))
        self.count += 1
        self.pending.append(self.pool.submit(self.busy.run, self._write, self.np.array(rgba), path))
        if len(self.pending) > 32:
            self.pending.pop(0).result()

    def _write(self, rgba, path):
        _rgb_image(self.image, self.np, rgba).save(path, format="PNG", compress_level=1)

    def finish(self):
        for job in self.pending:
            job.result()
        self.pool.shutdown()
        outputs.replace_directory(self.temp, self.out)

    def abandon(self):
        self.pool.shutdown(wait=True)
        outputs.remove_frames(self.temp)


def _rgb_image(image, np, rgba):
    """A Pillow RGB image of an RGBA array; the conversion leaves the interpreter lock."""
    h, w = rgba.shape[:2]
    return image.frombuffer("RGBA", (w, h), np.ascontiguousarray(rgba), "raw", "RGBA", 0, 1).convert("RGB")
