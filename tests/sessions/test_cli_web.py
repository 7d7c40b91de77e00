"""fbrec web in Debian's headless Chromium: the canvas read back against fbrec snapshot and the
full replay, playing, seeking and speed, a live source watched by three browsers over one
connection, and the rules every request passes (ROOT only, the token, the limits)."""

import asyncio
import base64
import concurrent.futures
import hashlib
import http.client
import json
import os
import subprocess
import sys
import time
import urllib.error
import urllib.request

import pytest

aiohttp = pytest.importorskip("aiohttp", reason='the web player needs pip install ".[web]"')
pytest.importorskip("selenium", reason="the browser tests drive Chromium through Selenium")

from PIL import Image  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

from browser import canvas_rgba, open_browser, wait_for, wait_state  # noqa: E402
from fbrec import layout  # noqa: E402
from fbrec.cli.cmd_web import token_for  # noqa: E402
from fbrec.errors import UsageError  # noqa: E402
from fbrec.recording import Reader, Writer, fresh_decoder, frame_rgba  # noqa: E402
from frames import FakeClock  # noqa: E402
from fbrec.stream import Encoder  # noqa: E402
from fbrec.timeline import Timeline  # noqa: E402
from sessionkit import synthetic_session, text_frames, write_recording  # noqa: E402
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
    rgba, size = timeline.player.rgba()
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


def test_skip_idle_jumps_the_waits_between_changes(web, root, driver):
    """13 updates 5 s apart: at 1x the page would take a minute; skipping idle it shows each
    change in turn and ends at once."""
    _open_paused(driver, web + "play/sub/idle?t=0")
    driver.find_element(By.ID, "skip-idle").click()
    started = time.time()
    driver.find_element(By.ID, "play").click()
    wait_state(driver, "ended", timeout=30)
    assert time.time() - started < 20
    _assert_exact(driver, str(root / "sub" / "idle"))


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


def _get(url, headers=None):
    """(status, headers, body) of a GET."""
    request = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=20) as response:
            return response.status, response.headers, response.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def _upgrade(url, path, headers=None):
    """The status of a WebSocket handshake for path, and its open connection."""
    host_port = url.split("/")[2]
    connection = http.client.HTTPConnection(host_port, timeout=10)
    key = base64.b64encode(hashlib.sha1(path.encode()).digest()[:16]).decode()
    connection.request("GET", path, headers=dict({
        "Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Key": key,
        "Sec-WebSocket-Version": "13"}, **(headers or {})))
    return connection.getresponse().status, connection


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
        assert status == 101 and b"too many watchers" in connection.sock.recv(200)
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
    rgba, size = frame_rgba(width, height)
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
