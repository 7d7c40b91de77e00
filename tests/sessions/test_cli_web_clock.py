"""The web player's wall clock in Debian's headless Chromium: the UTC time beside the session
clock, and ?at= in every spelling the time options take, UTC among them, opening the page there
(the picture read back against fbrec snapshot); times outside the recording refused."""

import datetime
import urllib.error
import urllib.request

import pytest

pytest.importorskip("aiohttp", reason='the web player needs pip install ".[web]"')
pytest.importorskip("selenium", reason="the browser tests drive Chromium through Selenium")

from PIL import Image  # noqa: E402

from browser import canvas_rgba, wait_for, wait_state  # noqa: E402
from fbrec.recording import Reader  # noqa: E402
from sessionkit import text_frames, write_timed_recording  # noqa: E402
from test_cli_web import _start_web, _stop, driver  # noqa: E402,F401 (a fixture)
from tool import fbrec  # noqa: E402

W, H = 160, 96
TIMES, END = [0.0, 1.0, 2.0, 3.0], 4.0
START_US = 1798982657200000  # 2027-01-03T13:24:17.200Z: on a tenth, as the clocks show it
START = START_US / 1e6


def _utc(seconds, offset_hours=0):
    zone = datetime.timezone(datetime.timedelta(hours=offset_hours))
    moment = datetime.datetime.fromtimestamp(seconds, zone)
    text = moment.isoformat(timespec="milliseconds")
    return text.replace("+00:00", "Z")


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    root = tmp_path_factory.mktemp("clock")
    write_timed_recording(str(root / "rec"), W, H, text_frames(W, H, 3), TIMES, END,
                          start_us=START_US)
    assert Reader(str(root / "rec")).start_utc == START
    process, url = _start_web(root)
    yield root / "rec", url, START
    _stop(process)


def _shown_rgb(driver):
    size, rgba = canvas_rgba(driver)
    return Image.frombytes("RGBA", size, rgba).convert("RGB")


@pytest.mark.parametrize("spelt", [
    lambda start: _utc(start + 2.5),            # UTC, Z
    lambda start: _utc(start + 2.5, 1),         # UTC, an offset
    lambda start: "0:02.5",                     # mm:ss.fff
    lambda start: "2.5s"])
def test_at_opens_the_page_there_with_both_clocks(served, driver, tmp_path, spelt):
    rec, url, start = served
    driver.get(url + "play/rec?at=" + urllib.request.quote(spelt(start)))
    wait_state(driver, "paused")
    assert driver.execute_script("return location.search") == "?t=2.500000"
    assert driver.execute_script("return document.getElementById('clock').textContent") == \
        "2.5 / 4.0 s"
    wall = driver.execute_script("return document.getElementById('wallclock').textContent")
    assert wall == _utc(start + 2.5).replace("T", " ")[:21] + " UTC"
    fbrec("snapshot", rec, tmp_path / "want.png", "--at", 2.5, check=0)
    assert _shown_rgb(driver).tobytes() == Image.open(tmp_path / "want.png").convert("RGB").tobytes()


def test_the_wall_clock_follows_the_player_to_the_end(served, driver):
    rec, url, start = served
    driver.get(url + "play/rec?t=0")
    wait_state(driver, "paused")
    driver.find_element("id", "play").click()
    wait_state(driver, "ended", timeout=30)
    wall = wait_for(driver, "return document.getElementById('wallclock').textContent")
    assert wall == _utc(start + END).replace("T", " ")[:21] + " UTC"


@pytest.mark.parametrize("spelt, said", [
    (lambda start: _utc(start - 60), "before the recording"),
    (lambda start: _utc(start + END + 60), "past the end of the recording"),
    (lambda start: "9:00", "past the end"),
    (lambda start: "yesterday", "")])
def test_at_outside_the_recording_or_no_time_is_refused(served, spelt, said):
    rec, url, start = served
    with pytest.raises(urllib.error.HTTPError) as raised:
        urllib.request.urlopen(url + "play/rec?at=" + urllib.request.quote(spelt(start)),
                               timeout=10)
    assert raised.value.code == 400
    assert said in raised.value.read().decode()
