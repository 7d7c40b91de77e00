"""The viewer's step: the painter it shares with export (toRGBInto straight into the window's
pixels, in their byte order) against its former paint loop (toRGBString of each run, a strided
3-channel numpy copy into the window's pixels), on the same screen-like 1920x1600 recordings,
measured in alternation in one process (SDL's dummy video driver): the viewer's whole step
(playing on to the next change, painting, updating the window) and the painting in it; and the
step with its seek bar against the step without it.

    PYTHONPATH=build/release/py3:python:bench python3 bench/bench_viewer.py
"""

from __future__ import division, print_function

import os
import random
import shutil
import struct
import tempfile
import time

os.environ["SDL_VIDEODRIVER"] = "dummy"
os.environ.setdefault("PYGAME_HIDE_SUPPORT_PROMPT", "1")

import fbext  # noqa: E402
import numpy as np  # noqa: E402
import pygame  # noqa: E402

from bench_export import large_session, record  # noqa: E402
from fbrec import datafile  # noqa: E402
from fbrec.cli.viewer import RecordingSource, Viewer  # noqa: E402
from fbrec.geometry import tile_side  # noqa: E402
from fbrec.stream import flat, pad_to_block, raw, rgb565  # noqa: E402
from fbrec.timeline import Timeline  # noqa: E402

FILES = 60


def former_paint(screen, tiles, scale, size):
    """The viewer's paint loop before it shared the export's painter."""
    tiles_w, tiles_h = tiles
    side, (width, height) = tile_side(scale), size
    pixels = pygame.surfarray.pixels3d(screen).transpose(1, 0, 2)
    rects = []
    for ty in range(tiles_h):
        for start, length in fbext.getChanges(ty, tiles_w):
            rgba, (nw, nh) = fbext.toRGBString(start, ty, length, 1, scale)
            x, y = start * side, ty * side
            w, h = min(nw, width - x), min(nh, height - y)
            run = np.frombuffer(rgba, np.uint8).reshape(nh, nw, 4)
            pixels[y:y + h, x:x + w] = run[:h, :w, :3]
            rects.append((x, y, w, h))
    del pixels
    return rects


class FormerViewer(Viewer):
    """The viewer with its former paint loop."""

    def paint(self, repaint=False):
        if repaint:
            fbext.setChangedArray()
        return former_paint(self.screen, self.tiles, self.scale, self.size)


class BarlessViewer(Viewer):
    """The viewer without its seek bar (the window as tall, the bar's rows left black)."""

    def _open_window(self, frame_size):
        Viewer._open_window(self, frame_size)
        self.bar = None


def step_seconds(directory, viewer_class, scale):
    """Seconds of Viewer.step, and of the painting in it, a step per change over the recording
    (its clock jumps from each change to the next), the first step (which opens the window) left
    out; and the number of steps."""
    timeline = Timeline(directory)
    changes, t = [0.0], timeline.next_change(0.0)
    while t is not None:
        changes.append(t)
        t = timeline.next_change(t)
    clock = iter([0.0] + changes)  # the viewer reads its clock once as it starts
    window = viewer_class(pygame, RecordingSource(timeline), scale=scale, clock=lambda: next(clock))
    window.step()
    painting, paint = [0.0], window.paint

    def timed_paint(repaint=False):
        started = time.perf_counter()
        try:
            return paint(repaint)
        finally:
            painting[0] += time.perf_counter() - started
    window.paint = timed_paint
    started = time.perf_counter()
    for _ in changes[1:]:
        window.step()
    return time.perf_counter() - started, painting[0], len(changes) - 1


# What the module does in a step: decode, the readout of the changed tiles, their map, the
# decoder's small queries.
MODULE_CALLS = ("videoSink", "playvideo", "toRGBInto", "toRGBString", "getChanges", "setChangedArray",
                "record", "getStats")


def seconds_inside(run, calls):
    """(what run() returns, [seconds spent inside each group of calls during it]): calls a list
    of groups [(owner, name), ...], each call timed by the clock around it, less what the timing
    reads for a call that does nothing."""
    spent, count = [0.0] * len(calls), [0] * len(calls)

    def timed(call, group):
        def inner(*args):
            started = time.perf_counter()
            try:
                return call(*args)
            finally:
                spent[group] += time.perf_counter() - started
                count[group] += 1
        return inner
    nothing = timed(int, 0)
    for _ in range(20000):
        nothing()
    per_call = spent[0] / count[0]
    spent[0] = count[0] = 0
    originals = [(owner, name, getattr(owner, name)) for group in calls for owner, name in group]
    try:
        for group, names in enumerate(calls):
            for owner, name in names:
                setattr(owner, name, timed(getattr(owner, name), group))
        result = run()
    finally:
        for owner, name, call in originals:
            setattr(owner, name, call)
    return result, [s - n * per_call for s, n in zip(spent, count)]


def typing_session(directory, frames, width=1920, height=1600, keys=12):
    """A flat desktop, then `keys` scattered text tiles a file, as a terminal being typed into."""
    rng = random.Random(5)
    tiles_w, tiles_h = width // 16, height // 16
    glyph = struct.pack("<256H", *[rgb565(30, 30, 60) if i % 3 else rgb565(250, 250, 245)
                                   for i in range(256)])

    def updates():
        yield pad_to_block(b"".join(flat(tx, ty, rgb565(40 + tx, 80 + ty, 140))
                                    for ty in range(tiles_h) for tx in range(tiles_w)))
        for _ in range(frames - 1):
            yield pad_to_block(b"".join(raw(rng.randrange(tiles_w), rng.randrange(tiles_h), glyph)
                                        for _ in range(keys)))
    record(directory, width, height, updates())


def main():
    pygame.display.init()
    work = tempfile.mkdtemp(prefix="bench-viewer-")
    try:
        sessions = [("a 40x25-tile text window moving a tile a file", large_session),
                    ("12 scattered text tiles a file, as typing", typing_session)]
        print("1920x1600 recordings of %d files, a step per file, best of 5 rounds in alternation, "
              "the first step (the whole desktop) left out" % FILES)
        print("recording                                      scale  what       former       shared  speed-up")
        for name, make in sessions:
            directory = os.path.join(work, make.__name__)
            make(directory, FILES)
            for scale in (1.0, 0.5):
                rows = {"step": ([], []), "paint": ([], [])}
                for _ in range(5):
                    for side, viewer_class in enumerate((FormerViewer, Viewer)):
                        spent, painting, steps = step_seconds(directory, viewer_class, scale)
                        rows["step"][side].append(spent / steps)
                        rows["paint"][side].append(painting / steps)
                for what in ("step", "paint"):
                    a, b = min(rows[what][0]), min(rows[what][1])
                    print("%-46s %5g  %-5s %9.3f ms %9.3f ms  %6.1fx"
                          % (name, scale, what, a * 1e3, b * 1e3, a / b))
        print()
        print("the viewer's step against the module's own decode and paint in it (its calls, each timed alone,")
        print("less the timing's own cost); beside it what the data files' reading spends, which is not the")
        print("module's: inflating them (zlib, native: the recording's decode too, the last ratio counts it so),")
        print("and the safe open and read")
        print("recording                                      scale       step     module    inflate  open+read  ratio "
              "(target <= 2)  with inflate")
        module_calls = [(fbext, name) for name in MODULE_CALLS]
        for name, make in sessions:
            directory = os.path.join(work, make.__name__)
            for scale in (1.0, 0.5):
                rounds = []
                for _ in range(5):
                    spent, _, steps = step_seconds(directory, Viewer, scale)
                    (_, _, steps), inside = seconds_inside(
                        lambda: step_seconds(directory, Viewer, scale),
                        [module_calls, [(datafile, "decode")], [(datafile, "read_logical")]])
                    rounds.append([spent / steps] + [t / steps for t in inside])
                step, module, inflate, reading = [min(column) for column in zip(*rounds)]
                print("%-46s %5g %7.3f ms %7.3f ms %7.3f ms %7.3f ms  %5.2f %22.2f"
                      % (name, scale, step * 1e3, module * 1e3, inflate * 1e3, (reading - inflate) * 1e3,
                         step / module, step / (module + inflate)))
        # Every step here moves the position to another column: the bar is redrawn each time.
        print()
        print("the seek bar, redrawn at every step: the viewer's step without it and with it")
        print("recording                                      scale  without bar    with bar   ratio")
        for name, make in sessions:
            directory = os.path.join(work, make.__name__)
            for scale in (1.0, 0.5):
                times = ([], [])
                for _ in range(5):
                    for side, viewer_class in enumerate((BarlessViewer, Viewer)):
                        spent, _, steps = step_seconds(directory, viewer_class, scale)
                        times[side].append(spent / steps)
                a, b = min(times[0]), min(times[1])
                print("%-46s %5g  %9.3f ms %9.3f ms  %5.3f" % (name, scale, a * 1e3, b * 1e3, b / a))
    finally:
        shutil.rmtree(work)
        pygame.display.quit()


if __name__ == "__main__":
    main()
