"""Frame sources of the commands that serve or record one: each has width, height and
frames(), an iterator of RGB565 frames (little-endian words, row after row).

    synthetic       a desktop with a window of text moving across it (fbrec.synthetic)
    DIRECTORY       the images in it, in name order (Pillow, numpy)
    FILE            the frames of a video file (PyAV, numpy)
    screen[:N]      X display :N (default $DISPLAY), captured on every frame (mss, numpy)

They need the extras, so they live in the command layer; the library's own is the synthetic one.
"""

from __future__ import absolute_import, division

import io
import os

from fbrec import files
from fbrec.cli import extras
from fbrec.errors import FbrecError
from fbrec.geometry import frame_size_problem
from fbrec.synthetic import SyntheticSession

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
        """The image at path, not yet decoded: only a regular file, read within the cap."""
        try:
            image = self._image.open(io.BytesIO(files.read_whole(path)))
        except (IOError, OSError, self._image.DecompressionBombError) as e:
            raise FbrecError("%s: not an image (%s)" % (path, e))
        return image

    def frames(self):
        import numpy
        for path in self.paths:
            image = self._open(path)
            # The size is known from the header: checked before a picture is decoded.
            if image.size != (self.width, self.height):
                raise FbrecError("%s: %dx%d, the first image is %dx%d"
                                 % ((path,) + image.size + (self.width, self.height)))
            yield rgb565_from_array(numpy.asarray(image.convert("RGB")))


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
