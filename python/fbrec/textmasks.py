"""Masks from the text a recording showed: the boxes of the words that match a pattern, over
the time they were on screen, as the text catalogue beside the recording has them.

    found = masks_for_text(directory, [r"hunter\\d+"], report)   # [fbrec.masks.Mask]

The catalogue looked in is the recording's own (fbrec index --text REC) or the first one in a
folder above it (fbrec index --text FOLDER). A pattern is a Python regular expression searched
in each line of text read; each match blacks the boxes of the words it reaches into, padded by
PAD_PX, or the whole line's box where its words cannot be placed in its text. A mask holds
over the line's span: the update after which the text stood still until the first that
changed it (fbrec.textindex), so text still being typed before that is not in it; a line on
screen at the end of what was read holds on from then, open-ended.

Standard library only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import os
import re

from fbrec import textcatalogue
from fbrec.errors import FbrecError, UsageError
from fbrec.masks import MAX_COORDINATE, MAX_SECONDS, Mask

# The reader's boxes hug the ink; glyph edges a pixel or two past them still show a letter.
PAD_PX = 2
# Folders above a recording searched for a catalogue: as deep as the scan of a folder for
# recordings goes.
MAX_LEVELS = 6


def compile_patterns(patterns):
    """The compiled patterns; UsageError naming one that does not compile."""
    out = []
    for pattern in patterns:
        try:
            out.append(re.compile(pattern))
        except (re.error, OverflowError) as e:
            raise UsageError("--mask-text %r: not a regular expression (%s)" % (pattern, e))
    return out


def _catalogues(directory):
    """(catalogue root, the recording's name in it) from the recording up."""
    real = os.path.realpath(directory)
    yield real, None
    above, name = real, []
    for _ in range(MAX_LEVELS):
        above, part = os.path.split(above)
        if not part:
            return
        name.insert(0, part)
        yield above, "/".join(name)


def _find(directory, report):
    """(open catalogue, name) of the recording, or FbrecError saying how to make one."""
    for root, name in _catalogues(directory):
        stored = textcatalogue.open_catalogue(root, report)
        if stored is None:
            continue
        if name is None and len(stored.recordings) == 1:
            name = next(iter(stored.recordings))  # a recording's own catalogue
        if name in stored.recordings:
            return stored, name
        stored.close()
    raise FbrecError("%s: no text catalogue holds this recording; run fbrec index --text %s "
                     "first (--mask-text masks the text it read)" % (directory, directory))


def _word_boxes(text, words, start, end):
    """The boxes (x, y, w, h) of the words whose text lies over text[start:end], or None
    when the words cannot be placed in the line's text."""
    boxes, at = [], 0
    for x, y, w, h, word in words:
        found = text.find(word, at)
        if found < 0:
            return None
        at = found + len(word)
        if found < end and start < at:
            boxes.append((x, y, w, h))
    return boxes or None


def _padded(box):
    """The box grown by PAD_PX, cut to what a mask can reach; None when nothing is left."""
    x, y, w, h = box
    x0, y0 = max(x - PAD_PX, 0), max(y - PAD_PX, 0)
    x1 = min(x + w + PAD_PX, MAX_COORDINATE)
    y1 = min(y + h + PAD_PX, MAX_COORDINATE)
    return (x0, y0, x1 - x0, y1 - y0) if x1 > x0 and y1 > y0 else None


def _valid_words(words):
    return all(isinstance(w, list) and len(w) == 5 and isinstance(w[4], type(u"")) and
               all(isinstance(v, int) and not isinstance(v, bool) and v >= 0 for v in w[:4])
               for w in words)


def masks_for_text(directory, patterns, report=lambda message: None):
    """The masks over the text matching any of `patterns` in the recording `directory`."""
    compiled = compile_patterns(patterns)
    stored, name = _find(directory, report)
    try:
        if stored.recordings[name][0] != textcatalogue.stamp(directory):
            report("%s: changed since its text was read; fbrec index --text reads it again, "
                   "and until then text shown since is not masked" % directory)
        found = []
        duration = stored.recordings[name][2]
        for start, end, rect, text, words in stored.lines(name, report):
            # A tampered row: a span that is none, or a box of no pixels, gives no mask.
            if not 0 <= start < end or start > MAX_SECONDS or min(rect) < 0:
                continue
            # A line still on screen when the text was read holds to the end and past it:
            # what was recorded since may show it still, and a picture at the very end (the
            # last frame of an export) must not show it again.
            end = None if end >= duration - 1e-6 else min(end, MAX_SECONDS)
            for pattern in compiled:
                for match in pattern.finditer(text):
                    boxes = _valid_words(words) and _word_boxes(
                        text, words, match.start(), max(match.end(), match.start() + 1))
                    for box in boxes or [rect]:
                        padded = _padded(box)
                        mask = padded and Mask(*(padded + (start, end)))
                        if mask and mask not in found:
                            found.append(mask)
        return found
    finally:
        stored.close()
