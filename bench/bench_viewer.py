"""The viewer's step: the painter it shares with export (toRGBInto into a 4-byte canvas, a blit
of each changed rectangle) against its former paint loop (toRGBString of each run, a strided
3-channel numpy copy into the window's pixels), on the same screen-like 1920x1600 recordings,
measured in alternation in one process (SDL's dummy video driver): the paint alone, and the
viewer's whole step (playing on to the next change, painting, updating the window) with either.

    PYTHONPATH=build/release/py3:python:bench python3 bench/bench_viewer.py
"""

from __future__ import division, print_function

import os
import shutil
import tempfile
import time

os.environ["SDL_VIDEODRIVER"] = "dummy"
os.environ.setdefault("PYGAME_HIDE_SUPPORT_PROMPT", "1")

import fbext  # noqa: E402
import numpy as np  # noqa: E402
import pygame  # noqa: E402

from bench_export import large_session, record  # noqa: E402
from fbrec.canvas import Canvas  # noqa: E402
from fbrec.cli.viewer import RecordingSource, Viewer  # noqa: E402
from fbrec.geometry import shown_size, tile_grid, tile_side  # noqa: E402
from fbrec.recording import Reader, replay  # noqa: E402
from fbrec.timeline import Timeline  # noqa: E402
from fbrec.stream import flat, pad_to_block, raw, rgb565  # noqa: E402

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


class SharedPainter(object):
    def __init__(self, scale):
        self.canvas, self.picture = Canvas(scale), None

    def __call__(self, screen, tiles, scale, size):
        painted = self.canvas.paint(tiles[0], tiles[1])
        if self.picture is None:
            self.picture = pygame.image.frombuffer(self.canvas.rgba, self.canvas.grid_size, "RGBX")
        rects = []
        for x, y, w, h in painted:
            w, h = min(w, size[0] - x), min(h, size[1] - y)
            screen.blit(self.picture, (x, y), (x, y, w, h))
            rects.append((x, y, w, h))
        return rects


def paint_seconds(directory, painter, scale):
    """Seconds spent painting after each file of the recording but the first (which paints the
    whole desktop as the window opens)."""
    reader = Reader(directory)
    width, height = reader.frame_size()
    size = shown_size(width, height, tile_side(scale))
    screen = pygame.display.set_mode(size)
    tiles = tile_grid(width, height)
    spent = 0.0
    for player, chunk, _ in replay(reader):
        started = time.perf_counter()
        pygame.display.update(painter(screen, tiles, scale, size))
        if chunk.number > reader.first:
            spent += time.perf_counter() - started
    return spent


class FormerViewer(Viewer):
    """The viewer with its former paint loop."""

    def paint(self, repaint=False):
        if repaint:
            fbext.setChangedArray()
        return former_paint(self.screen, self.tiles, self.scale, self.size)


def step_seconds(directory, viewer_class, scale):
    """Seconds of Viewer.step over the recording, a step per change (its clock jumps from each
    change to the next), the first step (which opens the window) left out."""
    timeline = Timeline(directory)
    changes, t = [0.0], timeline.next_change(0.0)
    while t is not None:
        changes.append(t)
        t = timeline.next_change(t)
    clock = iter([0.0] + changes)  # the viewer reads its clock once as it starts
    window = viewer_class(pygame, RecordingSource(timeline), scale=scale, clock=lambda: next(clock))
    window.step()
    started = time.perf_counter()
    for _ in changes[1:]:
        window.step()
    return time.perf_counter() - started, len(changes) - 1


def typing_session(directory, frames, width=1920, height=1600, keys=12):
    """A flat desktop, then `keys` scattered text tiles a file, as a terminal being typed into."""
    import random
    import struct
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
        print("1920x1600 recordings of %d files, best of 5 rounds in alternation, the first "
              "file (the whole desktop) left out" % FILES)
        print("recording                                  scale   what       former       shared  speed-up")
        for name, make in sessions:
            directory = os.path.join(work, make.__name__)
            make(directory, FILES)
            for scale in (1.0, 0.5):
                rows = {"paint": ([], []), "step": ([], [])}
                for _ in range(5):
                    rows["paint"][0].append(paint_seconds(directory, former_paint, scale) / (FILES - 1))
                    rows["paint"][1].append(paint_seconds(directory, SharedPainter(scale), scale) / (FILES - 1))
                    spent, steps = step_seconds(directory, FormerViewer, scale)
                    rows["step"][0].append(spent / steps)
                    spent, steps = step_seconds(directory, Viewer, scale)
                    rows["step"][1].append(spent / steps)
                for what in ("paint", "step"):
                    a, b = min(rows[what][0]), min(rows[what][1])
                    print("%-42s %5g   %-5s %9.3f ms %9.3f ms  %6.1fx"
                          % (name, scale, what, a * 1e3, b * 1e3, a / b))
    finally:
        shutil.rmtree(work)
        pygame.display.quit()


if __name__ == "__main__":
    main()
