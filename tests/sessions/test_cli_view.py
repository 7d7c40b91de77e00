"""The viewer, headless (SDL's dummy video driver): what the window shows is the frame, and the
keys act on it. Keys arrive as posted pygame events."""

import os
import threading
import time

import numpy as np
import pytest

os.environ["SDL_VIDEODRIVER"] = "dummy"
os.environ.setdefault("PYGAME_HIDE_SUPPORT_PROMPT", "1")
pygame = pytest.importorskip("pygame")

import fbext  # noqa: E402
import sessionkit  # noqa: E402
from fbrec.cli import seekbar, viewer  # noqa: E402
from fbrec.fanout import Server  # noqa: E402
from fbrec.recording import Reader  # noqa: E402
from fbrec.stream import Encoder  # noqa: E402
from fbrec.timeline import Timeline  # noqa: E402
from frames import FakeClock, random_frame, rgba_of  # noqa: E402
from tool import fbrec  # noqa: E402

W, H = 199, 121


@pytest.fixture(scope="module")
def rec(tmp_path_factory):
    directory = tmp_path_factory.mktemp("view") / "rec"
    sessionkit.write_recording(str(directory), W, H, sessionkit.text_frames(W, H, 30))
    return str(directory)


@pytest.fixture
def window(rec, tmp_path):
    clock = FakeClock()
    source = viewer.RecordingSource(Timeline(rec))
    shown = viewer.Viewer(pygame, source, snapshot_dir=str(tmp_path), clock=clock)
    shown.fake_clock = clock
    yield shown
    pygame.display.quit()


def on_screen(window=None):
    """The window's pixels; given the viewer, those of the picture above its bar."""
    shown = np.array(pygame.surfarray.array3d(pygame.display.get_surface())).transpose(1, 0, 2)
    return shown if window is None else shown[:window.size[1]]


def replayed(rec, seconds, scale=1.0, grey=False):
    number = sessionkit.whole_number_at(rec, seconds)  # the last whole update by then
    rgba, (w, h) = sessionkit.full_replay(rec, number, scale, full_range=not grey)
    frame = np.frombuffer(rgba, np.uint8).reshape(h, w, 4)[..., :3]
    if number is None:
        frame = np.zeros_like(frame)
    return sessionkit.grey_shown(frame) if grey else frame


def press(key, text=""):
    pygame.event.post(pygame.event.Event(pygame.KEYDOWN, key=key, unicode=text, mod=0))


def run_for(window, seconds):
    window.fake_clock.now += seconds
    assert window.step()


def test_the_window_shows_the_frame_as_it_plays_and_seeks(window, rec):
    assert window.step()
    assert on_screen(window).shape == (H, W, 3)
    assert on_screen().shape == (H + seekbar.HEIGHT, W, 3)
    assert np.array_equal(on_screen(window), replayed(rec, 0.0))
    for seconds in (0.3, 1.0, 2.1, 0.1):
        run_for(window, seconds)
    assert np.array_equal(on_screen(window), replayed(rec, 3.5))
    # On to the next whole update: only the tiles it changed (a 5x3-tile window) are painted.
    for _ in range(2):  # the first may be the whole first screen
        press(pygame.K_n)
        run_for(window, 0.0)
    assert window.source.seconds > 3.5
    assert np.array_equal(on_screen(window), replayed(rec, window.source.seconds))
    assert 0 < sum(w * h for _, _, w, h in window.painted) <= 5 * 3 * 16 * 16
    window.source.seconds = 3.5
    press(pygame.K_RIGHT)
    run_for(window, 0.0)
    assert window.source.seconds == pytest.approx(13.5)
    assert np.array_equal(on_screen(window), replayed(rec, 13.5))
    press(pygame.K_LEFT)
    press(pygame.K_LEFT)
    run_for(window, 0.0)
    assert window.source.seconds == 0.0
    assert np.array_equal(on_screen(window), replayed(rec, 0.0))
    assert pygame.display.get_caption()[0] == "fbrec view %s  0.0 / %.1f s  x1  %dx%d" % (
        rec, window.source.duration, W, H)


def test_pause_speed_grey_snapshot_and_quit(window, rec):
    assert window.step()
    press(pygame.K_SPACE)
    run_for(window, 5.0)
    assert window.source.seconds == 0.0 and "paused" in pygame.display.get_caption()[0]
    press(pygame.K_SPACE)
    press(pygame.K_PLUS, "+")
    run_for(window, 1.0)
    assert window.source.seconds == pytest.approx(2.0)  # twice as fast
    assert " x2 " in pygame.display.get_caption()[0]
    press(pygame.K_g)
    run_for(window, 0.5)
    assert np.array_equal(on_screen(window), replayed(rec, 3.0, grey=True))
    run_for(window, 1.0)  # tiles decoded while grey are shown grey too
    assert np.array_equal(on_screen(window), replayed(rec, 5.0, grey=True))
    press(pygame.K_g)
    press(pygame.K_MINUS, "-")
    run_for(window, 1.0)
    assert np.array_equal(on_screen(window), replayed(rec, 6.0))  # colour again, at speed 1
    press(pygame.K_s)
    run_for(window, 0.0)
    assert len(window.snapshots) == 1
    from PIL import Image
    assert np.array_equal(np.array(Image.open(window.snapshots[0]).convert("RGB")), on_screen())
    press(pygame.K_q)
    assert not window.step()


@pytest.mark.parametrize("scale", [1.0, 0.5, 0.75, 0.0625])
@pytest.mark.parametrize("window_orders", [viewer.WINDOW_ORDERS, {}], ids=["straight", "through the canvas"])
def test_scale_shows_the_modules_shrink(rec, scale, window_orders, monkeypatch):
    # A window the module cannot write in its byte order (no known layout) is painted through
    # the canvas; either way, on playing, seeking back and playing on, it shows the frame.
    monkeypatch.setattr(viewer, "WINDOW_ORDERS", window_orders)
    clock = FakeClock()
    shown = viewer.Viewer(pygame, viewer.RecordingSource(Timeline(rec)), scale=scale, clock=clock)
    try:
        for step, seconds in ((7.0, 7.0), (5.0, 12.0), (-9.0, 3.0)):
            if step < 0:
                shown.source.seek_by(step)
            else:
                clock.now += step
            assert shown.step()
            assert np.array_equal(on_screen(shown), replayed(rec, seconds, scale=scale)), seconds
    finally:
        pygame.display.quit()


@pytest.mark.parametrize("scale", [1.0, 0.5])
@pytest.mark.parametrize("window_orders", [viewer.WINDOW_ORDERS, {}], ids=["straight", "through the canvas"])
def test_the_window_after_every_step_is_the_frame_read_whole(rec, scale, window_orders, monkeypatch):
    # Each step paints only the tiles that changed. A step to every change of the recording (its
    # right and bottom tiles cut by the window's edge), then a seek back: the window is the
    # module's frame read out whole at every step.
    monkeypatch.setattr(viewer, "WINDOW_ORDERS", window_orders)
    timeline = Timeline(rec)
    changes, t = [], timeline.next_change(0.0)
    while t is not None:
        changes.append(t)
        t = timeline.next_change(t)
    clock = FakeClock()
    shown = viewer.Viewer(pygame, viewer.RecordingSource(timeline), scale=scale, clock=clock)
    try:
        for seconds in changes + [changes[len(changes) // 3]]:
            if seconds < shown.source.seconds:
                shown.source.seek_to(seconds)
            else:
                clock.now += seconds - shown.source.seconds
            assert shown.step()
            rgba, (w, h) = fbext.toRGBString(0, 0, shown.tiles[0], shown.tiles[1], scale, "replicate")
            whole = np.frombuffer(rgba, np.uint8).reshape(h, w, 4)[:shown.size[1], :shown.size[0], :3]
            assert np.array_equal(on_screen(shown), whole), seconds
    finally:
        pygame.display.quit()


def test_a_wide_live_picture_shrunk_by_a_side_that_does_not_divide_16_is_the_whole_readout():
    # At 0.75 a tile becomes 12 pixels and the shrink's steps run on across tile boundaries,
    # drifting along the row: runs read alone near the right edge differ from the frame read
    # whole (the viewer once showed them so, and differed from export and snapshot).
    import random
    rng, w, h = random.Random(3), 1920, 32
    frames = [random_frame(rng, w, h, flat_share=0.0)]
    words = bytearray(frames[-1])
    for x in range(1856, 1904):  # tiles 116 to 118 of the top row get new pixels
        for y in range(16):
            words[(y * w + x) * 2:(y * w + x) * 2 + 2] = bytes(bytearray([rng.randrange(256), 0]))
    frames.append(bytes(words))
    server = Server(frames, Encoder(w, h), fps=50)
    sender = threading.Thread(target=server.serve, args=(1,))
    sender.start()
    try:
        shown = viewer.Viewer(pygame, viewer.LiveSource(server.url), scale=0.75, stay=True)
        deadline = time.time() + 30
        while not shown.source.ended:
            assert shown.step() and time.time() < deadline
        assert shown.step()
        rgba, (rw, rh) = fbext.toRGBString(0, 0, 120, 2, 0.75, "replicate")
        want = np.frombuffer(rgba, np.uint8).reshape(rh, rw, 4)[..., :3]
        assert np.array_equal(on_screen(), want)
    finally:
        sender.join()
        server.close()
        pygame.display.quit()


@pytest.mark.parametrize("compressed", [True, False], ids=["compressed", "--plain-stream"])
def test_live_source_shows_the_last_frame_sent(compressed):
    frames = sessionkit.text_frames(W, H, 4)
    server = Server(frames, Encoder(W, H), fps=50)
    sender = threading.Thread(target=server.serve, args=(1,))
    sender.start()
    try:
        shown = viewer.Viewer(pygame, viewer.LiveSource(server.url, compressed))
        deadline = time.time() + 30
        while shown.step():
            assert time.time() < deadline
        # The step that saw the end painted the last picture, then left.
        assert shown.source.ended
        want = np.frombuffer(rgba_of(frames[-1], full_range=True), np.uint8).reshape(H, W, 4)[..., :3]
        assert np.array_equal(on_screen(), want)
        assert pygame.display.get_caption()[0].endswith(" live")
        assert server.compressed_watchers == compressed
    finally:
        sender.join()
        server.close()
        pygame.display.quit()


@pytest.fixture
def quiet(tmp_path):
    """Updates at 0, 1 and 31 s, the end at 36 s, a marker at 10 s."""
    from fbrec import marks
    from fbrec.recording import Writer
    frames = sessionkit.text_frames(W, H, 3)
    encoder = Encoder(W, H)
    directory = str(tmp_path / "quiet")
    clock = FakeClock()
    with Writer(directory, W, H, clock=clock) as writer:
        for at, frame in zip((0.0, 1.0, 31.0), frames):
            clock.now = 1000.0 + at
            writer.append(encoder.update(frame))
        clock.now = 1036.0
    marks.add_marker(Reader(directory), 10.0, "look here")
    return directory


def test_an_idle_limit_skips_quiet_stretches_on_the_recorded_clock(quiet):
    # Two updates a second apart, then nothing for 30 s, one more, 5 s of quiet to the end.
    directory = quiet
    fake = FakeClock()
    source = viewer.RecordingSource(Timeline(directory), idle=2.0, skip_idle=True)
    shown = viewer.Viewer(pygame, source, clock=fake, stay=True)
    try:
        seen = []
        for _ in range(12):
            fake.now += 0.5
            assert shown.step()
            seen.append(source.seconds)
        # Played on to 3 s (the update at 1 s, then 2 s of quiet), then on at the next change.
        assert seen[:6] == [0.5, 1.0, 1.5, 2.0, 2.5, 3.0]
        assert seen[6] == 31.0 and seen[7] == 31.5
        assert np.array_equal(on_screen(shown), replayed(directory, 31.5))
        # The quiet end is left at its limit for the end.
        assert seen[8:] == [32.0, 32.5, 33.0, 36.0] and source.duration == 36.0
    finally:
        pygame.display.quit()


def bar_colours(window):
    """The colour of each column of the bar's middle row."""
    return [tuple(c) for c in on_screen()[window.size[1] + seekbar.HEIGHT // 2]]


def test_the_bar_shows_position_activity_and_markers_and_is_redrawn_only_when_it_moves(quiet):
    fake = FakeClock()
    shown = viewer.Viewer(pygame, viewer.RecordingSource(Timeline(quiet)), clock=fake)
    try:
        assert shown.step() and shown.bar_drawn == (0, H, W, seekbar.HEIGHT)
        column = lambda seconds: int(seconds / 36.0 * W)  # noqa: E731
        colours = bar_colours(shown)
        assert colours[column(10.0)] == seekbar.MARKER
        assert colours[column(20.0)] == colours[column(5.0)] == seekbar.IDLE  # 1 s to 31 s
        assert colours[column(0.5)] == seekbar.BUSY  # the updates at 0 and 1 s
        assert colours[0] == seekbar.POSITION and colours[2] != seekbar.POSITION
        # A step that leaves the position in its column leaves the bar alone.
        fake.now += 0.05
        assert shown.step() and shown.bar_drawn is None
        assert np.array_equal(on_screen(shown), replayed(quiet, 0.05))
        fake.now += 12.0
        assert shown.step() and shown.bar_drawn is not None
        assert bar_colours(shown)[column(12.05)] == seekbar.POSITION
        assert bar_colours(shown)[column(10.0)] == seekbar.MARKER
        assert pygame.display.get_caption()[0].endswith("  | look here")
        # A click on the bar seeks there; one on the picture does not.
        for y in (H + 2, H // 2):
            pygame.event.post(pygame.event.Event(pygame.MOUSEBUTTONDOWN, button=1,
                                                 pos=(column(32.0), y)))
            assert shown.step()
        assert shown.source.seconds == pytest.approx(shown.bar.time_at(column(32.0)))
        assert 31.0 < shown.source.seconds < 33.0
        assert np.array_equal(on_screen(shown), replayed(quiet, shown.source.seconds))
    finally:
        pygame.display.quit()


def test_the_i_key_skips_idle_stretches_on_the_one_threshold(quiet):
    fake = FakeClock()
    source = viewer.RecordingSource(Timeline(quiet), idle=4.0)
    shown = viewer.Viewer(pygame, source, clock=fake)
    try:
        assert shown.step()
        press(pygame.K_i)
        seen = []
        for _ in range(12):
            fake.now += 0.5
            assert shown.step()
            seen.append(source.seconds)
        # The update at 1 s, 4 s of quiet, then on at the next change.
        assert seen[:10] == [0.5 * n for n in range(1, 11)] and seen[10] == 31.0
        assert " skip-idle" in pygame.display.get_caption()[0]
        assert source.account.activity()["idle"][0] == {"from": 1.0, "to": 31.0}
    finally:
        pygame.display.quit()


# Keys pressed on the way, whether --stay was given: whether the window is still open at the end.
@pytest.mark.parametrize("stay, keys, open_at_end", [
    (False, [], False),
    (True, [], True),
    (False, [pygame.K_k], True),
    (True, [pygame.K_k], False),
    (False, [pygame.K_SPACE] + [pygame.K_RIGHT] * 10, True),  # paused, at the end
], ids=["leaves", "--stay", "k", "--stay and k", "paused"])
def test_the_viewer_leaves_at_the_end_unless_told_to_stay(rec, stay, keys, open_at_end):
    clock = FakeClock()
    shown = viewer.Viewer(pygame, viewer.RecordingSource(Timeline(rec)), clock=clock, stay=stay)
    try:
        assert shown.step()
        for key in keys:
            press(key)
        clock.now += shown.source.duration + 1.0
        assert shown.step() == open_at_end
        assert shown.source.seconds == shown.source.duration
        # The end is on the screen either way.
        assert np.array_equal(on_screen(shown), replayed(rec, shown.source.duration))
        if open_at_end:
            clock.now += 5.0
            assert shown.step()
    finally:
        pygame.display.quit()


@pytest.mark.parametrize("options, idle", [
    ([], (2.0, False)),
    (["--idle", "5"], (5.0, False)),
    (["--idle", "5", "--skip-idle"], (5.0, True)),
    (["--idle-limit", "3"], (3.0, True)),       # its former spelling
    (["--idle-limit", "3", "--idle", "3"], (3.0, True)),
    (["--idle-limit", "3", "--idle", "1"], "give one of --idle and --idle-limit"),
])
def test_view_takes_the_one_idle_threshold_and_the_former_idle_limit(options, idle):
    from fbrec.cli import build_parser, cmd_view
    from fbrec.errors import UsageError
    args = build_parser().parse_args(["view", "rec"] + options)
    if isinstance(idle, tuple):
        assert cmd_view._idle(args) == idle
    else:
        with pytest.raises(UsageError, match=idle):
            cmd_view._idle(args)


def test_view_ends_with_its_recording_and_fails_at_once_without_a_display(tmp_path):
    short = tmp_path / "short"
    sessionkit.write_recording(str(short), W, H, sessionkit.text_frames(W, H, 1))
    done = fbrec("view", short, "--speed", "16", env={"SDL_VIDEODRIVER": "dummy"}, timeout=30)
    assert done.returncode == 0, done.stderr
    # No DISPLAY: SDL would fall back to a driver that shows nothing, and play for ever.
    started = time.time()
    done = fbrec("view", short, env={"SDL_VIDEODRIVER": None, "WAYLAND_DISPLAY": None}, timeout=30)
    assert done.returncode == 1 and time.time() - started < 10, done.stderr
    assert done.stderr.startswith("fbrec view: no display to show a window on (DISPLAY is unset")
    assert len(done.stderr.splitlines()) == 1, done.stderr


@pytest.fixture(scope="module")
def sparse(tmp_path_factory):
    """Updates at 0, 1, 2 and 3 s only, so that a mask can come and go while nothing else does."""
    directory = tmp_path_factory.mktemp("sparse") / "rec"
    sessionkit.write_timed_recording(str(directory), W, H, sessionkit.text_frames(W, H, 3),
                                     [0.0, 1.0, 2.0, 3.0], 6.0)
    return str(directory)


@pytest.mark.parametrize("scale", [1.0, 0.75])
@pytest.mark.parametrize("window_orders", [viewer.WINDOW_ORDERS, {}], ids=["straight", "through the canvas"])
def test_the_window_never_shows_masked_pixels_and_shows_them_again_after(sparse, scale, window_orders,
                                                                         monkeypatch):
    from fbrec.masks import boxes, parse
    monkeypatch.setattr(viewer, "WINDOW_ORDERS", window_orders)
    found = [parse("21,13,50,30"), parse("100,60,40,30@1.5-2.5")]
    clock = FakeClock()
    shown = viewer.Viewer(pygame, viewer.RecordingSource(Timeline(sparse)), scale=scale,
                          clock=clock, masks=found)
    try:
        # At 1.6 and 2.7 only the timed mask's coming and going changes the window. The replay
        # the window is compared with moves the module: it is read once the viewer is done.
        seen = []
        for step in (0.0, 1.6, 0.5, 0.6, 0.6):
            clock.now += step
            assert shown.step()
            seen.append((shown.source.seconds, on_screen(shown).copy()))
        for seconds, screen in seen:
            want = replayed(sparse, seconds, scale=scale).copy()
            for x, y, w, h in boxes([m for m in found if m.holds(seconds)], scale,
                                    size=shown.size):
                want[y:y + h, x:x + w] = 0
            assert np.array_equal(screen, want), seconds
    finally:
        pygame.display.quit()
