"""fbrec web in Debian's headless Chromium: the canvas read back against fbrec snapshot and the
full replay, playing, seeking and speed, a live source watched by three browsers over one
connection, and the rules every request passes (ROOT only, the token, the limits); a copied
recording with idle stretches told as `fbrec info` tells it: start, length, the activity bar,
its clicks and position marker on one scale, thumbnails, steps and addresses."""

import asyncio
import base64
import concurrent.futures
import hashlib
import http.client
import io
import json
import os
import subprocess
import sys
import time
import urllib.error
import urllib.request

import numpy as np
import pytest

aiohttp = pytest.importorskip("aiohttp", reason='the web player needs pip install ".[web]"')
pytest.importorskip("selenium", reason="the browser tests drive Chromium through Selenium")

from PIL import Image, ImageSequence  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

from browser import canvas_rgba, open_browser, wait_for, wait_state  # noqa: E402
from fbrec import layout  # noqa: E402
from fbrec.account import Account  # noqa: E402
from fbrec.cli.viewer import SPEEDS  # noqa: E402
from fbrec.cli.cmd_web import token_for  # noqa: E402
from fbrec.errors import UsageError  # noqa: E402
from fbrec.recording import Reader, Writer, fresh_decoder, frame_rgba  # noqa: E402
from frames import FakeClock  # noqa: E402
from fbrec.stream import Encoder  # noqa: E402
from fbrec.timeline import Timeline  # noqa: E402
from sessionkit import synthetic_session, text_frames, write_recording, write_timed_recording  # noqa: E402
from tool import environment, fbrec, start_server  # noqa: E402

TOKEN = "s3cret-token-for-tests"


def _start_web(*args):
    """fbrec web ARGS as a process of the test module (the autouse fixture ends only a test's
    own): (process, url)."""
    process = subprocess.Popen([sys.executable, "-m", "fbrec", "web"] + [str(a) for a in args],
                               env=environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    line = process.stdout.readline()
    if not line.startswith("serving http://127.0.0.1:"):
        process.kill()
        raise AssertionError((line, process.communicate(timeout=10)))
    return process, line.split()[1]


def _stop(process):
    process.kill()
    _, errors = process.communicate(timeout=10)
    assert "Traceback" not in errors, errors


def _tree(root):
    """Every path under root with its size and mtime, links not followed."""
    out = {}
    for folder, dirs, names in os.walk(root):
        for name in dirs + names:
            st = os.lstat(os.path.join(folder, name))
            out[os.path.join(folder, name)] = (st.st_size, st.st_mtime_ns)
    return out


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    """ROOT: a 640x480 session cut into 4 KiB chunks, a 200x120 one (tiles cut at the frame's
    edges) in a subfolder; beside ROOT, a recording reached only through links."""
    base = tmp_path_factory.mktemp("web")
    root = base / "root"
    width, height, frames = synthetic_session(16)
    write_recording(str(root / "session"), width, height, frames, chunk_bytes=4096)
    write_recording(str(root / "sub" / "text"), 200, 120, text_frames(200, 120, 30))
    # One update every 5 s: idle in between.
    clock, encoder = FakeClock(), Encoder(96, 64)
    with Writer(str(root / "sub" / "idle"), 96, 64, clock=clock) as writer:
        for frame in text_frames(96, 64, 12, seed=3):
            writer.append(encoder.update(frame))
            clock.now += 5.0
    outside = base / "outside"
    write_recording(str(outside), 200, 120, text_frames(200, 120, 4, seed=9))
    os.symlink(str(outside), str(root / "linked"))
    # A recording of its own whose one data file is a link out of ROOT.
    write_recording(str(root / "leaky"), 200, 120, text_frames(200, 120, 2))
    os.remove(layout.data_path(str(root / "leaky"), 0))
    os.symlink(layout.data_path(str(outside), 0), layout.data_path(str(root / "leaky"), 0))
    # One whose stored keyframe index is a link out of ROOT.
    write_recording(str(root / "sub" / "indexed"), 200, 120, text_frames(200, 120, 2))
    fbrec("index", outside, check=0)
    os.symlink(str(outside / ".keyframes"), str(root / "sub" / "indexed" / ".keyframes"))
    return root


@pytest.fixture(scope="module")
def web(root):
    tree = _tree(str(root))
    process, url = _start_web(root)
    yield url
    _stop(process)
    assert _tree(str(root)) == tree, "the web player wrote under ROOT"


# A desktop recorded in one process (one update a file): bursts of typing between idle
# stretches, a lone change at 16 s (a span of one instant), then nothing until the end at 24 s.
DESK_TIMES = [0.0, 0.2, 0.4, 0.6, 0.8, 1.0, 6.0, 6.3, 6.6, 6.9, 7.2, 11.0, 11.25, 11.5, 16.0]
DESK_END = 24.0
# Put on it with fbrec mark, one in an idle gap, one in the idle tail.
DESK_MARKS = [(3.0, "login screen"), (20.0, "left for coffee")]


@pytest.fixture(scope="module")
def copied(tmp_path_factory):
    """ROOT of recordings copied with cp -r (every file gets the copy's mtime): the desktop,
    and a watcher's recording (the stream in 512-byte chunks as they came, updates running
    across files) that ends 9 s after its last file."""
    base = tmp_path_factory.mktemp("copied")
    made = base / "made"
    write_timed_recording(str(made / "desk"), 200, 120,
                          text_frames(200, 120, len(DESK_TIMES) - 1, seed=11), DESK_TIMES, DESK_END)
    for at, text in DESK_MARKS:
        fbrec("mark", made / "desk", text, "--at", at, check=0)
    write_recording(str(made / "watched"), 96, 64, text_frames(96, 64, 10, seed=4), idle_tail=9.0)
    subprocess.run(["cp", "-r", str(made), str(base / "root")], check=True)
    return base / "root"


@pytest.fixture(scope="module")
def copied_web(copied):
    process, url = _start_web(copied)
    yield url
    _stop(process)


@pytest.fixture(scope="module")
def driver():
    driver = open_browser()
    yield driver
    driver.quit()


def _rgb(rgba, size, box_size=None):
    """RGB bytes of RGBA rows, cut to box_size."""
    image = Image.frombytes("RGBA", size, rgba).convert("RGB")
    if box_size is not None and box_size != size:
        image = image.crop((0, 0) + tuple(box_size))
    return image.tobytes()


def _shown(driver):
    size, rgba = canvas_rgba(driver)
    return list(size), _rgb(rgba, size)


def _number(driver):
    return int(driver.find_element(By.ID, "picture").get_attribute("data-number"))


def _seconds(driver, what):
    """The page's data-at (the time it asked for) or data-time (of the update it shows)."""
    return float(driver.find_element(By.ID, "picture").get_attribute("data-" + what))


def _open_paused(driver, url):
    driver.get(url)
    wait_state(driver, "paused")


def _expected(directory, seconds):
    """(size, RGB) of the frame at `seconds` as snapshot reads it: a timeline of its own,
    replayed from the first file, its whole frame read at once."""
    timeline = Timeline(directory, use_index=False)
    timeline.seek(*timeline.point_at(seconds))
    rgba, size = timeline.player.rgba(full_range=True)
    return list(size), _rgb(rgba, size)


def _point(directory, seconds):
    return Timeline(directory, use_index=False).point_at(seconds)


def _assert_exact(driver, directory):
    """The canvas is the frame at the time the page asked for."""
    at = _seconds(driver, "at")
    assert _shown(driver) == _expected(directory, at), "canvas differs at %r s" % at


@pytest.mark.parametrize("name, seconds", [
    ("session", 0.0),     # before the first whole update
    ("session", 0.15),    # the first whole update
    ("sub/text", 3.05),   # 200x120: tiles cut at the right and bottom edges
    ("session", 5.0),     # near ahead of where its timeline stood, but the module moved since
    ("sub/text", 21.7),
    ("session", 12.5),
    ("session", 22.9),    # the end
])
def test_page_at_t_shows_what_snapshot_gives(web, root, driver, tmp_path, name, seconds):
    _open_paused(driver, "%splay/%s?t=%s" % (web, name, seconds))
    directory = str(root / name)
    point = _point(directory, seconds)
    out = tmp_path / "snapshot.png"
    # --no-index: the index would be written under ROOT, which must stay as it was.
    if point is None:  # before the first whole update: black, in the page and the snapshot
        assert driver.find_element(By.ID, "picture").get_attribute("data-number") == "null"
        size, rgb = _shown(driver)
        assert size == [640, 480] and rgb == bytes(len(rgb))
    else:
        assert _number(driver) == point[0]
    fbrec("snapshot", directory, out, "--at", seconds, "--no-index", check=0)
    expected = Image.open(out)
    assert _shown(driver) == (list(expected.size), expected.convert("RGB").tobytes())


def test_the_snapshot_button_downloads_the_picture(web, root, driver, tmp_path):
    _open_paused(driver, web + "play/sub/text?t=7.5")
    driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                           {"behavior": "allow", "downloadPath": str(tmp_path)})
    driver.find_element(By.ID, "snapshot").click()
    deadline = time.time() + 10
    while not list(tmp_path.glob("*.png")) and time.time() < deadline:
        time.sleep(0.05)
    (saved,) = tmp_path.glob("*.png")
    assert saved.name == "text-7.5s.png"
    image = Image.open(saved)
    assert [list(image.size), image.convert("RGB").tobytes()] == list(_expected(str(root / "sub" / "text"), 7.5))


def test_seeking_and_stepping_bring_the_exact_picture(web, root, driver):
    """Clicks on the seek bar backwards and forwards, and steps, on one page: each picture is
    sent as patches over the one before, and must still be the replay's frame."""
    directory = str(root / "session")
    _open_paused(driver, web + "play/session?t=20")
    bar = driver.find_element(By.ID, "activity")
    width = bar.size["width"]
    duration = Timeline(directory, use_index=False).duration
    for share in (0.3, 0.32, 0.9, 0.05, 0.6):
        _click_and_wait(driver, lambda: ActionChains(driver).move_to_element_with_offset(
            bar, int((share - 0.5) * width), 0).click().perform(), "at")
        assert abs(_seconds(driver, "at") - share * duration) <= 0.02 * duration
        _assert_exact(driver, directory)
    for button, later in (("next", True), ("next", True), ("previous", False)):
        before = _seconds(driver, "time")
        _click_and_wait(driver, driver.find_element(By.ID, button).click, "time")
        assert (_seconds(driver, "time") > before) == later
        _assert_exact(driver, directory)


def _click_and_wait(driver, click, what):
    """Clicks, then waits for the page to stand paused on a picture with another data-what."""
    before = driver.find_element(By.ID, "picture").get_attribute("data-" + what)
    click()
    wait_for(driver, "return document.body.dataset.state === 'paused' && "
                     "document.getElementById('picture').dataset.%s !== %r" % (what, before))


def test_a_page_stays_exact_while_another_moves_the_same_recording(web, root, driver):
    """Both watch one timeline: what the other was sent in between must reach this page too."""
    directory = str(root / "session")
    _open_paused(driver, web + "play/session?t=5")

    async def elsewhere():
        async with aiohttp.ClientSession() as session:
            async with session.ws_connect(web + "ws?r=session") as ws:
                await ws.receive_json()
                for wish in ({"at": 5.3}, {"step": 1}, {"at": 15}, {"at": 5.2}):
                    await ws.send_json(wish)
                    await ws.receive_bytes()
    for _ in range(2):
        asyncio.run(elsewhere())
        _click_and_wait(driver, driver.find_element(By.ID, "next").click, "time")
        _assert_exact(driver, directory)


def test_playing_at_speed_reaches_the_end_and_shows_the_last_picture(web, root, driver):
    directory = str(root / "sub" / "text")
    reader = Reader(directory)
    duration = Timeline(directory, use_index=False).duration
    _open_paused(driver, web + "play/sub/text?t=0")
    Select(driver.find_element(By.ID, "speed")).select_by_value("16")
    started = time.time()
    driver.find_element(By.ID, "play").click()
    seen = set()
    while driver.execute_script("return document.body.dataset.state") != "ended":
        seen.add(driver.find_element(By.ID, "picture").get_attribute("data-number"))
        assert time.time() - started < duration / 2, "16x did not reach the end in half the time"
        time.sleep(0.05)
    assert _number(driver) == reader.first + reader.count - 1
    assert len(seen) > 5, "playing showed too few pictures on the way"
    _assert_exact(driver, directory)
    assert _seconds(driver, "at") == duration
    assert driver.execute_script("return location.search") == "?t=%r" % duration


@pytest.mark.parametrize("where, name, t, within", [
    ("web", "sub/idle", 0, 20),        # 13 updates 5 s apart: a minute at 1x
    ("copied_web", "desk", 16.5, 3),   # the final idle stretch: 7.5 s at 1x
])
def test_skip_idle_jumps_the_idle_gaps(request, driver, where, name, t, within):
    """Skipping idle, the page jumps every idle gap of the bar, the one after the last change
    included: it shows each change in turn and ends at once, on the last picture."""
    url = request.getfixturevalue(where)
    directory = str(request.getfixturevalue("root" if where == "web" else "copied") / name)
    _open_paused(driver, "%splay/%s?t=%s" % (url, name, t))
    driver.find_element(By.ID, "skip-idle").click()
    started = time.time()
    driver.find_element(By.ID, "play").click()
    wait_state(driver, "ended", timeout=30)
    assert time.time() - started < within
    assert _seconds(driver, "at") == Timeline(directory, use_index=False).duration
    _assert_exact(driver, directory)


def test_the_list_shows_every_recording_under_root_and_no_link_out(web, driver):
    driver.get(web)
    wait_state(driver, "listed")
    rows = driver.find_elements(By.CSS_SELECTOR, "#recordings tbody tr")
    texts = [row.text for row in rows]
    assert [t.split("\n")[0].split(" ")[0] for t in texts] == [
        "leaky", "session", "sub/idle", "sub/indexed", "sub/text"]
    assert "0.out: a symbolic link, not a regular file" in texts[0]
    assert ".keyframes: a symbolic link, not a folder" in texts[3]
    assert "640\u00d7480" in texts[1] and "0:23" in texts[1]
    assert wait_for(driver, "return [...document.images].every(i => i.complete && i.naturalWidth > 0)"
                            " && document.images.length") == 3


def _info(directory, *options):
    return json.loads(fbrec("info", directory, "--json", *options, check=0).stdout)


# The activity bar's middle row, each column told by its colour: a span with changes, an idle
# gap, the position marker, a marker.
READ_BAR = """
const bar = document.getElementById("activity");
const row = bar.getContext("2d").getImageData(0, bar.height >> 1, bar.width, 1).data;
const kinds = [];
for (let x = 0; x < bar.width; x++) {
  const [r, g, b] = row.slice(4 * x, 4 * x + 3);
  kinds.push(b > 200 && r < 150 ? "span" : r > 200 && g < 150 ? "position"
             : r > 200 && g > 150 && b < 150 ? "marker"
             : r === 0x3b && g === 0x3f && b === 0x49 ? "idle" : "");
}
return [bar.getBoundingClientRect().width, kinds];
"""
# Drawn over the activity: a span or gap goes on beneath them.
_OVER = ("position", "marker")


def _bar(driver):
    """(width, {kind: [(left, right), ...]}) of the activity bar as drawn: runs of columns."""
    width, kinds = driver.execute_script(READ_BAR)
    assert width == len(kinds), "the bar's canvas is not one pixel a column"
    runs = {"span": [], "idle": [], "position": [], "marker": []}
    below = None  # the kind of activity last seen, through what is drawn over it
    for x, kind in enumerate(kinds):
        if kind and x and kinds[x - 1] == kind:
            runs[kind][-1][1] = x + 1
        elif kind:
            if kind == below and kind not in _OVER:
                runs[kind][-1][1] = x + 1
            else:
                runs[kind].append([x, x + 1])
        if kind not in _OVER:
            below = kind
    return width, runs


def _click_bar(driver, x):
    """A click on column x of the activity bar; waits for the picture it brings."""
    bar = driver.find_element(By.ID, "activity")
    offset = int(round(x + 0.5 - bar.size["width"] / 2.0))
    _click_and_wait(driver, lambda: ActionChains(driver).move_to_element_with_offset(
        bar, offset, 0).click().perform(), "at")


def _position_column(driver):
    (left, right), = _bar(driver)[1]["position"]
    return (left + right) / 2.0


@pytest.mark.parametrize("idle", [None, "0.5", "6"])
def test_the_list_and_the_bar_tell_what_info_tells(copied, driver, idle):
    """Start and length in the list, the activity and markers it is sent and the runs the
    player's bar draws are those of `fbrec info` on the same --idle threshold, whatever the
    copy did to the files' mtimes; the speeds offered are the viewer's."""
    options = [] if idle is None else ["--idle", idle]
    process, url = _start_web(copied, *options)
    try:
        listed = {r["name"]: r for r in json.loads(_get(url + "api/recordings")[2])["recordings"]}
        driver.get(url)
        wait_state(driver, "listed")
        for name in ("desk", "watched"):
            told = _info(copied / name, *options)
            row = driver.find_element(By.CSS_SELECTOR, 'tr[data-name="%s"]' % name)
            start = row.find_element(By.TAG_NAME, "time")
            assert start.get_attribute("datetime") == told["start_utc"]
            assert start.text == told["start_utc"][:19].replace("T", " ")
            length = row.find_element(By.CSS_SELECTOR, "td.duration")
            assert float(length.get_attribute("data-seconds")) == told["duration"]
            assert length.text == "%d:%02d" % divmod(int(round(told["duration"])), 60)
            # stream_bytes: the stream recorded, however the data files store it.
            for key in ("start_utc", "duration", "activity", "markers", "idle_threshold",
                        "stream_bytes"):
                assert listed[name][key] == told[key], (name, key)
        told = _info(copied / "desk", *options)
        _open_paused(driver, url + "play/desk?t=0")
        runs = _bar(driver)[1]
        # Idle gaps side by side are drawn apart by the lone change's span between them.
        assert (len(runs["span"]), len(runs["idle"])) == (
            len(told["activity"]["spans"]), len(told["activity"]["idle"]))
        speeds = [o.get_attribute("value") for o in Select(driver.find_element(By.ID, "speed")).options]
        assert [float(s) for s in speeds] == list(SPEEDS)
    finally:
        _stop(process)


def test_a_click_on_drawn_activity_lands_in_its_span_and_the_marker_follows(copied_web, copied, driver):
    """Bar, clicks and the position marker on one scale, [0, the end]: on a recording that ends
    idle, a click in the middle of each span as drawn (one of an instant among them) lands
    inside it, one in the middle of an idle gap lands at its middle, and the marker stands
    where the picture does."""
    activity = _info(copied / "desk")["activity"]
    _open_paused(driver, copied_web + "play/desk?t=0")
    width, runs = _bar(driver)
    assert len(runs["span"]) == len(activity["spans"]) == 4
    for (left, right), span in zip(runs["span"], activity["spans"]):
        _click_bar(driver, (left + right - 1) // 2)
        at = _seconds(driver, "at")
        assert span["from"] <= at <= span["to"], (left, right, span, at)
        assert left - 1 <= _position_column(driver) <= right
    for gap in activity["idle"]:
        middle = (gap["from"] + gap["to"]) / 2
        _click_bar(driver, middle / DESK_END * width)
        assert abs(_seconds(driver, "at") - middle) <= 1.5 * DESK_END / width
        assert abs(_position_column(driver) - middle / DESK_END * width) <= 1.5


def test_markers_stand_on_the_bar_with_their_text(copied_web, copied, driver):
    """Each marker is drawn on the bar at its time, tells its time and text as a tooltip (in
    the list as on the page) and seeks there when clicked."""
    markers = _info(copied / "desk")["markers"]
    assert [(m["at"], m["text"]) for m in markers] == DESK_MARKS
    titles = ["%.1f s: %s" % (at, text) for at, text in DESK_MARKS]
    driver.get(copied_web)
    wait_state(driver, "listed")
    spark = driver.find_element(By.CSS_SELECTOR, 'tr[data-name="desk"] canvas.spark')
    assert spark.get_attribute("title") == "\n".join(titles)
    _open_paused(driver, copied_web + "play/desk?t=10")
    width, runs = _bar(driver)
    assert [(left + right) / 2.0 for left, right in runs["marker"]] == pytest.approx(
        [at / DESK_END * width for at, _ in DESK_MARKS], abs=1.5)
    bar_left = driver.find_element(By.ID, "activity").location["x"]
    elements = driver.find_elements(By.CSS_SELECTOR, "#markers .marker")
    assert [e.get_attribute("title") for e in elements] == titles
    for element, (at, _) in zip(elements, DESK_MARKS):
        centre = element.location["x"] + element.size["width"] / 2.0 - bar_left
        assert abs(centre - at / DESK_END * width) <= 1.5
        _click_and_wait(driver, element.click, "at")
        assert _seconds(driver, "at") == at


def _read_images(driver):
    """{recording name: (stated time, stated scale, (size, RGB))} of the list's thumbnails, as
    the page decoded them."""
    wait_for(driver, "return [...document.images].every(i => i.complete && i.naturalWidth > 0)")
    found = driver.execute_script("""
        return [...document.images].map((image) => {
          const canvas = document.createElement("canvas");
          [canvas.width, canvas.height] = [image.naturalWidth, image.naturalHeight];
          const g = canvas.getContext("2d");
          g.drawImage(image, 0, 0);
          const data = g.getImageData(0, 0, canvas.width, canvas.height).data;
          let text = "";
          for (let i = 0; i < data.length; i += 32768) {
            text += String.fromCharCode.apply(null, data.subarray(i, i + 32768));
          }
          return [image.closest("tr").dataset.name, image.dataset.at, image.dataset.scale,
                  canvas.width, canvas.height, btoa(text)];
        });""")
    return {name: (float(at), float(scale), ((w, h), _rgb(base64.b64decode(data), (w, h))))
            for name, at, scale, w, h, data in found}


@pytest.mark.parametrize("where, names", [
    ("web", ["session", "sub/idle", "sub/text"]),  # tiles of 4, 16 and 12 pixels
    ("copied_web", ["desk", "watched"]),
])
def test_every_thumbnail_is_the_snapshot_of_its_stated_time(request, driver, tmp_path, where, names):
    """Each thumbnail is the whole picture of the last update by the time the list states,
    at its scale: `fbrec snapshot --at T --scale S` of it, pixel for pixel; the time is the
    account's poster time, and the response states it too."""
    url = request.getfixturevalue(where)
    root = request.getfixturevalue("root" if where == "web" else "copied")
    driver.get(url)
    wait_state(driver, "listed")
    images = _read_images(driver)
    assert sorted(images) == names
    for name, (at, scale, shown) in images.items():
        directory = str(root / name)
        assert at == Account.of(directory).poster_time()
        _, headers, _ = _get(url + "thumb/" + name)
        assert (float(headers["X-Fbrec-At"]), float(headers["X-Fbrec-Scale"])) == (at, scale)
        out = tmp_path / (name.replace("/", "_") + ".png")
        fbrec("snapshot", directory, out, "--at", repr(at), "--scale", repr(scale), "--no-index", check=0)
        expected = Image.open(out)
        assert shown == (expected.size, expected.convert("RGB").tobytes()), name


PRESS = """
for (const press of arguments[0]) {
  if (arguments[1] === "keys") document.dispatchEvent(new KeyboardEvent("keydown", {key: press}));
  else document.getElementById(press === "." ? "next" : "previous").click();
}
"""


@pytest.mark.parametrize("presses", ["..,", ",,.", ".,.,.", "...,,,,", ",..", ".,"])
@pytest.mark.parametrize("how", ["keys", "buttons"])
def test_steps_count_every_press_whichever_way_the_one_before_went(copied_web, copied, driver,
                                                                   presses, how):
    """Presses that come while a picture is on its way each count: the page lands as many
    changes on from where it stood as were pressed, at that change's time."""
    directory = str(copied / "desk")
    changes = sorted(set(t for t, _ in Timeline(directory, use_index=False).updates.events()))
    _open_paused(driver, copied_web + "play/desk?t=6.45")
    at = max(i for i, t in enumerate(changes) if t <= 6.45)
    # In one task: every press is made before the first picture can arrive.
    driver.execute_script(PRESS, presses, how)
    for press in presses:
        at = min(max(at + (1 if press == "." else -1), 0), len(changes) - 1)
    wait_state(driver, "paused")
    assert _seconds(driver, "at") == changes[at]
    _assert_exact(driver, directory)


@pytest.mark.parametrize("t", ["20.0", "17.4", "24", "3.5", "0"])
def test_an_address_opens_exactly_where_it_says_and_is_kept(copied_web, copied, driver, t):
    """?t= anywhere up to the end, a final idle stretch included, opens paused at that time,
    with the picture snapshot gives there and the marker at its place, and the address stays
    as it was given."""
    _open_paused(driver, copied_web + "play/desk?t=" + t)
    assert _seconds(driver, "at") == float(t)
    assert driver.execute_script("return location.search") == "?t=" + t
    assert driver.find_element(By.ID, "clock").text == "%.1f / %.1f s" % (float(t), DESK_END)
    _assert_exact(driver, str(copied / "desk"))
    width = _bar(driver)[0]
    assert abs(_position_column(driver) - float(t) / DESK_END * width) <= 1.5


def _get(url, headers=None):
    """(status, headers, body) of a GET."""
    request = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=20) as response:
            return response.status, response.headers, response.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def _upgrade(url, path, headers=None):
    """The status of a WebSocket handshake for path, and its open connection, whose `first`
    reads the first bytes the server sent after the handshake."""
    host_port = url.split("/")[2]
    connection = http.client.HTTPConnection(host_port, timeout=10)
    key = base64.b64encode(hashlib.sha1(path.encode()).digest()[:16]).decode()
    connection.request("GET", path, headers=dict({
        "Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Key": key,
        "Sec-WebSocket-Version": "13"}, **(headers or {})))
    response = connection.getresponse()
    # The response's reader may already hold bytes sent after the headers: read there first.
    connection.first = response.fp.read1
    return response.status, connection


@pytest.mark.parametrize("path, status", [
    ("play/linked", 404),                   # a link to a recording outside ROOT
    ("play/..%2Foutside", 404),
    ("play/%2E%2E/outside", 404),
    ("thumb/linked", 404),
    ("thumb/leaky", 404),                   # its data file is a link out
    ("thumb/sub/indexed", 404),             # its keyframe index is a link out
    ("export/linked?format=.gif", 404),
    ("static/..%2Fserver.py", 404),
    ("static/%2E%2E%2Fcatalogue.py", 404),
    ("play/session", 200),
])
def test_only_recordings_under_root_are_reachable(web, path, status):
    assert _get(web + path)[0] == status


@pytest.mark.parametrize("query, status", [
    ("r=linked", 404), ("r=..%2Foutside", 404), ("r=%2Ftmp", 404), ("r=leaky", 409),
    ("r=sub%2Findexed", 409),
    ("r=session", 101),
])
def test_websocket_reaches_only_recordings_under_root(web, query, status):
    got, connection = _upgrade(web, "/ws?" + query)
    connection.close()
    assert got == status


def test_a_page_that_asks_wrongly_is_told_so_and_one_that_talks_nonsense_is_cut_off(web, root):
    async def closed(ws):
        message = await ws.receive()
        return message.type in (aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.CLOSED)

    async def talk():
        async with aiohttp.ClientSession() as session:
            async with session.ws_connect(web + "ws?r=sub/text") as ws:
                hello = await ws.receive_json()
                assert hello["mode"] == "recording" and hello["size"] == [200, 120]
                for wish in ('{"at": -1}', '{"at": "3"}', '{"at": NaN}', '{"at": 1e999}',
                             '{"step": 5}', '{"at": true}', '{}'):
                    await ws.send_str(wish)
                    assert "error" in await ws.receive_json(), wish
                await ws.send_str('{"at": 2}')
                message = await ws.receive_bytes()
                length = int.from_bytes(message[:4], "little")
                head = json.loads(message[4:4 + length])
                assert head["number"] == _point(str(root / "sub" / "text"), 2)[0]
                # Patches that cover the 200x120 frame once, cut to it.
                assert sum(w * h for x, y, w, h, _ in head["patches"]) == 200 * 120
                assert len(message) == 4 + length + sum(p[4] for p in head["patches"])
                await ws.send_str("[1]")
                assert await closed(ws)
            for nonsense in ("x" * 5000, b"\x00" * 8):  # beyond what a page ever says; binary
                async with session.ws_connect(web + "ws?r=sub/text") as ws:
                    await ws.receive_json()
                    await (ws.send_str if isinstance(nonsense, str) else ws.send_bytes)(nonsense)
                    assert await closed(ws)
    asyncio.run(talk())


def test_requests_from_elsewhere_are_refused(web):
    assert _get(web, {"Host": "rebound.example:80"})[0] == 403
    for origin in ("http://rebound.example", "null"):
        assert _upgrade(web, "/ws?r=session", {"Origin": origin})[0] == 403


def test_an_export_is_a_download(web, root):
    status, headers, body = _get(web + "export/sub/text?format=.gif&from=1&to=3")
    assert status == 200 and body[:6] == b"GIF89a"
    assert headers["Content-Disposition"] == 'attachment; filename="text.gif"'
    assert _get(web + "export/sub/text?format=.exe")[0] == 400
    assert _get(web + "export/sub/text?from=-1")[0] == 400
    status, _, said = _get(web + "export/sub/text?format=.gif&from=3&to=1")
    assert status == 400 and str(root) not in said.decode(), said


def test_with_a_token_every_request_carries_it(root, driver):
    process, url = _start_web(root / "sub" / "text", "--token", TOKEN, "--max-watchers", "1")
    try:
        for path, headers in (("", None), ("?token=wrong", None), ("static/player.js", None),
                              ("api/recordings", {"Authorization": "Bearer wrong"})):
            assert _get(url + path, headers)[0] == 401, path
        assert _upgrade(url, "/ws")[0] == 401
        status, headers, _ = _get(url + "?token=" + TOKEN)
        assert status == 200 and "fbrec-token-" in headers["Set-Cookie"]
        assert "HttpOnly" in headers["Set-Cookie"] and "SameSite=Strict" in headers["Set-Cookie"]
        assert _get(url + "api/recordings", {"Authorization": "Bearer " + TOKEN})[0] == 200
        # The browser takes the token once from the address, then carries the cookie.
        driver.get(url + "?token=" + TOKEN + "&t=2")
        wait_state(driver, "paused")
        assert _number(driver) == _point(str(root / "sub" / "text"), 2)[0]
        # ROOT is one recording: / is its player, under the recording's own name.
        assert driver.find_element(By.ID, "title").text == "text"
        assert _get(url + "export/text?format=.gif", {"Authorization": "Bearer " + TOKEN})[0] == 200
        # --max-watchers 1: the page holds the one WebSocket; another is closed with the reason.
        status, connection = _upgrade(url, "/ws", {"Authorization": "Bearer " + TOKEN})
        assert status == 101 and b"too many watchers" in connection.first(200)
    finally:
        driver.get("about:blank")
        _stop(process)


@pytest.mark.parametrize("host, token, needed", [
    ("127.0.0.1", None, False), ("127.1.2.3", None, False), ("::1", None, False),
    ("localhost", None, False), ("0.0.0.0", None, True), ("192.0.2.7", None, True),
    ("::", None, True), ("example.org", None, True),
])
def test_a_bind_beyond_loopback_demands_a_token(host, token, needed):
    made, generated = token_for(host, token)
    assert generated == needed and (made is not None) == needed
    if needed:
        assert len(made) >= 24 and made != token_for(host, token)[0]
        assert token_for(host, TOKEN) == (TOKEN, False)
    with pytest.raises(UsageError):
        token_for(host, "short")


def _last_synthetic_frame():
    width, height, frames = synthetic_session(16)
    import fbext
    encoder = Encoder(width, height)
    fresh_decoder(width, height)
    for frame in frames:
        fbext.videoSink(encoder.update(frame))
    rgba, size = frame_rgba(width, height, full_range=True)
    return _rgb(rgba, size)


def test_a_live_source_watched_by_three_browsers_over_one_connection():
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        drivers = list(pool.map(lambda _: open_browser(900, 700), range(3)))
    # --clients 1: the source takes one watcher and exits when it has gone; it counts them.
    source, source_url = start_server("synthetic", "--fps", "6", "--clients", "1")
    process, url = _start_web(source_url)
    # A watcher that never reads nor says it has shown a picture holds up no one.
    status, stalled = _upgrade(url, "/ws")
    assert status == 101
    try:
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            list(pool.map(lambda d: d.get(url), drivers))
        for driver in drivers:
            wait_state(driver, "ended")
        assert source.wait(timeout=10) == 0
        assert "served 17 pictures to 1 watchers" in source.stderr.read()
        expected = _last_synthetic_frame()
        for driver in drivers:
            assert _shown(driver) == ([640, 480], expected)
            # It joined while the source was sending, and was sent pictures as they came.
            assert driver.execute_script("return window.fbrecStats.pictures") > 2
        # One that comes after the end is given the whole picture at once.
        drivers[0].refresh()
        wait_state(drivers[0], "ended")
        assert _shown(drivers[0]) == ([640, 480], expected)
        assert json.loads(_get(url + "api/recordings")[2])["live"] == source_url
    finally:
        stalled.close()
        for driver in drivers:
            driver.quit()
        _stop(process)


MASKS = ["21,13,50,30", "100,60,40,30@1.5-2.5"]  # the second's time holds no update


def test_masks_are_black_in_the_page_and_the_export_and_come_off_at_their_end(tmp_path, driver):
    # Updates at 0, 1, 2 and 3 s only: a seek from 2 s to 2.7 s changes no tile, only the mask.
    directory = tmp_path / "root" / "sparse"
    write_timed_recording(str(directory), 200, 120, text_frames(200, 120, 3), [0.0, 1.0, 2.0, 3.0], 6.0)
    masks = [a for m in MASKS for a in ("--mask", m)]
    process, url = _start_web(tmp_path / "root", *masks)
    try:
        _open_paused(driver, url + "play/sparse?t=2")
        bar = driver.find_element(By.ID, "activity")
        width = bar.size["width"]
        shown = []
        for share in (None, 0.45, 0.3, 0.05):  # 2.7 s, 1.8 s, 0.3 s
            if share is not None:
                _click_and_wait(driver, lambda: ActionChains(driver).move_to_element_with_offset(
                    bar, int((share - 0.5) * width), 0).click().perform(), "at")
            at = _seconds(driver, "at")
            out = tmp_path / "at.png"
            fbrec("snapshot", directory, out, "--at", at, "--no-index", "--force", *masks, check=0)
            expected = Image.open(out)
            assert _shown(driver) == (list(expected.size), expected.convert("RGB").tobytes()), at
            shown.append(at)
        assert shown[0] == 2.0 and 2.5 < shown[1] < 3 and 1.5 <= shown[2] < 2.5
        status, headers, body = _get(url + "thumb/sparse")
        assert status == 200
        fbrec("snapshot", directory, tmp_path / "thumb.png", "--at", headers["X-Fbrec-At"],
              "--scale", headers["X-Fbrec-Scale"], "--no-index", *masks, check=0)
        assert np.array_equal(np.array(Image.open(io.BytesIO(body)).convert("RGB")),
                              np.array(Image.open(tmp_path / "thumb.png")))
        status, _, body = _get(url + "export/sparse?format=.gif")
        assert status == 200
        (tmp_path / "web.gif").write_bytes(body)
        fbrec("export", directory, tmp_path / "cli.gif", "--no-index", *masks, check=0)
        frames = []
        for name in ("web.gif", "cli.gif"):
            with Image.open(tmp_path / name) as gif:
                frames.append([(f.info["duration"], f.convert("RGB").tobytes())
                               for f in ImageSequence.Iterator(gif)])
        assert frames[0] == frames[1] and len(frames[0]) == 6  # 4 updates, the mask's start and end
    finally:
        driver.get("about:blank")
        _stop(process)


def test_a_live_source_is_masked_from_the_first_picture(driver):
    source, source_url = start_server("synthetic", "--fps", "6", "--clients", "1")
    process, url = _start_web(source_url, "--mask", "21,13,50,30", "--mask", "600,400,100,100@-")
    try:
        driver.get(url)
        wait_state(driver, "ended")
        size, rgba = canvas_rgba(driver)
        shown = np.frombuffer(rgba, np.uint8).reshape(size[1], size[0], 4)[..., :3].copy()
        width, height = synthetic_session(16)[:2]
        expected = np.frombuffer(_last_synthetic_frame(), np.uint8).reshape(height, width, 3).copy()
        for x, y, w, h in ((21, 13, 50, 30), (600, 400, 40, 80)):
            assert expected[y:y + h, x:x + w].any()  # something there to hide
            expected[y:y + h, x:x + w] = 0
        assert np.array_equal(shown, expected)
    finally:
        driver.get("about:blank")
        _stop(process)
