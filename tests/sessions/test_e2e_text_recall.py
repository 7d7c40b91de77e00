"""How much of the text on a real screen the text index reads: distinct words of a known text
shown in an xterm or a page in Debian's chromium on Xvfb, recorded, then read back through the
whole path (recording, whole updates, greys, tesseract)."""

import re
import shutil

import pytest

from fbrec import textindex
from tool import fbrec
from xscreen import XScreen

WORDS = """harbour lantern copper meadow violin
orange planet silver thunder garden
window pencil rocket marble dragon
bottle candle forest jacket mirror
basket tiger summer winter engine
"""
PAGE = """<html><body style="font-family: sans-serif; font-size: 15px; margin: 20px">
<h2>Quarterly report</h2><p>%s</p></body></html>""" % WORDS.replace("\n", " ")

pytestmark = pytest.mark.skipif(shutil.which("tesseract") is None,
                                reason="needs Debian's tesseract-ocr")


def words_in(text):
    return set(re.findall(r"[a-z]+", text.lower()))


def xterm(*font):
    def shown(tmp_path):
        (tmp_path / "words.txt").write_text(WORDS)
        return ["xterm"] + list(font) + ["-geometry", "50x8+0+0", "-e", "sh", "-c",
                                         "cat %s; sleep 600" % (tmp_path / "words.txt")]
    return shown


def chromium(tmp_path):
    if shutil.which("chromium") is None:
        pytest.skip("needs Debian's chromium")
    (tmp_path / "page.html").write_text(PAGE)
    return ["chromium", "--no-sandbox", "--kiosk", "--no-first-run", "--disable-gpu",
            "--user-data-dir=%s" % (tmp_path / "profile"), "file://%s" % (tmp_path / "page.html")]


@pytest.mark.parametrize("program, settle, least", [
    (xterm("-fa", "Mono", "-fs", "10"), 1.5, 0.95),   # anti-aliased
    (xterm(), 1.5, 0.85),                              # xterm's own bitmap font
    (xterm("-rv"), 1.5, 0.85),                         # light on dark
    (xterm("-fn", "-misc-fixed-medium-r-normal--10-*-*-*-*-*-*-*"), 1.5, 0.85),  # smaller
    (chromium, 5, 0.95),                               # a page, proportional type
], ids=["antialiased", "bitmap", "bitmap-reversed", "bitmap-10px", "page"])
def test_the_words_on_a_screen_are_read(tmp_path, program, settle, least):
    # The window covers less than half of the black screen: the ink's side is the window's.
    screen = XScreen((640, 200), [program(tmp_path)], settle_seconds=settle)
    try:
        fbrec("record", "screen" + screen.display, tmp_path / "rec", "--seconds", 1, check=0)
    finally:
        screen.close()
    rows, _ = textindex.read_text(str(tmp_path / "rec"))
    want = words_in(WORDS)
    read = words_in(" ".join(row.text for row in rows))
    assert len(want & read) >= least * len(want), sorted(want - read)
