"""fbrec web's text search in Debian's Chromium, on a real session: words typed into an xterm on
Xvfb at known times, indexed with fbrec index --text; the player marks each hit on its bar
inside the span the word was on screen, a click opens that picture paused with the word inside
the outline (read back off a screenshot), the list finds the hits of every recording; the
search route passes the server's rules and reads a hostile catalogue as hostile."""

import json
import os
import shutil
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

pytest.importorskip("aiohttp", reason='the web player needs pip install ".[web]"')
pytest.importorskip("selenium", reason="the browser tests drive Chromium through Selenium")
pytestmark = pytest.mark.skipif(shutil.which("tesseract") is None or
                                shutil.which("xdotool") is None,
                                reason="needs Debian's tesseract-ocr and xdotool")

from PIL import Image  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

from browser import open_browser, wait_for, wait_state  # noqa: E402
from fbrec.ocr import Grey, Tesseract  # noqa: E402
from fbrec.recording import Reader  # noqa: E402
from tool import environment, fbrec  # noqa: E402
from xscreen import typed_recording  # noqa: E402

# The recorder grabs 10 pictures a second: a change is on record a frame and its encoding late.
LATE = 0.5


@pytest.fixture(scope="module")
def session(tmp_path_factory):
    """ROOT with the recording "typed" and its copy "again", indexed; each word's span on the
    screen in seconds of the recording: marmalade until cleared, zeppelin to the end."""
    root = tmp_path_factory.mktemp("root")
    marmalade, cleared, zeppelin = typed_recording(root / "typed", [
        ("echo marmalade", 2.5), ("clear", 2), ("echo zeppelin", 2.5)])
    shutil.copytree(root / "typed", root / "again")
    fbrec("index", "--text", root, check=0, timeout=300)
    started = Reader(str(root / "typed")).start_utc
    spans = {"marmalade": (marmalade[0] - started, cleared[1] + LATE - started),
             "zeppelin": (zeppelin[0] - started, float("inf"))}
    return root, spans


def _start_web(root):
    process = subprocess.Popen([sys.executable, "-m", "fbrec", "web", str(root)], env=environment(),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    if not line.startswith("serving http://127.0.0.1:"):
        process.kill()
        raise AssertionError((line, process.communicate(timeout=10)))
    return process, line.split()[1]


@pytest.fixture(scope="module")
def web(session):
    root = session[0]
    before = sorted((p, os.lstat(p).st_mtime_ns) for p in map(str, root.rglob("*")))
    process, url = _start_web(root)
    yield url
    process.kill()
    _, errors = process.communicate(timeout=10)
    assert "Traceback" not in errors, errors
    assert sorted((p, os.lstat(p).st_mtime_ns) for p in map(str, root.rglob("*"))) == before


@pytest.fixture(scope="module")
def driver():
    driver = open_browser()
    yield driver
    driver.quit()


def _search(driver, query):
    box = driver.find_element(By.ID, "query")
    box.clear()
    box.send_keys(query, Keys.ENTER)
    return wait_for(driver, "return ['done', 'failed'].includes(document.body.dataset.search) && "
                            "document.body.dataset.search")


def _read(image):
    """The words tesseract reads in a PIL image, lower case."""
    grey = image.convert("L")
    grey = grey.resize((grey.width * 3, grey.height * 3))
    lines = Tesseract(page_mode=7).read(Grey(grey.width, grey.height, grey.tobytes()))
    return " ".join(line.text for line in lines).lower()


def _outlined(driver, tmp_path, name):
    """The screenshot's pixels inside each outline on the page, and the screenshot's path."""
    outlines = driver.find_elements(By.CSS_SELECTOR, "#outlines .outline")
    path = tmp_path / name
    driver.save_screenshot(str(path))
    shot = Image.open(path)
    ratio = shot.width / driver.execute_script("return window.innerWidth")
    crops = []
    for outline in outlines:
        box = driver.execute_script("const r = arguments[0].getBoundingClientRect(); "
                                    "return [r.left, r.top, r.right, r.bottom];", outline)
        left, top, right, bottom = (round(v * ratio) for v in box)
        crops.append(shot.crop((left + 2, top + 2, right - 2, bottom - 2)))  # inside the border
    return crops, path


def _at(driver):
    return float(driver.find_element(By.ID, "picture").get_attribute("data-at"))


@pytest.mark.parametrize("word", ["marmalade", "zeppelin"])
def test_the_player_marks_each_hit_and_a_click_shows_the_word_outlined(
        session, web, driver, tmp_path, word):
    _, spans = session
    first, last = spans[word]
    driver.get(web + "play/typed?t=0")
    wait_state(driver, "paused")
    assert _search(driver, word) == "done"
    marks = driver.find_elements(By.CSS_SELECTOR, "#hits .hit")
    starts = [float(m.get_attribute("data-start")) for m in marks]
    assert starts and all(first <= s <= last for s in starts), (starts, spans[word])
    marks[0].click()
    wait_state(driver, "paused")
    assert _at(driver) == starts[0]
    crops, path = _outlined(driver, tmp_path, word + ".png")
    # The command line and what it printed, one moment: the word outlined in each.
    assert len(crops) == 2 and all(_read(crop) == word for crop in crops), path
    # Away from the span, the outline goes; the marks stay.
    driver.execute_script("fbrecPlayer.open(0)")
    wait_for(driver, "return document.body.dataset.state === 'paused' && "
                     "!document.querySelector('#outlines .outline')")
    assert len(driver.find_elements(By.CSS_SELECTOR, "#hits .hit")) == len(marks)


@pytest.mark.parametrize("query, said", [
    ("gooseberry", "not found"),            # never on the screen
    ('"unclosed', "query "),                # FTS5 cannot parse it: told in the page
    ("marmalade AND zeppelin", "not found"),  # never on one line
])
def test_a_search_that_finds_nothing_says_so(web, driver, query, said):
    driver.get(web + "play/typed?t=0")
    wait_state(driver, "paused")
    _search(driver, query)
    assert driver.find_element(By.ID, "found").text.startswith(said)
    assert not driver.find_elements(By.CSS_SELECTOR, "#hits .hit")


def test_the_list_finds_every_recording_and_a_link_opens_the_moment_outlined(
        session, web, driver, tmp_path):
    _, spans = session
    driver.get(web)
    wait_state(driver, "listed")
    assert _search(driver, "zeppelin") == "done"
    rows = driver.find_elements(By.CSS_SELECTOR, "#hits tbody tr")
    names = [row.find_element(By.TAG_NAME, "a").text for row in rows]
    assert sorted(set(names)) == ["again", "typed"] and names == sorted(names)
    link = rows[0].find_element(By.TAG_NAME, "a")
    start = float(urllib.parse.parse_qs(urllib.parse.urlsplit(link.get_attribute("href")).query)
                  ["t"][0])
    assert spans["zeppelin"][0] <= start
    link.click()
    wait_state(driver, "paused")
    assert _at(driver) == start and driver.current_url.startswith(web + "play/again?")
    crops, path = _outlined(driver, tmp_path, "list.png")
    assert [_read(crop) for crop in crops] == ["zeppelin"], path


def _get(url, headers=None):
    request = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=20) as response:
            return response.status, response.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


@pytest.mark.parametrize("query, headers, status", [
    ("q=zeppelin", {}, 200),
    ("q=zeppelin&r=typed", {}, 200),
    ("q=zeppelin", {"Sec-Fetch-Site": "cross-site"}, 403),   # another site's page
    ("q=zeppelin&r=..%2Foutside", {}, 404),
    ("q=zeppelin&r=nothing", {}, 404),
    ("q=zeppelin&after=-1", {}, 400),
    ("q=%22open", {}, 400),
    ("q=", {}, 400),
    ("q=" + "a" * 600, {}, 400),
])
def test_the_search_route_passes_the_server_rules(web, query, headers, status):
    assert _get(web + "api/search?" + query, headers)[0] == status


def test_one_recording_pages_and_an_unread_change_is_told(session, tmp_path):
    root = tmp_path / "root"
    shutil.copytree(session[0], root, symlinks=True)
    process, url = _start_web(root)
    try:
        found = json.loads(_get(url + "api/search?q=zeppelin&r=again")[1])
        assert found["hits"] and {h["recording"] for h in found["hits"]} == {"again"}
        assert found["stale"] == [] and found["problem"] is None
        # Each hit's boxes are the word's, inside its line.
        for hit in found["hits"]:
            (x, y, w, h), = hit["boxes"]
            lx, ly, lw, lh = hit["rect"]
            assert lx <= x and x + w <= lx + lw and ly <= y and y + h <= ly + lh
        later = json.loads(_get(url + "api/search?q=zeppelin&r=again&after=%d"
                                % found["hits"][0]["id"])[1])
        assert [h["id"] for h in later["hits"]] == [h["id"] for h in found["hits"][1:]]
        times = root / "again" / "times"
        os.utime(times, (time.time(), os.stat(times).st_mtime + 10))  # as a writer touches it
        assert json.loads(_get(url + "api/search?q=zeppelin&r=again")[1])["stale"] == ["again"]
    finally:
        process.kill()
        process.communicate(timeout=10)


def _link_elsewhere(path, tmp_path):
    target = tmp_path / "elsewhere.sqlite"
    shutil.copy(path, target)
    os.remove(path)
    os.symlink(target, path)


def _garbage(path, tmp_path):
    path.write_bytes(os.urandom(5000))


@pytest.mark.parametrize("spoil, said", [
    (_link_elsewhere, "a symbolic link, not a regular file"),
    (_garbage, "not a usable SQLite file"),
    (lambda path, tmp_path: os.remove(path), "no text catalogue"),
])
def test_a_hostile_or_missing_catalogue_is_a_problem_told_without_paths(session, tmp_path,
                                                                         spoil, said):
    root = tmp_path / "root"
    shutil.copytree(session[0], root, symlinks=True)
    spoil(root / ".fbrec-text.sqlite", tmp_path)
    process, url = _start_web(root)
    try:
        status, body = _get(url + "api/search?q=zeppelin")
        found = json.loads(body)
        assert status == 200 and found["hits"] == [] and said in found["problem"]
        assert str(tmp_path) not in found["problem"]
    finally:
        process.kill()
        process.communicate(timeout=10)
