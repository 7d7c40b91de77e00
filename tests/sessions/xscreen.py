"""A fresh Xvfb on a free display number, with real programs on it, for the screen tests."""

import ctypes
import ctypes.util
import os
import subprocess
import time

import mss
import numpy

from sessionkit import shown_after_rgb565 as reduced_to_rgb565  # noqa: F401 (the screen tests' name)


def without_preload():
    # The sanitizer runtime preloaded for the module has no business in the X programs.
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


class XScreen(object):
    """Xvfb of `size` running each of `programs` (argument lists); display is ":N".
    listen_tcp: also reached as 127.0.0.1:N (a client over the network, as the server sees it)."""

    def __init__(self, size, programs, settle_seconds=1.5, listen_tcp=False):
        read_end, write_end = os.pipe()
        listening = ["-listen", "tcp"] if listen_tcp else ["-nolisten", "tcp"]
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end)] + listening +
                                     ["-screen", "0", "%dx%dx24" % size],
                                     pass_fds=[write_end], env=without_preload(),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        assert number, "Xvfb gave no display number"
        self.display = ":" + number
        self.env = dict(without_preload(), DISPLAY=self.display)
        self.programs = [subprocess.Popen(p, env=self.env) for p in programs]
        time.sleep(settle_seconds)  # the programs map their windows and draw

    def run(self, *argv):
        """Runs an X program on this display to its end; its output."""
        return subprocess.run(argv, env=self.env, check=True, capture_output=True, timeout=20).stdout

    def type_line(self, text):
        """Types a command line and Return into the focused window; (when typing began, when
        it ended), wall clock."""
        began = time.time()
        self.run("xdotool", "type", "--delay", "30", text)
        self.run("xdotool", "key", "Return")
        return began, time.time()

    def point(self, x, y):
        """Moves the pointer to x, y. (X resets when its last client goes: a program started
        with the screen must stay for the place, and a cursor set with xsetroot, to hold.)"""
        self.run("xdotool", "mousemove", str(x), str(y))
        assert self.run("xdotool", "getmouselocation").split()[:2] == [b"x:%d" % x, b"y:%d" % y]

    def close(self):
        for process in self.programs + [self.xvfb]:
            process.terminate()
        for process in self.programs + [self.xvfb]:
            process.wait(10)


class _CursorImage(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short),
                ("width", ctypes.c_ushort), ("height", ctypes.c_ushort),
                ("xhot", ctypes.c_ushort), ("yhot", ctypes.c_ushort),
                ("cursor_serial", ctypes.c_ulong), ("pixels", ctypes.POINTER(ctypes.c_ulong)),
                ("atom", ctypes.c_ulong), ("name", ctypes.c_char_p)]


def pointer_image(display):
    """(left, top, height x width x 4 B, G, R, A bytes, premultiplied) of the pointer, as
    XFixesGetCursorImage tells them through Xlib: a reading apart from fbrec's own."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    xfixes = ctypes.CDLL(ctypes.util.find_library("Xfixes"))
    x11.XOpenDisplay.argtypes, x11.XOpenDisplay.restype = [ctypes.c_char_p], ctypes.c_void_p
    x11.XCloseDisplay.argtypes = x11.XFree.argtypes = [ctypes.c_void_p]
    xfixes.XFixesQueryVersion.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
    xfixes.XFixesGetCursorImage.argtypes = [ctypes.c_void_p]
    xfixes.XFixesGetCursorImage.restype = ctypes.POINTER(_CursorImage)
    connection = x11.XOpenDisplay(display.encode())
    assert connection, display
    try:
        major, minor = ctypes.c_int(4), ctypes.c_int(0)
        assert xfixes.XFixesQueryVersion(connection, ctypes.byref(major), ctypes.byref(minor))
        reply = xfixes.XFixesGetCursorImage(connection)
        image = reply.contents
        # Each pixel an unsigned long holding 32 bits of A, R, G, B.
        argb = numpy.array(image.pixels[:image.width * image.height], numpy.uint64).astype("<u4")
        found = (image.x - image.xhot, image.y - image.yhot,
                 argb.view(numpy.uint8).reshape(image.height, image.width, 4))
        x11.XFree(reply)
    finally:
        x11.XCloseDisplay(connection)
    return found


def grab(display, box=None, pointer=False):
    """The screen (or the box X, Y, W, H of it) as height x width x 3 R, G, B bytes, grabbed
    now; pointer: with the pointer laid over it (premultiplied alpha, rounded)."""
    with mss.MSS(display=display) as grabber:
        monitor = grabber.monitors[1]
        if box:
            x, y, w, h = box
            monitor = {"left": x, "top": y, "width": w, "height": h}
        shot = grabber.grab(monitor)
    rgb = numpy.frombuffer(shot.bgra, numpy.uint8).reshape(shot.height, shot.width, 4)[..., 2::-1].copy()
    if pointer:
        left, top, bgra = pointer_image(display)
        height, width = bgra.shape[:2]
        # The pointer's box on the picture, cut by its edges, as slices of both.
        ys = [(y - monitor["top"], y) for y in range(top, top + height)
              if 0 <= y - monitor["top"] < shot.height]
        xs = [(x - monitor["left"], x) for x in range(left, left + width)
              if 0 <= x - monitor["left"] < shot.width]
        for py, y in ys:
            for px, x in xs:
                b, g, r, a = (int(v) for v in bgra[y - top, x - left])
                under = rgb[py, px].astype(float)
                rgb[py, px] = numpy.rint(numpy.array([r, g, b]) + under * (255 - a) / 255)
    return rgb


def psnr(picture, reference):
    """Peak signal-to-noise ratio in dB of two pictures of 8-bit levels (inf when equal)."""
    mse = numpy.mean((picture.astype(float) - reference.astype(float)) ** 2)
    return float("inf") if mse == 0 else 10 * numpy.log10(255.0 ** 2 / mse)


def typed_recording(directory, lines, record=()):
    """Records an xterm on a fresh Xvfb into directory (fbrec record --fps 10, and `record`
    options) while each of lines [(command line, seconds to wait after it)] is typed into it,
    1.5 s after the start; [(when typing began, when it ended)] of each, wall clock. The
    recorder is stopped as a user stops it (SIGTERM) and must close cleanly."""
    from tool import start_fbrec
    screen = XScreen((480, 160), [["xterm", "-fa", "Mono", "-fs", "10", "-geometry", "60x8+0+0"]],
                     settle_seconds=2)
    try:
        recorder = start_fbrec("record", "screen" + screen.display, directory, "--fps", 10,
                               *record)
        time.sleep(1.5)
        typed = []
        for line, wait in lines:
            typed.append(screen.type_line(line))
            time.sleep(wait)
        recorder.terminate()
        _, said = recorder.communicate(timeout=120)
        assert recorder.returncode == 143 and "Traceback" not in said, said
    finally:
        screen.close()
    return typed
