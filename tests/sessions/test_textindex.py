"""The text index's reading of a screen as its updates come (fbrec.textindex.ScreenText), fed
pictures drawn here with a real font and read by the real tesseract: a log that scrolls on is
read a line at a time, however few of its columns an update touches."""

import shutil

import pytest

Image = pytest.importorskip("PIL.Image")
ImageDraw = pytest.importorskip("PIL.ImageDraw")
ImageFont = pytest.importorskip("PIL.ImageFont")
pytestmark = pytest.mark.skipif(shutil.which("tesseract") is None,
                                reason="needs Debian's tesseract-ocr")

from fbrec.ocr import Tesseract  # noqa: E402
from fbrec.textindex import ScreenText  # noqa: E402
from fbrec.timeline import Picture  # noqa: E402

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"
SIZE = (480, 208)
LINE_PX = 17
TILE = 16


def _terminal(lines):
    """An RGBA picture of a terminal showing lines, one every LINE_PX."""
    image = Image.new("RGB", SIZE, (255, 255, 255))
    draw = ImageDraw.Draw(image)
    font = ImageFont.truetype(FONT, 13)
    for i, text in enumerate(lines):
        draw.text((4, 4 + i * LINE_PX), text, fill=(0, 0, 0), font=font)
    return image.convert("RGBA")


def _changed_tiles(before, after):
    """[(x, y, w, h)] of the 16-pixel tiles that differ, as a recording's update gives them."""
    rects = []
    for ty in range(0, SIZE[1], TILE):
        for tx in range(0, SIZE[0], TILE):
            box = (tx, ty, min(tx + TILE, SIZE[0]), min(ty + TILE, SIZE[1]))
            if before.crop(box).tobytes() != after.crop(box).tobytes():
                rects.append((tx, ty, box[2] - tx, box[3] - ty))
    return rects


def _picture(image, rects):
    # The grid of whole tiles, as the module's readout gives it (SIZE is whole tiles here).
    return Picture(0, image.tobytes(), SIZE, (0, 0) + SIZE, rects)


@pytest.mark.parametrize("every", [0.4, 0.7])
def test_a_log_scrolling_on_is_read_a_line_at_a_time(every):
    # Lines that differ only in their number: an update changes the number's tiles alone,
    # and the lines standing above must move up with it, not be read again.
    log = ["line %d of a log that scrolls on" % n for n in range(10, 40)]
    rows_shown = SIZE[1] // LINE_PX
    screen = ScreenText(SIZE[0], SIZE[1], Tesseract())
    shown = _terminal([])
    screen.update(0.0, _picture(shown, None))
    t = 0.0
    for n in range(1, len(log) + 1):
        t += every
        picture = _terminal(log[max(0, n - rows_shown):n])
        screen.update(t, _picture(picture, _changed_tiles(shown, picture)))
        shown = picture
    screen.finish(t + 2)
    # Each line's pixels, with the rows of context around it, read once (what tesseract makes
    # of lines this alike, laid out as a table, is its own business).
    assert screen.pixels_read <= 1.6 * len(log) * LINE_PX * SIZE[0], screen.pixels_read
