"""How much of the text on a real screen the text index reads: distinct words of a known text
shown in an xterm, recorded, then read back through the whole path (recording, whole updates,
greys, tesseract)."""

import os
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

pytestmark = pytest.mark.skipif(shutil.which("tesseract") is None,
                                reason="needs Debian's tesseract-ocr")


def words_in(text):
    return set(re.findall(r"[a-z]+", text.lower()))


@pytest.mark.parametrize("font, least", [
    (["-fa", "Mono", "-fs", "10"], 0.95),   # anti-aliased
    ([], 0.85),                             # xterm's own bitmap font, small
    (["-fn", "-misc-fixed-medium-r-normal--10-*-*-*-*-*-*-*"], 0.85),  # smaller still
], ids=["antialiased", "bitmap", "bitmap-10px"])
def test_the_words_on_a_terminal_are_read(tmp_path, font, least):
    text = tmp_path / "words.txt"
    text.write_text(WORDS)
    xterm = ["xterm"] + font + ["-geometry", "50x8+0+0", "-e", "sh", "-c",
                                "cat %s; sleep 600" % text]
    screen = XScreen((400, 160), [xterm])
    try:
        fbrec("record", "screen" + screen.display, tmp_path / "rec", "--seconds", 1, check=0)
    finally:
        screen.close()
    rows, _ = textindex.read_text(str(tmp_path / "rec"))
    want = words_in(WORDS)
    read = words_in(" ".join(row.text for row in rows))
    assert len(want & read) >= least * len(want), sorted(want - read)
