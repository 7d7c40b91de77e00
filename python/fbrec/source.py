"""Frame sources for the live source: each has width, height and frames(), an iterator of
RGB565 frames (little-endian words, row after row).

    synthetic       a desktop with a window of text moving across it (standard library only)
    DIRECTORY       the images in it, in name order (Pillow, numpy)
    FILE            the frames of a video file (PyAV, numpy)
    screen[:N]      X display :N (default $DISPLAY), captured on every frame (mss, numpy)
"""

from __future__ import absolute_import, division

import os
import random
import struct

from fbrec import extras
from fbrec.errors import FbrecError
from fbrec.stream import TILE_PX, frame_size_problem, rgb565

IMAGE_SUFFIXES = (".png", ".jpg", ".jpeg", ".bmp", ".gif", ".tif", ".tiff", ".webp", ".ppm")


def open_source(name):
    """The frame source a command-line name stands for: synthetic, screen[:DISPLAY], a folder
    of images or a video file."""
    if name == "synthetic":
        return SyntheticSession()
    if name == "screen" or name.startswith("screen:"):
        display = name[len("screen:"):]
        # screen:1 and screen::1 both mean display :1.
        return Screen((display if ":" in display else ":" + display) if display
                      else os.environ.get("DISPLAY", ""))
    if os.path.isdir(name):
        return ImageFolder(name)
    if os.path.isfile(name):
        return VideoFile(name)
    raise FbrecError("%s: no such file or directory (nor 'synthetic' or 'screen[:DISPLAY]')" % name)


def _check_size(where, width, height):
    problem = frame_size_problem(width, height)
    if problem:
        raise FbrecError("%s: %s" % (where, problem))


def rgb565_from_array(pixels):
    """RGB565 frame bytes from a numpy array of height x width x 3 (or more) uint8 R, G, B."""
    np = extras.need("numpy", "image")
    channels = pixels.astype(np.uint16)
    words = ((channels[..., 0] >> 3) << 11) | ((channels[..., 1] >> 2) << 5) | (channels[..., 2] >> 3)
    return words.astype("<u2").tobytes()


class SyntheticSession(object):
    """A flat desktop and a window of text-like tiles with a title bar, one step per frame."""

    width, height = 640, 480
    window_tiles = (14, 9)

    def __init__(self, steps=16, seed=7):
        self.steps, self.seed = steps, seed

    @staticmethod
    def _background(tx, ty):
        return rgb565(40 + tx * 3, 80 + ty * 4, 140)

    @staticmethod
    def _text_tile(rng):
        paper, ink = rgb565(250, 250, 245), rgb565(30, 30, 60)
        pixels = [paper] * (TILE_PX * TILE_PX)
        for glyph_x in range(1, 15, 4):
            for y in range(4, 12):
                for x in range(glyph_x, glyph_x + 3):
                    if rng.random() < 0.45:
                        pixels[y * TILE_PX + x] = ink
        return pixels

    def frames(self):
        rng = random.Random(self.seed)
        tiles_w, tiles_h = self.width // TILE_PX, self.height // TILE_PX
        for step in range(self.steps + 1):
            tiles = {}
            if step:
                x0, y0 = 1 + step, 3 + (step - 1) // 2
                for ty in range(y0, y0 + self.window_tiles[1]):
                    for tx in range(x0, x0 + self.window_tiles[0]):
                        title = [rgb565(40, 70, 200)] * (TILE_PX * TILE_PX)
                        tiles[tx, ty] = title if ty == y0 else self._text_tile(rng)
            yield _compose(tiles_w, tiles_h, tiles, self._background)


def _compose(tiles_w, tiles_h, tiles, background):
    """Frame bytes from a map (tx, ty) -> 256 words; other tiles flat in background(tx, ty)."""
    rows = []
    for ty in range(tiles_h):
        band = [[] for _ in range(TILE_PX)]
        for tx in range(tiles_w):
            words = tiles.get((tx, ty))
            if words is None:
                row = struct.pack("<H", background(tx, ty)) * TILE_PX
                for y in range(TILE_PX):
                    band[y].append(row)
            else:
                packed = struct.pack("<256H", *words)
                for y in range(TILE_PX):
                    band[y].append(packed[y * 32:(y + 1) * 32])
        rows.extend(b"".join(parts) for parts in band)
    return b"".join(rows)


class ImageFolder(object):
    """Every image in a directory, in name order; all must have the first one's size."""

    def __init__(self, directory):
        self._image = extras.need("PIL.Image", "image")
        extras.need("numpy", "image")
        self.paths = [os.path.join(directory, n) for n in sorted(os.listdir(directory))
                      if n.lower().endswith(IMAGE_SUFFIXES)]
        if not self.paths:
            raise FbrecError("%s: no images (%s)" % (directory, " ".join(IMAGE_SUFFIXES)))
        self.width, self.height = self._open(self.paths[0]).size
        _check_size(self.paths[0], self.width, self.height)

    def _open(self, path):
        try:
            return self._image.open(path)
        except (IOError, OSError) as e:
            raise FbrecError("%s: not an image (%s)" % (path, e))

    def frames(self):
        import numpy
        for path in self.paths:
            image = self._open(path).convert("RGB")
            if image.size != (self.width, self.height):
                raise FbrecError("%s: %dx%d, the first image is %dx%d"
                                 % ((path,) + image.size + (self.width, self.height)))
            yield rgb565_from_array(numpy.asarray(image))


class VideoFile(object):
    """The frames of a video file's first video stream, decoded with PyAV."""

    def __init__(self, path):
        self._av = extras.need("av", "video")
        extras.need("numpy", "video")
        self.path = path
        with self._open() as container:
            if not container.streams.video:
                raise FbrecError("%s: no video stream" % path)
            codec = container.streams.video[0].codec_context
            self.width, self.height = codec.width, codec.height
        _check_size(path, self.width, self.height)

    def _open(self):
        try:
            return self._av.open(self.path)
        except self._av.error.FFmpegError as e:
            raise FbrecError("%s: not a video file (%s)" % (self.path, e))

    def frames(self):
        with self._open() as container:
            for frame in container.decode(video=0):
                yield rgb565_from_array(frame.to_ndarray(format="rgb24"))


class Screen(object):
    """An X screen, grabbed whole each time a frame is asked for."""

    def __init__(self, display):
        self._mss = extras.need("mss", "screen")
        self._np = extras.need("numpy", "screen")
        self.display = display
        with self._grabber() as grabber:
            monitor = grabber.monitors[1]
        self.width, self.height = monitor["width"], monitor["height"]
        _check_size("screen %s" % display, self.width, self.height)

    def _grabber(self):
        try:
            return self._mss.mss(display=self.display)
        except self._mss.exception.ScreenShotError as e:
            raise FbrecError("screen %s: cannot capture (%s)" % (self.display, e))

    def frames(self):
        with self._grabber() as grabber:
            monitor = grabber.monitors[1]
            while True:
                shot = grabber.grab(monitor)
                # mss gives B, G, R, A per pixel.
                pixels = self._np.frombuffer(shot.bgra, dtype=self._np.uint8)
                pixels = pixels.reshape(shot.height, shot.width, 4)[..., 2::-1]
                yield rgb565_from_array(pixels)
