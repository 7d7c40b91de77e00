"""Masks: rectangles of the screen blacked out of what a command shows or writes, for a time.

A mask is written X,Y,W,H[@FROM-TO]: a box of full-size frame pixels, and the seconds on the
recording's clock (the one --from, --at and the markers use) in which it holds. It holds from
FROM up to, not including, TO, so that the picture at TO is the first one shown whole again;
an empty FROM is the recording's start, an empty TO its end (5,5,100,20@30- holds from 30 s
on, @-10 until 10 s, none at all: always).

    found = masks.parse_all(["10,10,200,40@5-12"])
    on = masks.active(found, 6.0)
    masks.apply(rgba, width, height, width * 4, on, scale=0.5)   # black, in place
    follow = masks.Follower(found, scale=0.5)
    on, rects = follow.step(seconds, rects)   # rects also take the box of a mask that came or went

The masks are painted only over a copy of what goes out (an encoder's frame, a window's pixels,
a patch): never into a kept picture (fbrec.canvas), which would keep them past their end.

Standard library only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import collections
import re

from fbrec import files
from fbrec.errors import UsageError
from fbrec.geometry import TILE_PX, tile_side

# No frame is larger than the module's 1920x1600, but a mask may reach past it: a box up to this
# is cut to the frame, larger numbers are typing errors.
MAX_COORDINATE = 1 << 16
MAX_SECONDS = 2 ** 32 - 1  # the most a recording's clock can state
# A mask file is a list a person writes: a few kilobytes; more is not such a file.
MAX_FILE_BYTES = 1 << 20
MAX_FILE_MASKS = 10000
# Opaque black in both RGBA and BGRA order.
BLACK_PIXEL = b"\0\0\0\xff"

_SYNTAX = re.compile(r"^(\d{1,9}),(\d{1,9}),(\d{1,9}),(\d{1,9})"
                     r"(?:@([0-9.eE+]*)-([0-9.eE+]*))?$")

USAGE = "X,Y,W,H[@FROM-TO]"


class Mask(collections.namedtuple("Mask", "x y w h start end")):
    """A box in full-size pixels; start and end in seconds, None where left open."""

    def __str__(self):
        """As --mask takes it; times as repr writes them, which reads back the same."""
        text = "%d,%d,%d,%d" % (self.x, self.y, self.w, self.h)
        if self.start is None and self.end is None:
            return text
        return "%s@%s-%s" % (text, "" if self.start is None else repr(self.start),
                             "" if self.end is None else repr(self.end))

    def holds(self, seconds):
        return (self.start is None or seconds >= self.start) and \
            (self.end is None or seconds < self.end)

    def box(self, side):
        """(x, y, w, h) in the pixels of a readout with tiles of `side` pixels: every pixel that
        some of the box falls in. A side that divides 16 shrinks by whole pixels; any other is
        averaged in 16.16 fixed point, whose truncated step can draw a pixel more in."""
        if side == TILE_PX:
            return self.x, self.y, self.w, self.h
        x0, y0 = self.x * side // TILE_PX, self.y * side // TILE_PX
        x1 = -(-(self.x + self.w) * side // TILE_PX)
        y1 = -(-(self.y + self.h) * side // TILE_PX)
        if TILE_PX % side:
            x1, y1 = x1 + 1, y1 + 1
        return x0, y0, x1 - x0, y1 - y0


def _seconds(text, whole):
    if not text:
        return None
    try:
        value = float(text)
    except ValueError:
        raise ValueError("%r: %r is not a time in seconds" % (whole, text))
    if not 0 <= value <= MAX_SECONDS:  # NaN fails too
        raise ValueError("%r: %r is not a time from 0 to %d seconds" % (whole, text, MAX_SECONDS))
    return value


def parse(text):
    """The Mask that `text` writes; ValueError with a one-line reason else."""
    match = _SYNTAX.match(text.strip())
    if not match:
        raise ValueError("%r is not a mask %s, as in 10,20,300,40@5-12" % (text, USAGE))
    x, y, w, h = (int(g) for g in match.groups()[:4])
    if not w or not h:
        raise ValueError("%r: a mask's width and height are at least 1" % text)
    if max(x + w, y + h) > MAX_COORDINATE:
        raise ValueError("%r: a mask reaches past %d pixels" % (text, MAX_COORDINATE))
    start, end = _seconds(match.group(5), text), _seconds(match.group(6), text)
    if start is not None and end is not None and end <= start:
        raise ValueError("%r: a mask's end comes after its start" % text)
    return Mask(x, y, w, h, start, end)


def parse_all(texts):
    """Masks of several texts; UsageError naming the first that is none."""
    try:
        return [parse(t) for t in texts]
    except ValueError as e:
        raise UsageError(str(e))


def read_file(path):
    """The masks of a file, one a line, blank lines and those starting with # passed over;
    only a regular file of at most MAX_FILE_BYTES (fbrec.files). UsageError naming the line
    that is no mask, UnreadableFile when the file cannot be read."""
    data = files.read_whole(path, MAX_FILE_BYTES)
    found = []
    text = data if isinstance(data, str) else data.decode("utf-8", "replace")  # 2.7: str
    for number, line in enumerate(text.splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if len(found) == MAX_FILE_MASKS:
            raise UsageError("%s: more than %d masks" % (path, MAX_FILE_MASKS))
        try:
            found.append(parse(line))
        except ValueError as e:
            raise UsageError("%s, line %d: %s" % (path, number, e))
    return found


def active(masks, seconds):
    """The masks that hold at `seconds`."""
    return [m for m in masks if m.holds(seconds)]


def edges(masks, start=None, end=None):
    """Sorted times at which a mask starts or ends, inside (start, end] where given."""
    times = set()
    for m in masks:
        times.update(t for t in (m.start, m.end) if t is not None)
    return sorted(t for t in times
                  if (start is None or t > start) and (end is None or t <= end))


def boxes(masks, scale=1.0, origin=(0, 0), size=None):
    """(x, y, w, h) of the masks in the pixels of a readout at `scale` whose pixel (0, 0) is the
    readout's `origin`, cut to size = (width, height) where given; empty ones dropped."""
    side = tile_side(scale)
    ox, oy = origin
    out = []
    for m in masks:
        x, y, w, h = m.box(side)
        x, y = x - ox, y - oy
        x1, y1 = x + w, y + h
        x, y = max(x, 0), max(y, 0)
        if size is not None:
            x1, y1 = min(x1, size[0]), min(y1, size[1])
        if x1 > x and y1 > y:
            out.append((x, y, x1 - x, y1 - y))
    return out


def apply(rgba, width, height, stride, masks, scale=1.0, origin=(0, 0)):
    """Blacks the masks' boxes in rgba, a writable buffer of `height` rows `stride` bytes apart
    of `width` 32-bit pixels (RGBA or BGRA, alpha left opaque), at `scale` with its pixel (0, 0)
    at the readout's `origin`. Returns the boxes blacked."""
    done = boxes(masks, scale, origin, (width, height))
    black(rgba, stride, done)
    return done


def black(rgba, stride, rects):
    """Blacks the rectangles (x, y, w, h), inside the picture, in rgba as apply() takes it."""
    if not rects:
        return
    flat = memoryview(rgba)
    if flat.ndim != 1 or flat.format != "B":
        flat = flat.cast("B")  # a numpy array or a shaped view (Python 3 only)
    try:
        widest = BLACK_PIXEL * max(w for _, _, w, _ in rects)
        for x, y, w, h in rects:
            row = widest[:w * 4]
            for r in range(y, y + h):
                at = r * stride + x * 4
                flat[at:at + w * 4] = row
    finally:
        if hasattr(flat, "release"):
            flat.release()


def tiles_touched(masks, tiles_w, tiles_h):
    """(tx, ty, w, h) of the full-size tiles that the masks reach into, in a grid of
    tiles_w x tiles_h tiles: each mask's tiles, cut to the grid."""
    out = []
    for m in masks:
        tx0, ty0 = m.x // TILE_PX, m.y // TILE_PX
        tx1 = min(-(-(m.x + m.w) // TILE_PX), tiles_w)
        ty1 = min(-(-(m.y + m.h) // TILE_PX), tiles_h)
        if tx1 > tx0 and ty1 > ty0:
            out.append((tx0, ty0, tx1 - tx0, ty1 - ty0))
    return out


def moved(before, now):
    """The masks that came or went between two lists of those holding (active())."""
    return [m for m in now if m not in before] + [m for m in before if m not in now]


class Follower(object):
    """The masks along a run of pictures shown in time order, each handed on with the
    rectangles that changed since the one before: step() tells which masks hold and adds to
    those rectangles the box of each mask that came or went, so that a consumer that repaints
    only what changed blacks it, or shows again what was under it."""

    def __init__(self, masks, scale=1.0, origin=(0, 0), size=None):
        self.masks = list(masks)
        self.scale, self.origin, self.size = scale, origin, size
        self._on = None

    def step(self, seconds, rects=None):
        """(masks holding at seconds, rects and the boxes of masks that came or went; None
        stays None: all of the picture)."""
        on = active(self.masks, seconds)
        before, self._on = self._on, on
        if rects is None or before is None:
            return on, None if rects is None else list(rects) + \
                boxes(on, self.scale, self.origin, self.size)
        return on, list(rects) + boxes(moved(before, on), self.scale, self.origin, self.size)
