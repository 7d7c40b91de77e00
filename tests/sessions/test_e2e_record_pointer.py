"""fbrec record screen:N draws the X pointer in, at its place and in its shape, on Xvfb with
the pointer moved by xdotool: what is recorded against mss's grabs with the pointer drawn, and
what a pointer moving on a still screen costs."""

import time

import fbext
import numpy
import pytest
from PIL import Image

from fbrec.geometry import TILE_PX, tile_grid
from fbrec.recording import Reader, fresh_decoder
from tool import fbrec, start_fbrec, wait_for_first_file
from xscreen import XScreen, grab, reduced_to_rgb565

SIZE = (320, 240)
# The screen's one program, in the bottom right corner, out of the pointer's way: it keeps the
# X server from resetting (and the cursor set from going back to X's own).
HOLDER = ["xterm", "-geometry", "16x3-0-0", "-e", "sh", "-c", "sleep 600"]


@pytest.fixture(scope="module")
def screen():
    display = XScreen(SIZE, [HOLDER])
    display.run("xsetroot", "-cursor_name", "left_ptr", "-solid", "#406080")
    yield display
    display.close()


def seen_at(screen, place):
    """(with, without): the screen with the pointer at place drawn in by mss, and without it,
    each as the decoder shows it."""
    screen.point(*place)
    return reduced_to_rgb565(grab(screen.display, pointer=True)), reduced_to_rgb565(grab(screen.display))


def record(screen, directory, moves, *args, seconds_each=0.5):
    """Records the screen while the pointer goes to each place of moves in turn, starting from
    the first, seconds_each apart."""
    screen.point(*moves[0])
    recorder = start_fbrec("record", "screen" + screen.display, directory, "--fps", 10, *args)
    wait_for_first_file(directory, recorder)
    for place in moves[1:]:
        time.sleep(seconds_each)
        screen.point(*place)
    time.sleep(seconds_each)
    recorder.terminate()
    _, stderr = recorder.communicate(timeout=20)
    assert "Traceback" not in stderr and "stopped by signal" in stderr, stderr


def snapshot(directory, out, at=None):
    fbrec("snapshot", directory, out, *(["--at", at] if at is not None else []), check=0)
    return numpy.asarray(Image.open(out).convert("RGB"))


@pytest.mark.parametrize("drawn", [True, False], ids=["pointer", "no-pointer"])
def test_the_pointer_is_in_the_pictures_where_it_was_then(screen, tmp_path, drawn):
    places = [(40, 50), (150, 100)]
    views = [seen_at(screen, place) for place in places]
    for with_pointer, without in views:
        assert (with_pointer != without).any(axis=2).sum() > 40  # a shape to see
    record(screen, tmp_path / "rec", places, *([] if drawn else ["--no-pointer"]),
           seconds_each=1.0)
    first = snapshot(tmp_path / "rec", tmp_path / "first.png", at=0.5)
    last = snapshot(tmp_path / "rec", tmp_path / "last.png")
    for picture, (with_pointer, without) in zip([first, last], views):
        assert numpy.array_equal(picture, with_pointer if drawn else without)


def changed_tiles_per_file(directory):
    """The tiles each file of a recording changes, as sets of (tx, ty), decoded by the module."""
    reader = Reader(str(directory))
    tiles_w, tiles_h = tile_grid(*SIZE)
    fresh_decoder(*SIZE)
    changed = []
    for chunk in reader.chunks():
        fbext.playvideo(chunk.data)
        runs = fbext.getChanges(0, tiles_w * tiles_h)
        changed.append({divmod(i, tiles_w)[::-1] for start, length in runs
                        for i in range(start, start + length)})
    return changed


def tiles_of(mask):
    """The (tx, ty) of the tiles holding a true pixel of mask."""
    ty, tx = numpy.nonzero(mask.reshape(mask.shape[0] // TILE_PX, TILE_PX, mask.shape[1] // TILE_PX,
                                        TILE_PX).any(axis=(1, 3)))
    return set(zip(tx.tolist(), ty.tolist()))


def test_a_pointer_moving_on_a_still_screen_changes_only_the_tiles_under_it(screen, tmp_path):
    # Across tiles, within one tile, over a tile edge, half off the screen's edge, and back.
    places = [(40, 50), (120, 60), (123, 61), (128, 64), (318, 2), (5, 235), (40, 50)]
    drawn = []
    for place in places:
        with_pointer, without = seen_at(screen, place)
        drawn.append((with_pointer != without).any(axis=2))
    record(screen, tmp_path / "rec", places)
    changed = changed_tiles_per_file(tmp_path / "rec")
    tiles_w, tiles_h = tile_grid(*SIZE)
    # The whole screen first, then one file a move (a still pointer costs nothing), each with
    # just the tiles the pointer left and entered.
    assert len(changed) == len(places) and len(changed[0]) == tiles_w * tiles_h
    for move, (before, after) in enumerate(zip(drawn, drawn[1:])):
        assert changed[move + 1] == tiles_of(before | after), places[move:move + 2]

