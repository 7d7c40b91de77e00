"""fbrec web within its bounds: memory and the one decoder thread against a sparse recording of
a whole-frame screen, silent connections, exports held by a client that does not read, and the
refusals every route shares (a real `fbrec web` child on 127.0.0.1)."""

import asyncio
import json
import os
import random
import resource
import shutil
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

import pytest

aiohttp = pytest.importorskip("aiohttp", reason='the web player needs pip install ".[web]"')

from fbrec.recording import Writer  # noqa: E402
from fbrec.stream import Encoder, pad_to_block, raw  # noqa: E402
from frames import FakeClock  # noqa: E402
from sessionkit import damage, text_frames, write_recording  # noqa: E402
from tool import environment  # noqa: E402

BIG_W, BIG_H = 1920, 1600
# The sanitizers' own bookkeeping doubles a process's memory; the fault took 1.9 GB.
PEAK_MB = 1024 if os.environ.get("FBEXT_SANITIZED") else 256


def _write_idle_noise(directory):
    """301 files, one update each 10 s after the one before: the first a whole frame of noise
    (6 MB that compress to nothing less), then six tiles of noise each."""
    rng = random.Random(7)
    tiles_w, tiles_h = BIG_W // 16, BIG_H // 16
    clock = FakeClock()
    with Writer(directory, BIG_W, BIG_H, clock=clock) as writer:
        everything = [(tx, ty) for ty in range(tiles_h) for tx in range(tiles_w)]
        for number in range(301):
            tiles = everything if number == 0 else rng.sample(everything, 6)
            writer.append(pad_to_block(b"".join(
                raw(tx, ty, rng.randbytes(512), first=i == 0) for i, (tx, ty) in enumerate(tiles))))
            clock.now += 10.0


# A child's ru_maxrss counts the memory of the process it was forked from: the children are
# started by a small launcher, forked from which they count their own. SIGTERM kills the child.
LAUNCHER = """
import os, signal, sys
pid = os.fork()
if pid == 0:
    os.execv(sys.executable, [sys.executable] + sys.argv[1:])
signal.signal(signal.SIGTERM, lambda *_: os.kill(pid, signal.SIGKILL))
_, status, usage = os.wait4(pid, 0)
sys.stderr.write("\\npeak %d KiB\\n" % usage.ru_maxrss)
sys.exit(os.waitstatus_to_exitcode(status))
"""


def _start(args, descriptors=None):
    """fbrec ARGS as a child whose output is read at its end, with at most `descriptors` open:
    (process, first line)."""
    def limit():
        if descriptors is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))
    process = subprocess.Popen([sys.executable, "-c", LAUNCHER, "-m", "fbrec"] +
                               [str(a) for a in args], env=environment(), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, preexec_fn=limit)
    return process, process.stdout.readline()


def _serving(line):
    assert line.startswith("serving http://127.0.0.1:"), line
    return line.split()[1]


def _end(process, kill=True):
    """(the child's peak resident MB, its stderr) once it has ended."""
    if kill:
        process.terminate()
    _, errors = process.communicate(timeout=60)
    errors, _, peak = errors.rpartition("\npeak ")
    return int(peak.split()[0]) / 1024.0, errors


@pytest.fixture
def sparse_root(tmp_path):
    """ROOT: the 1920x1600 idle noise recording, without an index, and a small one beside it."""
    _write_idle_noise(str(tmp_path / "noise"))
    write_recording(str(tmp_path / "small"), 200, 120, text_frames(200, 120, 6))
    return tmp_path


async def _picture(session, url, name, at):
    """Seconds until the page of `name` has the picture at `at`."""
    started = time.time()
    async with session.ws_connect(url + "ws?r=" + name, max_msg_size=0) as ws:
        await ws.receive_json()
        await ws.send_str('{"at": %r}' % at)
        await ws.receive_bytes(timeout=120)
    return time.time() - started


def test_a_sparse_whole_frame_recording_stays_small_and_leaves_other_pages_answered(sparse_root):
    process, line = _start(["web", sparse_root])
    url = _serving(line)

    async def watch():
        async with aiohttp.ClientSession() as session:
            noise = asyncio.ensure_future(_picture(session, url, "noise", 3000.0))
            await asyncio.sleep(0.3)  # the noise recording's index is being built
            small = await _picture(session, url, "small", 1.0)
            return small, await noise
    try:
        small, noise = asyncio.run(watch())
    finally:
        peak, errors = _end(process)
    assert small < 1.0, (small, noise)
    assert peak < PEAK_MB, (peak, errors)
    assert "Traceback" not in errors, errors


def test_a_snapshot_of_a_sparse_whole_frame_recording_stays_small(sparse_root):
    process, _ = _start(["snapshot", sparse_root / "noise", sparse_root / "last.png"])
    peak, errors = _end(process, kill=False)
    assert process.returncode == 0, errors
    assert peak < PEAK_MB, (peak, errors)


@pytest.fixture
def small_root(tmp_path):
    write_recording(str(tmp_path / "small"), 200, 120, text_frames(200, 120, 6))
    return tmp_path


@pytest.fixture
def descriptors():
    """Room in this process for SILENT connections and more."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = SILENT + 256
    if soft < wanted:
        if hard != resource.RLIM_INFINITY and hard < wanted:
            pytest.skip("%d descriptors at most, %d needed" % (hard, wanted))
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


SILENT = 1100


def test_silent_connections_neither_shut_out_a_page_nor_flood_stderr(small_root, descriptors):
    # The server has fewer descriptors than the silent connections.
    process, line = _start(["web", small_root], descriptors=512)
    url = _serving(line)
    host, port = url.split("/")[2].split(":")
    silent = []
    try:
        for _ in range(SILENT):
            sock = socket.socket()
            sock.setblocking(False)
            sock.connect_ex((host, int(port)))
            silent.append(sock)
        time.sleep(1.0)
        started = time.time()
        with urllib.request.urlopen(url + "play/small", timeout=5) as response:
            assert response.status == 200
        assert time.time() - started < 5
    finally:
        for sock in silent:
            sock.close()
        _, errors = _end(process)
    assert len(errors) < 2000 and "Traceback" not in errors, errors[:2000]


def _get(url, method="GET", headers=None):
    """(status, headers, body) of a request."""
    request = urllib.request.Request(url, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=30) as response:
            return response.status, response.headers, response.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def _ask_and_never_read(url, path):
    """A connection that asks for path and takes next to nothing of the answer."""
    host, port = url.split("/")[2].split(":")
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect((host, int(port)))
    sock.sendall(("GET %s HTTP/1.1\r\nHost: %s:%s\r\n\r\n" % (path, host, port)).encode())
    return sock


def test_an_export_held_by_a_client_that_does_not_read_or_left_leaves_others_theirs(sparse_root):
    process, line = _start(["web", sparse_root])
    url = _serving(line)
    try:
        # 7 MB of GIF, made in a second, more than the connection's buffers hold.
        holder = _ask_and_never_read(url, "/export/noise?format=.gif&to=20")
        time.sleep(3.0)
        status, _, body = _get(url + "export/small?format=.gif")
        assert status == 200 and body[:6] == b"GIF89a"
        # An asker that leaves takes its export with it: the one slot is free at once.
        leaver = _ask_and_never_read(url, "/export/noise?format=.gif")  # 10 s of work
        time.sleep(1.0)
        leaver.close()
        time.sleep(0.5)
        assert _get(url + "export/small?format=.gif")[0] == 200
        holder.close()
    finally:
        _, errors = _end(process)
    assert "Traceback" not in errors, errors


@pytest.fixture(scope="module")
def small_web(tmp_path_factory):
    """A server of a small recording and of one with a data file missing."""
    root = tmp_path_factory.mktemp("small")
    write_recording(str(root / "small"), 200, 120, text_frames(200, 120, 6))
    write_recording(str(root / "holed"), 200, 120, text_frames(200, 120, 6))
    damage(str(root / "holed"), 20, "missing")
    process, line = _start(["web", root])
    yield _serving(line)
    _, errors = _end(process)
    assert "Traceback" not in errors, errors


@pytest.mark.parametrize("method, path, headers, status", [
    ("HEAD", "export/small?format=.gif", {}, 405),  # no export made for a HEAD
    ("GET", "export/small?format=.gif", {"Sec-Fetch-Site": "cross-site"}, 403),
    ("GET", "export/small?format=.gif", {"Sec-Fetch-Site": "same-site"}, 403),
    ("GET", "export/small?format=.gif", {"Origin": "http://elsewhere.example"}, 403),
    ("GET", "thumb/small", {"Sec-Fetch-Site": "cross-site"}, 403),  # names not probed
    ("GET", "thumb/no-such", {"Sec-Fetch-Site": "cross-site"}, 403),
    ("GET", "api/recordings", {"Sec-Fetch-Site": "cross-site"}, 403),
    ("GET", "play/small", {"Sec-Fetch-Site": "cross-site"}, 200),  # a link followed from elsewhere
    ("GET", "thumb/small", {"Sec-Fetch-Site": "same-origin"}, 200),
    ("GET", "export/small?format=.gif", {"Sec-Fetch-Site": "none"}, 200),  # an address typed
])
def test_only_the_servers_own_pages_start_work(small_web, method, path, headers, status):
    got, said, _ = _get(small_web + path, method, headers)
    assert got == status
    _assert_guarded(said)


def _assert_guarded(headers):
    """Every answer, a refusal too, carries the headers that keep a page to this server."""
    assert headers["X-Content-Type-Options"] == "nosniff"
    assert headers["Content-Security-Policy"].startswith("default-src 'self'")


def test_an_export_that_passed_over_files_is_sent_and_says_so(small_web):
    status, headers, body = _get(small_web + "export/holed?format=.gif")
    assert status == 200 and body[:6] == b"GIF89a"
    said = headers["X-Fbrec-Passed-Over"]
    assert said.startswith("1 files; first passed over ") and "20.out" in said, said


async def _ask(ws, at):
    """The head of the picture at `at` as the page is sent it, or the error it is told."""
    await ws.send_str('{"at": %r}' % at)
    message = await ws.receive()
    if message.type == aiohttp.WSMsgType.TEXT:
        return json.loads(message.data)
    length = int.from_bytes(message.data[:4], "little")
    return json.loads(message.data[4:4 + length])


def test_a_recording_replaced_by_another_frame_size_or_removed_is_read_again(tmp_path):
    rec = tmp_path / "rec"
    write_recording(str(rec), 320, 240, text_frames(320, 240, 6))
    process, line = _start(["web", tmp_path])
    url = _serving(line)

    async def watch():
        async with aiohttp.ClientSession() as session:
            async with session.ws_connect(url + "ws?r=rec") as old:
                assert (await old.receive_json())["size"] == [320, 240]
                assert "error" not in await _ask(old, 1.0)
                encoder = Encoder(200, 120)
                with Writer(str(rec), 200, 120, replace=True) as writer:  # record --force
                    for frame in text_frames(200, 120, 4, seed=2):
                        writer.append(encoder.update(frame))
                assert "replaced by one of 200x120" in (await _ask(old, 1.0))["error"]
                async with session.ws_connect(url + "ws?r=rec") as new:
                    assert (await new.receive_json())["size"] == [200, 120]
                    head = await _ask(new, 0.0)
                    assert sum(w * h for x, y, w, h, _ in head["patches"]) == 200 * 120, head
                    shutil.rmtree(str(rec))
                    assert "error" in await _ask(new, 0.0)
    try:
        asyncio.run(watch())
    finally:
        _, errors = _end(process)
    assert "Traceback" not in errors, errors


def test_the_page_says_its_recording_was_replaced_or_removed(tmp_path):
    pytest.importorskip("selenium", reason="the page is read in Chromium through Selenium")
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys
    from browser import open_browser, wait_for, wait_state
    rec = tmp_path / "rec"
    write_recording(str(rec), 320, 240, text_frames(320, 240, 6))
    process, line = _start(["web", tmp_path])
    url = _serving(line)
    driver = open_browser()
    try:
        driver.get(url + "play/rec?t=1")
        wait_state(driver, "paused")
        encoder = Encoder(200, 120)
        with Writer(str(rec), 200, 120, replace=True) as writer:
            writer.append(encoder.update(text_frames(200, 120, 1)[0]))
        ActionChains(driver).send_keys(Keys.ARROW_RIGHT).perform()
        said = wait_for(driver, "return document.getElementById('status').textContent"
                                ".includes('replaced') && document.getElementById('status').textContent")
        assert "200x120" in said and "open it again" in said, said
        driver.get(url + "play/rec?t=0")
        wait_state(driver, "paused")
        shutil.rmtree(str(rec))
        ActionChains(driver).send_keys(Keys.ARROW_RIGHT).perform()
        said = wait_for(driver, "return document.getElementById('status').textContent"
                                ".includes('rec') && document.getElementById('status').textContent")
        assert said == "rec: no such directory", said  # its name, not the server's path
    finally:
        driver.quit()
        _, errors = _end(process)
    assert "Traceback" not in errors, errors


@pytest.fixture(scope="module")
def odd_web(tmp_path_factory):
    """Recordings whose keyframe index the list refuses (a link out of ROOT, a file, a folder
    holding a FIFO), and one with a newline in its name."""
    base = tmp_path_factory.mktemp("odd")
    root = base / "root"
    outside = base / "outside"
    outside.mkdir()
    for name in ("index-link", "index-file", "index-fifo", "new\nline"):
        write_recording(str(root / name), 200, 120, text_frames(200, 120, 3))
    os.symlink(str(outside), str(root / "index-link" / ".keyframes"))
    (root / "index-file" / ".keyframes").write_bytes(b"not a folder")
    (root / "index-fifo" / ".keyframes").mkdir()
    os.mkfifo(str(root / "index-fifo" / ".keyframes" / "manifest"))
    process, line = _start(["web", root, "--max-watchers", "1"])
    yield _serving(line)
    _, errors = _end(process)
    assert "Traceback" not in errors, errors


async def _handshake(url):
    """The status of a WebSocket handshake (101 when taken), and the close reason when the
    server closes it at once."""
    async with aiohttp.ClientSession() as session:
        try:
            async with session.ws_connect(url) as ws:
                message = await ws.receive(timeout=10)
                return 101, message.extra if message.type == aiohttp.WSMsgType.CLOSE else None
        except aiohttp.WSServerHandshakeError as e:
            return e.status, None


@pytest.mark.parametrize("name", ["index-link", "index-file", "index-fifo"])
def test_every_route_refuses_what_the_list_refuses(odd_web, name):
    quoted = urllib.request.quote(name)
    for path in ("export/%s?format=.gif" % quoted, "play/" + quoted, "thumb/" + quoted):
        status, headers, said = _get(odd_web + path)
        assert status in (404, 409) and (status == 409) == (not path.startswith("thumb")), path
        _assert_guarded(headers)
    assert asyncio.run(_handshake(odd_web + "ws?r=" + quoted))[0] == 409


def test_a_name_with_a_newline_is_played_as_listed(odd_web):
    listed = json.loads(_get(odd_web + "api/recordings")[2])["recordings"]
    assert "new\nline" in [r["name"] for r in listed]
    assert _get(odd_web + "play/new%0Aline")[0] == 200
    assert _get(odd_web + "thumb/new%0Aline")[0] == 200
    assert asyncio.run(_handshake(odd_web + "ws?r=new%0Aline"))[0] == 101


def test_a_watcher_beyond_the_limit_is_told_why(odd_web):
    async def two():
        async with aiohttp.ClientSession() as session:
            async with session.ws_connect(odd_web + "ws?r=new%0Aline") as first:
                await first.receive_json()
                return await _handshake(odd_web + "ws?r=new%0Aline")
    assert asyncio.run(two()) == (101, "too many watchers at once (--max-watchers 1)")


def test_the_page_of_a_watcher_beyond_the_limit_says_why(odd_web):
    pytest.importorskip("selenium", reason="the page is read in Chromium through Selenium")
    from browser import open_browser, wait_for
    host, port = odd_web.split("/")[2].split(":")
    holder = socket.create_connection((host, int(port)))
    holder.sendall(("GET /ws?r=new%%0Aline HTTP/1.1\r\nHost: %s:%s\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\n\r\n" % (host, port)).encode())
    assert holder.recv(100).startswith(b"HTTP/1.1 101")
    driver = open_browser()
    try:
        driver.get(odd_web + "play/new%0Aline")
        said = wait_for(driver, "const s = document.getElementById('status').textContent;"
                                "return s.includes('watchers') && s")
        assert said == "too many watchers at once (--max-watchers 1)", said
    finally:
        driver.quit()
        holder.close()


@pytest.mark.parametrize("host, port, answered, refused", [
    ("127.0.0.1", 8000, ["127.0.0.1:8000", "localhost:8000", "[::1]:8000"],
     ["127.0.0.1", "127.0.0.2:8000", "rebound.example:8000"]),
    ("127.0.0.2", 8000, ["127.0.0.2:8000", "127.0.0.1:8000"], ["127.0.0.3:8000"]),
    ("127.0.0.1", 80, ["127.0.0.1", "localhost", "127.0.0.1:80"], ["rebound.example"]),
    ("::1", 8000, ["[::1]:8000"], ["::1:8000"]),
])
def test_a_server_answers_at_the_address_it_prints(host, port, answered, refused):
    from fbrec.cli.web.server import allowed_hosts
    hosts = allowed_hosts(host, port)
    assert [h for h in answered if h in hosts] == answered
    assert [h for h in refused if h in hosts] == []


def test_a_live_source_that_went_away_is_connected_to_again():
    from tool import start_server
    source, source_url = start_server("synthetic", "--fps", "10")
    port = source_url.rsplit(":", 1)[1]
    process, line = _start(["web", source_url])
    url = _serving(line)

    async def heads(ws, until):
        """Shows pictures until one's head satisfies `until`; that head."""
        while True:
            message = await ws.receive(timeout=20)
            length = int.from_bytes(message.data[:4], "little")
            head = json.loads(message.data[4:4 + length])
            await ws.send_str('{"shown": true}')
            if until(head):
                return head

    async def watch():
        nonlocal source
        async with aiohttp.ClientSession() as session:
            async with session.ws_connect(url + "ws") as ws:
                await ws.receive_json()
                await heads(ws, lambda head: head["patches"])
                source.kill()
                source.wait()
                assert (await heads(ws, lambda head: head["ended"]))["ended"]
                source, _ = start_server("synthetic", "--fps", "10", "--port", port)
                back = await heads(ws, lambda head: not head["ended"])
                assert back["problem"] is None
    try:
        asyncio.run(watch())
    finally:
        source.kill()
        source.wait()
        _, errors = _end(process)
    assert "Traceback" not in errors, errors
