"""Every picture the tools make is read full range: the white of a recorded screen (RGB565
0xFFFF) is 255, 255, 255 in a snapshot, an export of each kind, a contact sheet, the viewer's
window, the web player's pictures and the text index's grey, not the frame's 248, 252, 248."""

import os

import numpy as np
import pytest
from PIL import Image, ImageSequence

import sessionkit
from fbrec.stream import rgb565
from tool import fbrec

W, H = 96, 64
WHITE, BLACK, BLUE = 0xFFFF, 0x0000, rgb565(40, 70, 200)


def frames():
    """A white page with a black bar and a blue block, then the bar moved down."""
    out = []
    for bar_y in (16, 32):
        words = [WHITE] * (W * H)
        for y in range(H):
            for x in range(W):
                if bar_y <= y < bar_y + 8 and 8 <= x < 88:
                    words[y * W + x] = BLACK
                elif y >= 48 and x < 32:
                    words[y * W + x] = BLUE
        out.append(np.array(words, "<u2").tobytes())
    return out


@pytest.fixture(scope="module")
def rec(tmp_path_factory):
    directory = tmp_path_factory.mktemp("white") / "rec"
    sessionkit.write_timed_recording(str(directory), W, H, frames(), [0.0, 1.0], 2.0)
    return directory


def white_of(picture):
    """The colours of the picture's page: its top-left 8 x 8 pixels, white in the recording."""
    return np.unique(np.asarray(picture)[:8, :8, :3].reshape(-1, 3), axis=0).tolist()


def still(path):
    return np.array(Image.open(path).convert("RGB"))


@pytest.mark.parametrize("make", [
    lambda rec, out: fbrec("snapshot", rec, out + ".png", check=0) and still(out + ".png"),
    lambda rec, out: fbrec("snapshot", rec, out + ".png", "--scale", 0.5, check=0) and still(out + ".png"),
    lambda rec, out: fbrec("export", rec, out + "/", "--fps", 2, check=0) and still(
        os.path.join(out, sorted(os.listdir(out))[-1])),
    lambda rec, out: fbrec("export", rec, out + ".gif", "--fps", 2, check=0) and [
        np.array(f.convert("RGB")) for f in ImageSequence.Iterator(Image.open(out + ".gif"))][-1],
    lambda rec, out: fbrec("export", rec, out + ".png", "--fps", 2, check=0) and [
        np.array(f.convert("RGB")) for f in ImageSequence.Iterator(Image.open(out + ".png"))][-1],
    lambda rec, out: fbrec("contact-sheet", rec, out + ".png", "--grid", "1x1", "--scale", 0.5,
                                       check=0) and still(
        out + ".png")[4:, 4:],  # inside the sheet's gap
], ids=["snapshot", "snapshot-shrunk", "frames", "gif", "apng", "contact-sheet"])
def test_white_is_255_in_every_still_and_animation(rec, tmp_path, make):
    assert white_of(make(rec, str(tmp_path / "out"))) == [[255, 255, 255]]


def test_an_mp4_is_coded_from_full_range_white(rec, tmp_path):
    av = pytest.importorskip("av")
    out = tmp_path / "out.mp4"
    fbrec("export", rec, out, check=0)
    with av.open(str(out)) as container:
        context = container.streams.video[0].codec_context
        # Tagged BT.709 limited range, as the conversion codes the full-range pixels.
        assert (context.color_primaries, context.color_trc, context.colorspace, context.color_range) == (1, 1, 1, 1)
        last = [f.to_ndarray(format="rgb24") for f in container.decode(video=0)][-1]
    # The shift readout's white (248, 252, 248) would decode about 5 levels low in red and blue.
    assert (last[:8, :8] >= 253).all()


def test_the_viewer_window_shows_white_as_255(rec, monkeypatch):
    monkeypatch.setenv("SDL_VIDEODRIVER", "dummy")
    pygame = pytest.importorskip("pygame")
    from fbrec.cli import viewer
    from fbrec.timeline import Timeline
    from frames import FakeClock
    clock = FakeClock()
    shown = viewer.Viewer(pygame, viewer.RecordingSource(Timeline(str(rec), full_range=True)), clock=clock)
    try:
        assert shown.step()
        clock.now += 1.5
        assert shown.step()
        window = np.array(pygame.surfarray.array3d(pygame.display.get_surface())).transpose(1, 0, 2)
    finally:
        pygame.display.quit()
    assert white_of(window) == [[255, 255, 255]]


def test_the_web_thumbnail_and_the_text_index_read_white_as_255(rec):
    import io
    from fbrec import textindex
    from fbrec.cli.web.decoding import Recordings
    # The web player's own pictures: test_cli_web holds them to snapshot's, pixel for pixel.
    png = Recordings(lambda message: None).thumbnail(str(rec), 2.0, 0.5)
    assert white_of(Image.open(io.BytesIO(png)).convert("RGB")) == [[255, 255, 255]]
    _, screen = textindex.read_text(str(rec))
    grey = np.frombuffer(bytes(screen.grey), np.uint8).reshape(H, W)
    assert set(grey[:8, :8].reshape(-1).tolist()) == {255}
