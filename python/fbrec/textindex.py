"""The text on screen over time: rows of (time span, screen rectangle, text, word boxes) read
from a recording's whole updates on its recorded clock.

    rows = read_text(directory, engine=ocr.Tesseract())   # [TextRow], by start

Reading is the costly part (fbrec.ocr), so a region is read only when it changed and then held
still for SETTLE_SECONDS: text typed, drawn or scrolled in is read once it stands, not at every
keystroke, and what did not change keeps its rows. A change is narrowed to the pixel rows that
differ; a tall change that is the old picture moved up or down (a scrolling terminal) moves the
rows it carries and leaves only the rows that came in to be read.

A row's span starts at the update after which its region held still (the text stood on screen
from then, if not before) and ends at the first update that changes a pixel in its rectangle,
or at the recording's end: every moment inside a span shows the text.

Standard library and fbext only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

from fbrec.ocr import Grey, Tesseract
from fbrec.timeline import Timeline

# How long a region must stay unchanged before it is read: longer than the gap between
# keystrokes of a typist or between the parts of one redraw, short enough that text shown for a
# moment (a message, a line that scrolls on) is still read.
SETTLE_SECONDS = 1.0
# A change at least this many pixel rows tall is checked for a scroll: two lines of small text.
SCROLL_MIN_ROWS = 24
# Crops up to this many pixels are read at twice their size: small text (a bitmap terminal
# font) reads much better so; a whole large screen read at 2x costs four times as long.
UPSCALE_MAX_PIXELS = 1 << 20
# Pixel rows of context above and below the rows read, so that a line cut by their edge is whole.
LINE_PX = 12
# White columns kept either side of the ink of a crop (_trimmed), in screen pixels.
TRIM_PX = 16
# The side of the blocks whose ink is turned dark one by one (prepared).
BLOCK_PX = 16
# A region whose greys span less than this holds no text.
MIN_CONTRAST = 24


class TextRow(object):
    """One line of text on screen: start and end in seconds on the recording's clock, rect
    (x, y, w, h) in frame pixels, text, words [(x, y, w, h, text)]."""

    __slots__ = ("start", "end", "rect", "text", "words")

    def __init__(self, start, end, rect, text, words):
        self.start, self.end, self.rect, self.text, self.words = start, end, rect, text, words

    def moved(self, dy, at):
        x, y, w, h = self.rect
        return TextRow(at, None, (x, y + dy, w, h), self.text,
                       [(wx, wy + dy, ww, wh, t) for wx, wy, ww, wh, t in self.words])


def _overlaps(a, b):
    """Whether rectangles (x0, y0, x1, y1) share a pixel."""
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


def _same_place(a, b):
    """Whether boxes (x0, y0, x1, y1) share most of the smaller one: the same line read twice,
    not neighbours whose glyph boxes reach into each other."""
    w = min(a[2], b[2]) - max(a[0], b[0])
    h = min(a[3], b[3]) - max(a[1], b[1])
    if w <= 0 or h <= 0:
        return False
    smaller = min((a[2] - a[0]) * (a[3] - a[1]), (b[2] - b[0]) * (b[3] - b[1]))
    return 2 * w * h >= smaller


def _corners(rect):
    x, y, w, h = rect
    return (x, y, x + w, y + h)


class ScreenText(object):
    """The reading of one screen as its pictures come, in time order (update(), then finish()).

    Counts what it read (reads, pixels_read) for the benchmark."""

    def __init__(self, width, height, engine, settle=SETTLE_SECONDS):
        self.width, self.height, self.engine, self.settle = width, height, engine, settle
        self.grey = bytearray(width * height)  # the screen as last seen
        self.live = []      # TextRow on screen now (end None)
        self.rows = []      # TextRow ended
        # Per pixel row of the screen: changed since it was read, when it last changed, when
        # it last moved. A row that scrolls keeps its change time (its text stands) and is read
        # where it has come to. Rows, not rectangles: a line is read whole (see _read), and a
        # terminal's cursor, moving down a line with each line printed, must not tie every line
        # to the next one.
        self.dirty = bytearray(height)
        self.changed = [0.0] * height
        self.placed = [0.0] * height
        self.reads = self.pixels_read = 0

    def update(self, seconds, picture):
        """Takes the picture after the update at `seconds` (a fbrec.timeline.Picture, greys)."""
        self._read_settled(seconds)
        rects = [(0, 0, self.width, self.height)] if picture.rects is None else picture.rects
        if rects:
            # One box around them all: a scroll comes as many runs of tiles, and rows that did
            # not change are passed over anyway.
            x0, y0 = min(r[0] for r in rects), min(r[1] for r in rects)
            x1, y1 = max(r[0] + r[2] for r in rects), max(r[1] + r[3] for r in rects)
            self._take(seconds, picture, x0, y0, x1 - x0, y1 - y0)

    def finish(self, end):
        """The recording ends at `end`: what is pending is read as it stands, rows end."""
        self._read_settled(float("inf"))
        for row in self.live:
            row.end = end
        self.rows.extend(self.live)
        self.live = []
        self.rows.sort(key=lambda r: (r.start, r.rect[1], r.rect[0]))
        return self.rows

    def _new_rows(self, picture, x, y, w, h):
        """The picture's rows of grey in the rectangle (x, y, w, h) of the frame."""
        x0, y0 = picture.box[:2]
        pitch = picture.grid_size[0]
        rgba = picture.rgba
        return [bytes(rgba[((y0 + row) * pitch + x0 + x) * 4:((y0 + row) * pitch + x0 + x + w) * 4:4])
                for row in range(y, y + h)]

    def _take(self, seconds, picture, x, y, w, h):
        width = self.width
        # A tall change is looked at across the whole width: a log scrolling on changes only
        # the tiles where one line differs from the next (its numbers), and those columns
        # alone neither tell the move apart (each column of "1" looks alike) nor carry the
        # lines, which reach past them, up with it.
        wide = (0, width) if h >= SCROLL_MIN_ROWS else (x, w)
        new = self._new_rows(picture, wide[0], y, wide[1], h)
        old = [bytes(self.grey[row * width + wide[0]:row * width + wide[0] + wide[1]])
               for row in range(y, y + h)]
        differ = [i for i in range(h) if new[i] != old[i]]
        if not differ:
            return
        shift = _shift(old, new) if len(differ) >= SCROLL_MIN_ROWS else None
        for i in range(h):
            self.grey[(y + i) * width + wide[0]:(y + i) * width + wide[0] + wide[1]] = new[i]
        if shift is None:
            self._changed(seconds, [(x, y + a, x + w, y + b) for a, b in _runs(differ)])
            return
        x, w = wide
        dy, moved = shift  # content at old row i + dy is now at row i, for i in moved
        moved_rows = set(y + i for i in moved)
        inside = (x, y, x + w, y + h)
        stays = []
        for row in self.live:
            box = _corners(row.rect)
            if not _overlaps(box, inside):
                stays.append(row)
                continue
            row.end = seconds
            self.rows.append(row)
            to = box[1] - dy
            if box[0] >= x and box[2] <= x + w and \
                    all(r in moved_rows for r in range(to, to + box[3] - box[1])):
                stays.append(row.moved(-dy, seconds))
            else:
                self._mark(seconds, max(y, to), max(y, min(y + h, to + box[3] - box[1])))
        self.live = stays
        dirty, changed = self.dirty[y:y + h], self.changed[y:y + h]
        for i in range(h):
            came_from = i + dy
            inside_rect = 0 <= came_from < h
            self.dirty[y + i] = dirty[came_from] if inside_rect else 0
            if inside_rect:
                self.changed[y + i], self.placed[y + i] = changed[came_from], seconds
        moved = set(moved)
        came = [i for i in range(h) if i not in moved]
        self._changed(seconds, [(x, y + a, x + w, y + b) for a, b in _runs(came)])

    def _changed(self, seconds, bands):
        """Pixels in bands (x0, y0, x1, y1) changed at `seconds`: the rows of text there end,
        and their pixel rows are read again with the band's once they hold still."""
        if not bands:
            return
        stays = []
        for row in self.live:
            box = _corners(row.rect)
            if any(_overlaps(box, b) for b in bands):
                row.end = seconds
                self.rows.append(row)
                bands.append(box)
            else:
                stays.append(row)
        self.live = stays
        for band in bands:
            self._mark(seconds, band[1], band[3])

    def _mark(self, seconds, y0, y1):
        for y in range(max(0, y0), min(self.height, y1)):
            self.dirty[y] = 1
            self.changed[y] = self.placed[y] = seconds

    def _read_settled(self, now):
        settle, changed = self.settle, self.changed
        ready = [y for y in range(self.height) if self.dirty[y] and changed[y] + settle <= now]
        # Read in batches, each once the first settled row has waited half a settle time more:
        # a log scrolling on brings a line at a time, and one read of the lines a second
        # brings costs a fraction of a read each (a run of tesseract costs a tenth of a
        # second before it reads anything). A row keeps its place as it moves meanwhile.
        if not ready or min(changed[y] for y in ready) + 1.5 * settle > now:
            return
        crops = []
        for y0, y1 in _runs(ready):
            self.dirty[y0:y1] = bytearray(y1 - y0)
            crop = self._crop(y0, y1)
            if crop is not None:
                crops.append((y0, y1, max(self.placed[y0:y1])) + crop)
        if not crops:
            return
        # The crops of one moment read by one run of tesseract: a run costs some 60 ms before
        # it reads anything.
        greys = [crop[5] for crop in crops]
        many = getattr(self.engine, "read_many", None)
        pages = many(greys) if many else [self.engine.read(grey) for grey in greys]
        self.reads += 1 if many else len(greys)
        for (y0, y1, since, cy0, left, _, scale), lines in zip(crops, pages):
            self._place(lines, y0, y1, since, cy0, left, scale)

    def _crop(self, y0, y1):
        """(top, left, Grey, scale) of pixel rows y0 to y1 of the screen prepared for reading
        (left: the first column kept, in the Grey's pixels), or None when they hold no text."""
        # Whole rows of the screen: a change leaves the tiles at the front of a line alone
        # where the line before had the same words there (a log scrolling on), and a line is
        # read whole or not at all.
        cy0, cy1 = max(0, y0 - LINE_PX), min(self.height, y1 + LINE_PX)
        crop = [bytes(self.grey[row * self.width:(row + 1) * self.width])
                for row in range(cy0, cy1)]
        grey, scale = prepared(self.width, cy1 - cy0, crop)
        if grey is None:
            return None
        grey, left = _trimmed(grey, TRIM_PX * scale, scale)
        if grey is None:
            return None
        self.pixels_read += grey.width * grey.height // (scale * scale)
        return cy0, left, grey, scale

    def _place(self, lines, y0, y1, since, cy0, left, scale):
        """Takes the lines read off a crop of rows y0 to y1 from screen row cy0 (left: its
        first column, in the crop prepared) as rows on screen from `since`."""
        live_boxes = [_corners(r.rect) for r in self.live]
        for line in lines:
            words = [((w.x + left) // scale, cy0 + w.y // scale, max(1, w.w // scale),
                      max(1, w.h // scale), w.text) for w in line.words]
            lx, ly, lw, lh = line.box
            rect = ((lx + left) // scale, cy0 + ly // scale, max(1, lw // scale),
                    max(1, lh // scale))
            box = _corners(rect)
            # Lines centred outside the rows read are read with their own; lines over a row
            # that stands unchanged are that row, read already.
            if not y0 <= (box[1] + box[3]) // 2 < y1 or \
                    any(_same_place(box, b) for b in live_boxes):
                continue
            self.live.append(TextRow(since, None, rect, line.text, words))


def _trimmed(grey, margin, scale):
    """(Grey, left) of the columns of a prepared crop that hold ink, `margin` white columns
    either side (left: the first kept, a multiple of scale); (None, 0) when it is all white.
    Tesseract's time grows with the picture: a line of a log seldom fills a terminal's width."""
    width, pixels = grey.width, bytes(grey.pixels)
    rows = [pixels[y * width:(y + 1) * width] for y in range(grey.height)]
    inked = [(width - len(row.lstrip(b"\xff")), len(row.rstrip(b"\xff"))) for row in rows]
    inked = [(a, b) for a, b in inked if b]
    if not inked:
        return None, 0
    left = max(0, min(a for a, _ in inked) - margin) // scale * scale
    right = min(width, max(b for _, b in inked) + margin)
    if left == 0 and right == width:
        return grey, 0
    return Grey(right - left, grey.height, b"".join(row[left:right] for row in rows)), left


def _runs(indices):
    """[(first, last + 1)] of the runs of consecutive numbers in sorted indices."""
    runs = []
    for i in indices:
        if runs and runs[-1][1] == i:
            runs[-1][1] = i + 1
        else:
            runs.append([i, i + 1])
    return [tuple(r) for r in runs]


def _is_flat(row):
    return row.count(row[0:1]) == len(row)


def _shift(old, new):
    """(dy, moved) when the new rows are mostly the old ones moved up (dy > 0) or down: new row
    i equals old row i + dy for every i in moved; None when they are not."""
    where = {}
    for i, row in enumerate(old):
        if not _is_flat(row):
            where.setdefault(row, i)
    votes = {}
    marked = 0
    for i, row in enumerate(new):
        if _is_flat(row):
            continue
        marked += 1
        j = where.get(row)
        if j is not None and j != i:
            votes[j - i] = votes.get(j - i, 0) + 1
    if not votes:
        return None
    dy, count = max(votes.items(), key=lambda item: item[1])
    if count < SCROLL_MIN_ROWS // 2 or count * 2 < marked:
        return None
    h = len(new)
    moved = [i for i in range(h) if 0 <= i + dy < h and new[i] == old[i + dy]]
    return dy, moved


def prepared(width, height, rows):
    """(Grey, scale) of the crop ready for reading: contrast stretched, dark ink on white in
    every 16-pixel block that holds any, blocks without white, twice the size when small;
    (None, 1) when it holds too little contrast to hold text.

    The ink's side is found block by block, as the ground is what most of a block of text
    is: a dark terminal beside a light page (or on a dark desktop) must not turn the page
    over with it, and a crop half ground and half ink reads as nothing."""
    data = bytearray(b"".join(rows))
    low, high = min(data), max(data)
    if high - low < MIN_CONTRAST:
        return None, 1
    span = high - low
    straight = bytes(bytearray(min(255, max(0, (v - low) * 255 // span)) for v in range(256)))
    turned = bytes(bytearray(255 - ord(straight[v:v + 1]) for v in range(256)))
    out = [bytearray(b"\xff" * width) for _ in range(height)]
    for by in range(0, height, BLOCK_PX):
        band = rows[by:by + BLOCK_PX]
        for bx in range(0, width, BLOCK_PX):
            cells = [row[bx:bx + BLOCK_PX] for row in band]
            block = bytearray(b"".join(cells))
            lo, hi = min(block), max(block)
            if hi - lo < MIN_CONTRAST:
                continue
            table = turned if sum(block) * 2 < (lo + hi) * len(block) else straight
            for i, cell in enumerate(cells):
                out[by + i][bx:bx + len(cell)] = cell.translate(table)
    if width * height * 4 > UPSCALE_MAX_PIXELS:
        return Grey(width, height, b"".join(bytes(r) for r in out)), 1
    wide = bytearray(width * 2)
    doubled = []
    for row in out:
        wide[0::2] = row
        wide[1::2] = row
        doubled.append(bytes(wide))
        doubled.append(doubled[-1])
    return Grey(width * 2, height * 2, b"".join(doubled)), 2


def read_text(directory, engine=None, settle=SETTLE_SECONDS, report=None):
    """The TextRows of a recording, read from its whole updates (see the module's notes); the
    ScreenText that read them is the second result."""
    engine = engine or Tesseract()
    timeline = Timeline(directory, grey=True, use_index=False, report=report, full_range=True)
    screen = None
    for seconds, point in timeline.updates.events():
        picture = timeline.picture_of(point)
        if picture is None:
            continue
        if screen is None:
            screen = ScreenText(picture.size[0], picture.size[1], engine, settle)
        screen.update(seconds, picture)
    if screen is None:
        return [], None
    return screen.finish(timeline.duration), screen
