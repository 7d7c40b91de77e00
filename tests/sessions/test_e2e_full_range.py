"""fbrec record screen:N of real programs on Xvfb, a static xterm and a page in a Chromium window,
against X's own screenshot of the same moment: the snapshot is full range (white is 255, 255, 255,
not 248, 252, 248) and within half an RGB565 step of the screen in every pixel."""

import numpy
import pytest
from PIL import Image

from tool import fbrec, info
from xscreen import XScreen, grab, psnr, reduced_to_rgb565

SIZE = (640, 480)

PAGE = """<!doctype html><html><head><meta charset="utf-8"><style>
body { margin: 0; font-family: sans-serif; background: #fff; color: #202124 }
header { background: #1a73e8; color: #fff; padding: 10px 16px; font-size: 20px }
nav { padding: 6px 16px; border-bottom: 1px solid #dadce0 }
nav a { color: #1a0dab; margin-right: 14px }
main { padding: 12px 16px; font-size: 14px; line-height: 1.4 }
.card { border: 1px solid #dadce0; border-radius: 8px; padding: 8px; margin: 8px 0 }
.button { background: #34a853; color: #fff; padding: 4px 10px; border-radius: 4px }
</style></head><body>
<header>A portal</header>
<nav><a href="#">Home</a><a href="#">News</a><a href="#">Documents</a><a href="#">About</a></nav>
<main><h2>Welcome</h2>
<p>A page laid out as most pages are: a bar, links, paragraphs of text, cards with borders.</p>
<div class="card"><b>First card</b><br>Text inside a card, with a <span class="button">Button</span>
beside it.</div>
<div class="card"><b>Second card</b><br>More text and a list:<ul><li>one</li><li>two</li></ul></div>
</main></body></html>
"""


def xterm():
    # Black on white, as xterm starts.
    return ["xterm", "-geometry", "70x20+0+0", "-fa", "Monospace", "-fs", "10",
            "-e", "sh", "-c", "echo a static terminal; ls -l /usr; sleep 600"]


def chromium(folder):
    page = folder / "page.html"
    page.write_text(PAGE)
    # A window of its own (--app: no toolbar), at the screen's size; nothing in it moves.
    return ["chromium", "--no-sandbox", "--test-type", "--no-first-run", "--disable-gpu",
            "--user-data-dir=%s" % (folder / "profile"), "--force-color-profile=srgb",
            "--hide-scrollbars", "--window-position=0,0", "--window-size=%d,%d" % SIZE,
            "--app=" + page.as_uri()]


@pytest.mark.parametrize("program, settle", [("xterm", 1.5), ("page", 6.0)])
def test_a_recorded_screen_is_shown_full_range(tmp_path, program, settle):
    screen = XScreen(SIZE, [xterm() if program == "xterm" else chromium(tmp_path)], settle)
    try:
        before = grab(screen.display, pointer=True)
        done = fbrec("record", "screen" + screen.display, tmp_path / "rec", "--seconds", 1, "--fps", 10,
                     check=0)
        shot = grab(screen.display, pointer=True)
    finally:
        screen.close()
    Image.fromarray(shot).save(tmp_path / "x.png")
    assert numpy.array_equal(before, shot), "the screen changed while it was recorded"
    assert info(tmp_path / "rec")["chain_ok"], done.stderr
    fbrec("snapshot", tmp_path / "rec", tmp_path / "snapshot.png", check=0)
    picture = numpy.asarray(Image.open(tmp_path / "snapshot.png").convert("RGB"))
    assert picture.shape == shot.shape
    # Each level the nearest RGB565 code, shown with its top bits repeated into the low ones.
    assert numpy.array_equal(picture, reduced_to_rgb565(shot))
    white = (shot == 255).all(axis=2)
    assert white.mean() > 0.3 and (picture[white] == 255).all()
    assert psnr(picture, shot) >= 50
