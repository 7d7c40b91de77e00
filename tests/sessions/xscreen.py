"""A fresh Xvfb on a free display number, with real programs on it, for the screen tests."""

import os
import subprocess
import time

import mss
import numpy


def without_preload():
    # The sanitizer runtime preloaded for the module has no business in the X programs.
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


class XScreen(object):
    """Xvfb of `size` running each of `programs` (argument lists); display is ":N"."""

    def __init__(self, size, programs, settle_seconds=1.5):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
                                      "-screen", "0", "%dx%dx24" % size],
                                     pass_fds=[write_end], env=without_preload(),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        assert number, "Xvfb gave no display number"
        self.display = ":" + number
        env = dict(without_preload(), DISPLAY=self.display)
        self.programs = [subprocess.Popen(p, env=env) for p in programs]
        time.sleep(settle_seconds)  # the programs map their windows and draw

    def close(self):
        for process in self.programs + [self.xvfb]:
            process.terminate()
        for process in self.programs + [self.xvfb]:
            process.wait(10)


def grab(display, box=None, pointer=False):
    """The screen (or the box X, Y, W, H of it) as height x width x 3 R, G, B bytes, grabbed
    now; pointer: with the pointer as mss draws it in."""
    with mss.MSS(display=display, with_cursor=pointer) as grabber:
        monitor = grabber.monitors[1]
        if box:
            x, y, w, h = box
            monitor = {"left": x, "top": y, "width": w, "height": h}
        shot = grabber.grab(monitor)
    return numpy.frombuffer(shot.bgra, numpy.uint8).reshape(shot.height, shot.width, 4)[..., 2::-1]


def reduced_to_rgb565(rgb):
    """What the decoder shows of a picture sent in RGB565: each colour's top bits, low bits 0."""
    return rgb & numpy.array([0xF8, 0xFC, 0xF8], numpy.uint8)
