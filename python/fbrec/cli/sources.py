"""Frame sources of the commands that serve or record one: each has width, height, name,
frames() (an iterator of frames) and encoder() (what turns those frames into updates).

    synthetic       a desktop with a window of text moving across it (fbrec.synthetic)
    DIRECTORY       the images in it, in name order (Pillow, numpy)
    FILE            the frames of a video file (PyAV, numpy)
    screen[:N]      X display :N (default $DISPLAY), grabbed on every frame (mss, numpy), the
                    pointer drawn in unless pointer=False (fbrec.cli.pointer)

--region X,Y,W,H takes part of the picture; --fit scales a picture larger than the module's
frame store down to fit it. The synthetic session gives RGB565 bytes to stream.Encoder (the
standard library alone); the others give arrays to the numpy twin, ArrayEncoder.
"""

from __future__ import absolute_import, division

import argparse
import io
import os
import re

from fbrec import files
from fbrec.cli import extras
from fbrec.cli.fit import FILTERS, Fit
from fbrec.cli.pointer import Pointer, draw
from fbrec.cli.pointer import box as pointer_box
from fbrec.errors import FbrecError
from fbrec.geometry import MAX_HEIGHT_PX, MAX_WIDTH_PX, frame_size_problem
from fbrec.live import SCHEME
from fbrec.stream import Encoder
from fbrec.synthetic import SyntheticSession

IMAGE_SUFFIXES = (".png", ".jpg", ".jpeg", ".bmp", ".gif", ".tif", ".tiff", ".webp", ".ppm")
SOURCE_HELP = ("'synthetic', a directory of images, a video file, or screen[:DISPLAY] for an X "
               "screen")


# What a source named on a command line is, told from its text alone: a live source
# (tcp://HOST:PORT), stdin (-), the synthetic session, an X screen (screen[:DISPLAY]), or a path
# (a file or a directory: what is there tells them apart).
LIVE, STDIN, SYNTHETIC, SCREEN, PATH = "live", "stdin", "synthetic", "screen", "path"


def kind_of(name):
    if name.startswith(SCHEME):
        return LIVE
    if name == "-":
        return STDIN
    if name == "synthetic":
        return SYNTHETIC
    if name == "screen" or name.startswith("screen:"):
        return SCREEN
    return PATH


def region(text):
    """X,Y,W,H: a rectangle of the picture, W and H above 0."""
    numbers = re.match(r"^(-?\d+),(-?\d+),(-?\d+),(-?\d+)$", text.strip())
    if numbers and any(int(g) < 0 for g in numbers.groups()):
        # A rectangle reaching out of the picture's top or left edge has no pixels to take there.
        raise argparse.ArgumentTypeError("%r: a region lies inside the picture, X and Y 0 or "
                                         "more, WIDTH and HEIGHT above 0" % text)
    match = re.match(r"^(\d+),(\d+),(\d+),(\d+)$", text.strip())
    if not match or not int(match.group(3)) or not int(match.group(4)):
        raise argparse.ArgumentTypeError("not X,Y,WIDTH,HEIGHT with WIDTH and HEIGHT above 0: %r" % text)
    return tuple(int(g) for g in match.groups())


def add_source_options(parser):
    """The options of a frame source, for every command that takes one."""
    parser.add_argument("--region", type=region, metavar="X,Y,W,H",
                        help="take only this rectangle of the picture (pixels from its top left)")
    parser.add_argument("--fit", nargs="?", const="area", choices=FILTERS, metavar="FILTER",
                        help="scale a picture larger than %dx%d down to fit, its shape kept: "
                             "exact area averaging, or FILTER, one of %s"
                             % (MAX_WIDTH_PX, MAX_HEIGHT_PX, ", ".join(FILTERS[1:])))
    parser.add_argument("--no-pointer", dest="pointer", action="store_false",
                        help="leave the mouse pointer out of a screen's picture (it is drawn in "
                             "at its place and in its shape by default)")


def open_source(name, region=None, fit=None, pointer=True):
    """The frame source a command-line name stands for: synthetic, screen[:DISPLAY], a folder
    of images or a video file; region, fit and pointer (a screen's) as the options give them."""
    kind = kind_of(name)
    if kind == SYNTHETIC:
        if region or fit:
            raise FbrecError("synthetic: --region and --fit are for screens, images and videos")
        return Synthetic()
    if kind == SCREEN:
        display = name[len("screen:"):]
        # screen:1 and screen::1 both mean display :1.
        return Screen((display if ":" in display else ":" + display) if display
                      else os.environ.get("DISPLAY", ""), region, fit, pointer)
    if os.path.isdir(name):
        return ImageFolder(name, region, fit)
    if os.path.isfile(name):
        return VideoFile(name, region, fit)
    raise FbrecError("%s: no such file or directory (nor 'synthetic' or 'screen[:DISPLAY]')" % name)


class Synthetic(SyntheticSession):
    name = "synthetic"

    def encoder(self):
        return Encoder(self.width, self.height)


class _Pictures(object):
    """What the array sources share: the size after region and fit, and the encoder."""

    def _shape(self, where, width, height, region, fit):
        if region:
            x, y, w, h = region
            if x + w > width or y + h > height:
                raise FbrecError("%s: region %d,%d,%d,%d reaches past the %dx%d picture"
                                 % ((where,) + tuple(region) + (width, height)))
            width, height = w, h
        self.region = region
        self.fit = Fit(width, height, fit) if fit and frame_size_problem(width, height) else None
        self.width, self.height = self.fit.size if self.fit else (width, height)
        problem = frame_size_problem(self.width, self.height)
        if problem:
            raise FbrecError("%s: %s; --fit scales it down to fit" % (where, problem))

    def encoder(self):
        from fbrec.cli.tilecoder import ArrayEncoder
        return ArrayEncoder(self.width, self.height)

    def _rgb565(self, pixels):
        """RGB565 words of height x width x 3 R, G, B bytes, cut and fitted."""
        if self.region:
            x, y, w, h = self.region
            pixels = pixels[y:y + h, x:x + w]
        if self.fit:
            pixels = self.fit(pixels)
        from fbrec.cli.tilecoder import rgb565_from_rgb
        return rgb565_from_rgb(pixels)


class ImageFolder(_Pictures):
    """Every image in a directory, in name order; all must have the first one's size."""

    def __init__(self, directory, region=None, fit=None):
        self._image = extras.need("PIL.Image", "image")
        self._np = extras.need("numpy", "image")
        self.name = directory
        self.paths = [os.path.join(directory, n) for n in sorted(os.listdir(directory))
                      if n.lower().endswith(IMAGE_SUFFIXES)]
        if not self.paths:
            raise FbrecError("%s: no images (%s)" % (directory, " ".join(IMAGE_SUFFIXES)))
        self.image_size = self._open(self.paths[0]).size
        self._shape(self.paths[0], self.image_size[0], self.image_size[1], region, fit)

    def _open(self, path):
        """The image at path, not yet decoded: only a regular file, read within the cap."""
        try:
            image = self._image.open(io.BytesIO(files.read_whole(path)))
        except (IOError, OSError, self._image.DecompressionBombError) as e:
            raise FbrecError("%s: not an image (%s)" % (path, e))
        return image

    def frames(self):
        for path in self.paths:
            image = self._open(path)
            # The size is known from the header: checked before a picture is decoded.
            if image.size != self.image_size:
                raise FbrecError("%s: %dx%d, the first image is %dx%d"
                                 % ((path,) + image.size + self.image_size))
            yield self._rgb565(self._np.asarray(image.convert("RGB")))


class VideoFile(_Pictures):
    """The frames of a video file's first video stream, decoded with PyAV."""

    def __init__(self, path, region=None, fit=None):
        self._av = extras.need("av", "video")
        extras.need("numpy", "video")
        self.name = self.path = path
        with self._open() as container:
            if not container.streams.video:
                raise FbrecError("%s: no video stream" % path)
            codec = container.streams.video[0].codec_context
            width, height = codec.width, codec.height
        self._shape(path, width, height, region, fit)

    def _open(self):
        try:
            return self._av.open(self.path)
        except self._av.error.FFmpegError as e:
            raise FbrecError("%s: not a video file (%s)" % (self.path, e))

    def frames(self):
        with self._open() as container:
            for frame in container.decode(video=0):
                yield self._rgb565(frame.to_ndarray(format="rgb24"))


class Screen(_Pictures):
    """An X screen (or a region of it), grabbed each time a frame is asked for, the pointer
    drawn in (X leaves it out of a grab) unless pointer is False.

    Each grab is compared with the last before anything else is done with it: a screen that
    did not change, under a pointer that did not move or change its shape, is handed on as the
    very same array, which the encoder passes over at once, so an idle screen costs the grab,
    the pointer's image and one comparison. The pointer is drawn into the grab itself, the
    pixels it covers kept and put back before the next grab is compared with it, so it changes
    only the tiles it leaves and enters, and costs no copy of the picture. So a frame holds
    until the next is asked for (the grabs take turns in two buffers, fbrec.cli.xshm's slots),
    as a consumer that encodes each frame before it asks for the next needs.
    """

    def __init__(self, display, region=None, fit=None, pointer=True):
        self._mss = extras.need("mss", "screen")
        self._np = extras.need("numpy", "screen")
        self.display = display
        self.name = "screen %s" % display
        with self._grabber() as grabber:
            monitor = grabber.monitors[1]
        self._shape(self.name, monitor["width"], monitor["height"], region, fit)
        x, y, w, h = region or (0, 0, monitor["width"], monitor["height"])
        self._monitor = {"left": monitor["left"] + x, "top": monitor["top"] + y,
                         "width": w, "height": h}
        self.with_pointer = pointer
        if pointer:
            # Checked here, so that a screen without it fails before any file is written.
            self._pointer().close()

    def _grabber(self):
        # mss 10 names the class MSS; older releases only mss.
        make = getattr(self._mss, "MSS", None) or self._mss.mss
        try:
            return make(display=self.display)
        except self._mss.exception.ScreenShotError as e:
            raise FbrecError("%s: cannot capture (%s)" % (self.name, e))

    def _pointer(self):
        try:
            return Pointer(self.display)
        except FbrecError as e:
            raise FbrecError("%s: cannot draw the pointer (%s); --no-pointer leaves it out"
                             % (self.name, e))

    def frames(self):
        np = self._np
        height, width = self._monitor["height"], self._monitor["width"]
        grab = self._grab_function()
        pointer = self._pointer() if self.with_pointer else None
        try:
            last_raw = last = last_seen = last_box = None
            under = None  # the pixels of last_raw that the pointer drawn into it covers
            while True:
                words = grab(last_raw)
                seen = self._read_pointer(pointer) if pointer else None
                if under is not None:
                    # last_raw as grabbed again, to be compared with.
                    y0, y1, x0, x1 = last_box
                    last_raw[y0:y1, x0:x1] = under
                if last_raw is not None and _same_words(words, last_raw) and \
                        _same_pointer(seen, last_seen):
                    if under is not None:
                        self._draw(last_raw, last_seen)
                    yield last
                    continue
                # Only the fit asks where the picture changed: the encoder finds that itself.
                changed = _changed_box(words, last_raw) if self.fit else None
                box = under = None
                if seen is not None:
                    box = pointer_box(words.shape, seen[0] - self._monitor["left"],
                                      seen[1] - self._monitor["top"], seen[2])
                    if box is not None:
                        under = words[box[0]:box[1], box[2]:box[3]].copy()
                        self._draw(words, seen)
                changed = _union(_union(changed, box), last_box)
                if changed is not None and changed[0] >= changed[1]:
                    # The pointer moved from off the picture to off it.
                    last_seen = seen
                    yield last
                    continue
                if self.fit:
                    frame = self.fit(words.view(np.uint8).reshape(height, width, 4),
                                     changed).view(np.uint32)[..., 0]
                else:
                    frame = words
                last_raw, last_seen, last, last_box = words, seen, frame, box
                yield frame
        finally:
            if pointer:
                pointer.close()
            grab.close()

    def _draw(self, words, seen):
        left, top, pixels = seen
        draw(words, left - self._monitor["left"], top - self._monitor["top"], pixels)

    def _grab_function(self):
        """grab(last) -> the screen's B, G, R, X words now (height x width uint32), never in
        the memory of `last` (the grab before, kept to compare with); and grab.close(). Through
        shared memory where the X server allows it (fbrec.cli.xshm), else by mss."""
        from fbrec.cli.xshm import ShmGrab, Unavailable
        m = self._monitor
        try:
            shared = ShmGrab(self.display, m["left"], m["top"], m["width"], m["height"], slots=2)
        except Unavailable:
            return _MssGrab(self)

        def grab(last):
            try:
                return shared.grab(1 if last is shared.slot(0) else 0)
            except FbrecError as e:
                raise FbrecError("%s: cannot capture (%s)" % (self.name, e))
        grab.close = shared.close
        return grab

    def _read_pointer(self, pointer):
        try:
            return pointer.read()
        except FbrecError as e:
            raise FbrecError("%s: cannot capture (%s)" % (self.name, e))


class _MssGrab(object):
    """The screen grabbed by mss, into a fresh buffer each time: where memory cannot be shared
    with the X server."""

    def __init__(self, screen):
        self._screen, self._grabber = screen, screen._grabber()
        self._errors = (screen._mss.exception.ScreenShotError,)

    def __call__(self, last):
        screen = self._screen
        try:
            raw = self._grabber.grab(screen._monitor).raw
        except self._errors + (AssertionError,) as e:
            # The X server went away (mss 10 asserts on the lost connection's empty reply).
            raise FbrecError("%s: cannot capture (%s)" % (screen.name, str(e) or "the X server went away"))
        return screen._np.frombuffer(raw, screen._np.uint32).reshape(
            screen._monitor["height"], screen._monitor["width"])

    def close(self):
        try:
            self._grabber.close()
        except self._errors:
            pass  # the X server is gone already


# A grab is compared with the last in this many pieces, top first: a changed screen is told
# from the first piece that differs, a changing one mostly from the first.
_COMPARED_PIECES = 8


def _same_words(a, b):
    """Whether two arrays of pixel words are equal, compared as 64-bit words (twice as fast)."""
    np = extras.need("numpy", "screen")
    a, b = a.reshape(-1), b.reshape(-1)
    even = a.size & ~1
    wide_a, wide_b = a[:even].view(np.uint64), b[:even].view(np.uint64)
    step = -(-wide_a.size // _COMPARED_PIECES) or 1
    for start in range(0, wide_a.size, step):
        if not np.array_equal(wide_a[start:start + step], wide_b[start:start + step]):
            return False
    return bool(np.array_equal(a[even:], b[even:]))


def _same_pointer(a, b):
    if a is None or b is None:
        return a is b
    return a[:2] == b[:2] and a[2].shape == b[2].shape and (a[2] == b[2]).all()


def _union(changed, box):
    """The (top, bottom, left, right) box holding the changed box (None: the whole picture)
    and the pointer's box (None: off the picture)."""
    if changed is None or box is None:
        return changed
    if changed[0] >= changed[1]:
        return box
    return (min(changed[0], box[0]), max(changed[1], box[1]),
            min(changed[2], box[2]), max(changed[3], box[3]))


def _changed_box(words, last_raw):
    """(top, bottom, left, right) of the pixels that differ from the last grab; None: all;
    an empty box where none differ (the pointer alone moved)."""
    if last_raw is None:
        return None
    np = extras.need("numpy", "screen")
    differ = words != last_raw
    rows, cols = np.nonzero(differ.any(axis=1))[0], np.nonzero(differ.any(axis=0))[0]
    if not len(rows):
        return (0, 0, 0, 0)
    return int(rows[0]), int(rows[-1]) + 1, int(cols[0]), int(cols[-1]) + 1
