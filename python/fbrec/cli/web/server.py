"""The web player's server (aiohttp): the pages, one WebSocket per browser, thumbnails,
exports, and the rules every request passes.

URLs (each GET only; nothing is written anywhere under ROOT):

    /                     the list of recordings; the player when ROOT is one recording or live
    /play/NAME?t=SECONDS  the player of recording NAME (its path under ROOT), paused at SECONDS
    /play/NAME?at=TIME    sent on to ?t=SECONDS: TIME as every time option takes it (fbrec.when),
                          a UTC time among them
    /api/recordings       the list as JSON
    /api/search?q=QUERY&r=NAME&after=ID   a page of the text catalogue's hits (web.textsearch)
    /thumb/NAME           a small PNG of the recording: its picture at the time the list states
    /export/NAME?format=.mp4&from=S&to=S   the recording exported (`fbrec export`), as a download
    /ws?r=NAME            the player's WebSocket (no r: the one recording, or the live source)
    /static/FILE          the page files

The WebSocket: the server first sends a JSON text message (what is being watched), then one
binary message (fbrec.cli.web.patches) for each picture. A recording's page asks for each
picture, {"at": SECONDS} or {"step": 1 or -1}, one at a time; a live page says {"shown": true}
when it has painted one, and is sent the next as soon as there is something new.
"""

from __future__ import absolute_import, division, print_function

import asyncio
import collections
import hmac
import json
import math
import mimetypes
import os
import re
import shutil
import socket
import sys
import tempfile

from aiohttp import WSCloseCode, WSMsgType, web

from fbrec import when
from fbrec.account import IDLE_SECONDS
from fbrec.cli import console, encoders, sources, viewer
from fbrec.cli.web import connections, textsearch
from fbrec.cli.web.catalogue import Catalogue
from fbrec.cli.web.decoding import LiveFeed, Recordings, Watching
from fbrec.errors import FbrecError, os_message
from fbrec.recording import Reader

STATIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")
STATIC_FILES = {"activity.js": "text/javascript", "list.js": "text/javascript",
                "player.js": "text/javascript", "search.js": "text/javascript",
                "style.css": "text/css", "wallclock.js": "text/javascript"}
# The pages: one frame (page.html) around each one's body, with its title and scripts.
PAGES = {"list": ("fbrec recordings", ("activity.js", "list.js", "search.js")),
         "player": ("fbrec player", ("activity.js", "wallclock.js", "player.js", "search.js"))}
# No request carries a body; what a page says over its WebSocket is a few bytes of JSON.
MAX_REQUEST_BYTES = 4096
MAX_MESSAGE_BYTES = 1024
# Requests being answered at once (WebSockets among them), beyond which the server answers
# 503 at once.
MAX_REQUESTS = 64
EXPORT_CHUNK_BYTES = 1 << 20
# A download that takes nothing for this long is ended: a client that does not read holds
# nothing for long.
SEND_STALL_SECONDS = 30.0
# Exports one client (its address) holds at once, being made or sent; one is made at a time.
EXPORTS_PER_CLIENT = 2
# What another site's page may reach, as a link followed: the pages. Everything else (exports,
# thumbnails, the list as JSON, the WebSocket) answers only this server's own pages, so that a
# page elsewhere can neither start work nor probe names.
OPEN_TO_LINKS = re.compile(r"^/(play/.*)?$")
# The page reaches everything it needs from this server alone.
SECURITY_HEADERS = {
    "Content-Security-Policy": "default-src 'self'; img-src 'self' blob: data:; "
                               "connect-src 'self'; frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
}


def _read_static(name):
    with open(os.path.join(STATIC, name), "rb") as f:
        return f.read()


def _pages():
    """The pages' bytes: page.html with each one's title, body and scripts put in."""
    frame = _read_static("page.html")
    pages = {}
    for name, (title, scripts) in PAGES.items():
        tags = b"\n".join(b'<script src="/static/%s"></script>' % s.encode() for s in scripts)
        pages[name] = (frame.replace(b"{{title}}", title.encode())
                       .replace(b"{{body}}", _read_static(name + ".html").rstrip(b"\n"))
                       .replace(b"{{scripts}}", tags))
    return pages


class State(object):
    def __init__(self, root, token, max_watchers, port=0, idle=IDLE_SECONDS, masks=(),
                 mask_text=()):
        self.live_url = root if sources.kind_of(root) == sources.LIVE else None
        self.catalogue = None if self.live_url else Catalogue(root, idle)
        self.token = token
        self.max_watchers = max_watchers
        self.port = port
        self.hosts = set()  # allowed_hosts() once the port is known
        self.watchers = 0
        self.requests = 0
        self.masks = list(masks)  # fbrec.masks: in every picture, thumbnail and export
        self.mask_text = list(mask_text)  # patterns, masking each recording's own text
        self.recordings = Recordings(console.note, self.masks, self.mask_text)
        self.live = None
        self.exporting = asyncio.Lock()
        self.exports_held = collections.Counter()  # client address -> exports made or sent
        self.thumbnails = {}  # (name, stamp) -> (PNG bytes, time, scale)
        self.files = dict((name, _read_static(name)) for name in STATIC_FILES)
        self.pages = _pages()

    @property
    def cookie(self):
        # One cookie per port: two servers on one host must not overwrite each other's token.
        return "fbrec-token-%d" % self.port


STATE = web.AppKey("state", State) if hasattr(web, "AppKey") else "state"


def _given_token(request, state):
    auth = request.headers.get("Authorization", "")
    if auth.startswith("Bearer "):
        return auth[len("Bearer "):]
    return request.query.get("token") or request.cookies.get(state.cookie)


def allowed_hosts(host, port):
    """The Host headers a server without a token answers: the loopback names and the address
    it listens on, as it prints them, with the port (and without it at port 80, as browsers
    send it). Without a token the server listens on loopback only; a page that reaches it
    under any other name was sent there by a name that resolves to this machine (DNS
    rebinding)."""
    names = set(("127.0.0.1", "localhost", "[::1]", _shown(host).lower()))
    hosts = set("%s:%d" % (name, port) for name in names)
    if port == 80:
        hosts |= names
    return hosts


def _shown(host):
    return "[%s]" % host if ":" in host else host


def _from_elsewhere(request):
    """The request comes from another site's page (or a file's, or a sandbox's: "null"), as
    the browser says: Sec-Fetch-Site, else Origin (which it sends with a WebSocket, and any
    request but a plain GET). A request a person makes (a typed address) says "none"."""
    site = request.headers.get("Sec-Fetch-Site")
    if site is not None and site not in ("same-origin", "none"):
        return True
    origin = request.headers.get("Origin")
    return origin is not None and origin != "http://" + request.host


@web.middleware
async def guard(request, handler):
    try:
        return await _guarded(request, handler, request.app[STATE])
    except web.HTTPException as e:
        e.headers.update(SECURITY_HEADERS)  # every answer, refusals too
        raise


async def _guarded(request, handler, state):
    if state.token is not None:
        given = _given_token(request, state) or ""
        if not hmac.compare_digest(given.encode("utf-8", "replace"), state.token.encode("utf-8")):
            raise web.HTTPUnauthorized(text="a token is needed: open the address fbrec web printed\n")
    elif request.host.lower() not in state.hosts:
        raise web.HTTPForbidden(text="unknown host name\n")
    if _from_elsewhere(request) and not OPEN_TO_LINKS.match(request.path):
        raise web.HTTPForbidden(text="only this server's own pages may ask for this\n")
    if state.requests >= MAX_REQUESTS:
        raise web.HTTPServiceUnavailable(text="too many requests at once\n")
    state.requests += 1
    try:
        response = await handler(request)
    finally:
        state.requests -= 1
    if not getattr(response, "prepared", False):
        if state.token is not None and request.query.get("token") == state.token:
            response.set_cookie(state.cookie, state.token, httponly=True, samesite="Strict", path="/")
        response.headers.update(SECURITY_HEADERS)
    return response


def _page(state, name):
    return web.Response(body=state.pages[name], content_type="text/html", charset="utf-8")


async def root_page(request):
    state = request.app[STATE]
    if state.live_url:
        return _page(state, "player")
    if state.catalogue.single:
        await _opened_at(request, state, "")
        return _page(state, "player")
    return _page(state, "list")


async def player_page(request):
    state = request.app[STATE]
    if state.live_url:
        raise web.HTTPNotFound(text="no such recording\n")
    await _opened_at(request, state, request.match_info["name"])
    return _page(state, "player")


async def _opened_at(request, state, name):
    """Refuses a recording that may not be watched; a page asked for at=TIME is sent on to
    the same page at t=SECONDS, the one spelling the player reads, or refused (400) with why."""
    directory, described = await _watchable(state, name)
    if "at" not in request.query:
        return
    text = request.query["at"]
    try:
        value = when.parse(text)
        if isinstance(value, when.Instant):
            start = await asyncio.get_running_loop().run_in_executor(
                None, lambda: Reader(directory).start_utc)
        else:
            start = None
        seconds = when.resolve(value, start, described["duration"], described["name"], "at",
                               error=ValueError)
    except (ValueError, FbrecError) as e:
        raise web.HTTPBadRequest(text="%s\n" % e)
    if not 0 <= seconds <= described["duration"]:
        raise web.HTTPBadRequest(text="%s: at %s is past the end of the recording (%.3f s)\n"
                                      % (described["name"], text, described["duration"]))
    raise web.HTTPFound(str(request.rel_url.with_query({"t": "%.6f" % seconds})))


async def static_file(request):
    name = request.match_info["file"]
    if name not in STATIC_FILES:
        raise web.HTTPNotFound()
    return web.Response(body=request.app[STATE].files[name], content_type=STATIC_FILES[name],
                        charset="utf-8")


def _described(state, name):
    return state.catalogue.describe(name) if state.catalogue else None


async def _watchable(state, name):
    """(directory, description) of a recording that may be watched, exported or shown: the
    same refusals for every route. 404 for a name not listed, 409 and why for one the list
    refuses (links out of ROOT, files that are not regular files)."""
    described = await asyncio.get_running_loop().run_in_executor(None, _described, state, name)
    if described is None:
        raise web.HTTPNotFound(text="no such recording\n")
    if described["problem"]:
        raise web.HTTPConflict(text="%s: %s\n" % (described["name"], described["problem"]))
    return state.catalogue.find(name), described


async def recordings(request):
    state = request.app[STATE]
    if state.catalogue is None:
        return web.json_response({"live": state.live_url, "recordings": []})
    loop = asyncio.get_running_loop()

    def listing():
        return [state.catalogue.describe(name) for name in state.catalogue.names()]
    listed = await loop.run_in_executor(None, listing)
    return web.json_response({"live": None, "single": state.catalogue.single,
                              "recordings": [d for d in listed if d is not None]})


async def thumbnail(request):
    """The recording's picture at the poster time its description states, at the stated scale;
    the headers state both again."""
    state = request.app[STATE]
    name = request.match_info["name"]
    loop = asyncio.get_running_loop()
    stamped = None
    if state.catalogue is not None:
        stamped = await loop.run_in_executor(None, state.catalogue.stamped, name)
    if stamped is None or stamped[1]["problem"]:
        raise web.HTTPNotFound(text="no such recording\n")
    stamp, described = stamped
    key = (described["name"], stamp)
    made = state.thumbnails.get(key)
    if made is None:
        at, scale = described["poster"]["at"], described["poster"]["scale"]
        try:
            data = await state.recordings.run(loop, state.recordings.thumbnail,
                                              state.catalogue.find(name), at, scale)
        except FbrecError:
            data = None  # it lost its files since it was described
        if data is None:
            raise web.HTTPNotFound(text="no picture in the recording\n")
        if len(state.thumbnails) > 2 * len(state.catalogue.names()) + 16:
            state.thumbnails.clear()
        made = state.thumbnails[key] = (data, at, scale)
    data, at, scale = made
    return web.Response(body=data, content_type="image/png",
                        headers={"X-Fbrec-At": repr(at), "X-Fbrec-Scale": repr(scale)})


async def search(request):
    """A page of the hits of a query (web.textsearch), across the recordings listed or, with
    r=NAME, in that one."""
    state = request.app[STATE]
    if state.catalogue is None:
        raise web.HTTPNotFound(text="a live source has no text to search\n")
    name = request.query.get("r")
    after = request.query.get("after", "0")
    if not re.match(r"^\d{1,18}$", after):
        raise web.HTTPBadRequest(text="after: the id of a hit\n")
    loop = asyncio.get_running_loop()
    if name is not None:
        await _watchable(state, name)
        name = state.catalogue.name_of(name)

    def answer():
        return textsearch.search(state.catalogue.root, state.catalogue.names(),
                                 request.query.get("q", ""), name, int(after))
    try:
        found = await loop.run_in_executor(None, answer)
    except FbrecError as e:
        raise web.HTTPBadRequest(text="%s\n" % e)
    return web.json_response(found)


def _seconds_query(request, key):
    text = request.query.get(key)
    if text is None or text == "":
        return None
    try:
        return console.seconds(text)
    except Exception:
        raise web.HTTPBadRequest(text="%s: not a time of 0 seconds or more\n" % key)


async def export(request):
    state = request.app[STATE]
    name = request.match_info["name"]
    directory, _ = await _watchable(state, name)
    suffix = request.query.get("format", ".mp4")
    if suffix not in encoders.FORMATS:
        raise web.HTTPBadRequest(text="format: one of %s\n" % " ".join(encoders.FORMATS))
    ranges = []
    for key, option in (("from", "--from"), ("to", "--to")):
        value = _seconds_query(request, key)
        if value is not None:
            ranges += [option, repr(value)]
    ranges += ["--mask=" + str(mask) for mask in state.masks]
    ranges += ["--mask-text=" + pattern for pattern in state.mask_text]
    client = request.remote
    if state.exports_held[client] >= EXPORTS_PER_CLIENT:
        raise web.HTTPTooManyRequests(text="%d exports at once at most\n" % EXPORTS_PER_CLIENT)
    if state.exporting.locked():
        raise web.HTTPServiceUnavailable(text="an export is running; try again when it is done\n")
    state.exports_held[client] += 1
    try:
        # The one slot is for the making; a client that is slow to take the file holds only
        # its own download.
        async with state.exporting:
            exported, passed_over = await _make_export(directory, ranges, name, suffix)
        with exported:
            return await _send_export(request, exported, name, suffix, passed_over)
    finally:
        state.exports_held[client] -= 1
        if not state.exports_held[client]:
            del state.exports_held[client]


async def _make_export(directory, ranges, name, suffix):
    """(the exported file, open and already unlinked; the files passed over) of `fbrec export`;
    an HTTP error where it made none. The process is killed when the asker leaves (the
    handler is cancelled)."""
    work = tempfile.mkdtemp(prefix="fbrec-web-")
    out = os.path.join(work, "export" + suffix)
    try:
        # A process of its own: an export runs for a while and needs the module to itself.
        # --no-index: the index would be written beside the recording.
        process = await asyncio.create_subprocess_exec(
            sys.executable, "-m", "fbrec", "export", directory, out, "--no-index", *ranges,
            stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.DEVNULL,
            stderr=asyncio.subprocess.PIPE)
        try:
            _, errors = await process.communicate()
        except asyncio.CancelledError:
            process.kill()
            await process.wait()
            raise
        # The page is told what went wrong, in the recording's name, not the server's paths.
        lines = [line.replace(out, "the export").replace(directory, name)
                 for line in errors.decode("utf-8", "replace").strip().splitlines()]
        # Status 3: damaged or missing files were passed over; the export is whole without them.
        if process.returncode not in (0, 3) or not os.path.isfile(out):
            failed = web.HTTPBadRequest if process.returncode == 2 else web.HTTPInternalServerError
            raise failed(text=(lines[-1] if lines else "export failed") + "\n")
        return open(out, "rb"), [line for line in lines if line.startswith("passed over ")]
    finally:
        # The folder is this server's own (mkdtemp); a killed export leaves its temporary file.
        shutil.rmtree(work, ignore_errors=True)


async def _send_export(request, exported, name, suffix, passed_over):
    filename = re.sub(r"[^A-Za-z0-9._-]", "_", os.path.basename(name)) + suffix
    headers = dict(SECURITY_HEADERS, **{
        "Content-Type": mimetypes.guess_type(filename)[0] or "application/octet-stream",
        "Content-Disposition": 'attachment; filename="%s"' % filename,
        "Content-Length": str(os.fstat(exported.fileno()).st_size)})
    if passed_over:
        # A header's value is one line of plain ASCII.
        headers["X-Fbrec-Passed-Over"] = "%d files; first %s" % (
            len(passed_over), re.sub(r"[^ -~]", "?", passed_over[0])[:300])
    response = web.StreamResponse(headers=headers)
    try:
        await response.prepare(request)
        while True:
            data = exported.read(EXPORT_CHUNK_BYTES)
            if not data:
                break
            await asyncio.wait_for(response.write(data), SEND_STALL_SECONDS)
        await response.write_eof()
    except (ConnectionError, asyncio.TimeoutError):
        # The client left, or stopped reading: the download ends, quietly.
        if request.transport is not None:
            request.transport.abort()
    return response


async def websocket(request):
    state = request.app[STATE]
    ws = web.WebSocketResponse(max_msg_size=MAX_MESSAGE_BYTES, heartbeat=30.0)
    if state.watchers >= state.max_watchers:
        # Taken and closed with the reason, which the page shows: a refused handshake tells a
        # page nothing.
        await ws.prepare(request)
        await ws.close(code=WSCloseCode.TRY_AGAIN_LATER, message=(
            "too many watchers at once (--max-watchers %d)" % state.max_watchers).encode())
        return ws
    if state.live_url:
        await ws.prepare(request)
        return await _counted(state, ws, _watch_live(state, ws))
    directory, described = await _watchable(state, request.query.get("r", ""))
    await ws.prepare(request)
    return await _counted(state, ws, _watch_recording(state, ws, directory, described))


async def _counted(state, ws, watching):
    state.watchers += 1
    try:
        await watching
    except ConnectionError:
        pass  # the page went away while it was being sent something
    finally:
        state.watchers -= 1
    return ws


def _wish(msg):
    """A page's request as a dict, or None when it is not one."""
    if msg.type != WSMsgType.TEXT:
        return None
    try:
        wish = json.loads(msg.data)
    except ValueError:
        return None
    return wish if isinstance(wish, dict) else None


def _time_wished(wish):
    at = wish.get("at")
    if isinstance(at, (int, float)) and not isinstance(at, bool) and math.isfinite(at) and at >= 0:
        return float(at)
    return None


def _controls():
    """What the player's controls offer, as the viewer does: its speeds and seek step."""
    return {"speeds": list(viewer.SPEEDS), "seek_seconds": viewer.SEEK_SECONDS}


async def _watch_recording(state, ws, directory, described):
    await ws.send_str(json.dumps(dict(described, mode="recording", formats=list(encoders.FORMATS),
                                      controls=_controls())))
    loop = asyncio.get_running_loop()
    watching = Watching(described["size"])
    async for msg in ws:
        wish = _wish(msg)
        if wish is None:
            break
        at, step = _time_wished(wish), wish.get("step")
        if at is None and step not in (1, -1):
            await ws.send_str(json.dumps({"error": "ask for {\"at\": SECONDS} or {\"step\": 1 or -1}"}))
            continue
        try:
            data = await state.recordings.built_picture(loop, directory, watching, at,
                                                        step if at is None else 0)
        except FbrecError as e:
            # In the recording's name, not the server's paths.
            said = str(e).replace(directory, described["name"])
            await ws.send_str(json.dumps({"error": said}))
            continue
        await ws.send_bytes(data)


async def _watch_live(state, ws):
    feed = state.live
    await ws.send_str(json.dumps({"mode": "live", "name": feed.url, "size": list(feed.size)}))
    pictures = asyncio.Queue()  # at most one: the next is sent only after this one is shown
    watcher = feed.join(pictures.put_nowait)

    async def send():
        try:
            while True:
                await ws.send_bytes(await pictures.get())
                feed.sent(watcher)
        except (ConnectionError, RuntimeError):
            pass  # the page went away; the loop below ends with its connection
    sender = asyncio.ensure_future(send())
    try:
        async for msg in ws:
            wish = _wish(msg)
            if wish is None:
                break
            if wish.get("shown"):
                feed.shown(watcher)
    finally:
        feed.leave(watcher)
        sender.cancel()


def build_app(state):
    app = web.Application(middlewares=[guard], client_max_size=MAX_REQUEST_BYTES)
    app[STATE] = state
    app.router.add_get("/", root_page)
    # A name may hold any character, a newline too.
    app.router.add_get(r"/play/{name:[\s\S]+}", player_page)
    app.router.add_get("/static/{file}", static_file)
    app.router.add_get("/api/recordings", recordings)
    app.router.add_get("/api/search", search)
    app.router.add_get(r"/thumb/{name:[\s\S]+}", thumbnail)
    app.router.add_get(r"/export/{name:[\s\S]+}", export, allow_head=False)  # HEAD makes no export
    app.router.add_get("/ws", websocket)
    return app


def _listener(host, port):
    try:
        family, kind, proto, _, address = socket.getaddrinfo(host, port, 0, socket.SOCK_STREAM)[0]
        sock = socket.socket(family, kind, proto)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(address)
    except (socket.error, OSError) as e:
        raise FbrecError(os_message("%s:%d" % (host, port), e))
    return sock


async def _serve(root, host, port, token, generated, max_watchers, idle, masks, mask_text,
                 compressed):
    state = State(root, token, max_watchers, idle=idle, masks=masks, mask_text=mask_text)
    if state.live_url:
        state.live = LiveFeed(state.live_url, asyncio.get_running_loop(), masks, compressed)
    sock = _listener(host, port)
    state.port = port = sock.getsockname()[1]
    state.hosts = allowed_hosts(host, port)
    if state.live is not None:
        state.live.start()
    # handler_cancellation: a handler whose client left is cancelled (an export is killed).
    runner = web.AppRunner(build_app(state), access_log=None, handler_cancellation=True,
                           keepalive_timeout=connections.KEEPALIVE_SECONDS)
    await runner.setup()
    loop = asyncio.get_running_loop()
    admission = connections.Admission(runner.server, connections.connection_cap(), console.note)
    loop.set_exception_handler(admission.exception_handler)
    listening = None
    try:
        listening = await loop.create_server(admission, sock=sock, backlog=connections.LISTEN_BACKLOG)
        print("serving http://%s:%d/%s" % (_shown(host), port, "?token=" + token if generated else ""))
        sys.stdout.flush()
        await asyncio.Event().wait()
    finally:
        if listening is not None:
            listening.close()
        await runner.cleanup()
        if state.live is not None:
            state.live.stop()
        state.recordings.close()


def serve(root, host, port, token, generated, max_watchers, idle=IDLE_SECONDS, masks=(),
          mask_text=(), compressed=True):
    """Serves until interrupted; idle is the threshold of the recordings' activity, masks
    (fbrec.masks) are blacked in what every browser is sent, and so is the text of each
    recording that a pattern of mask_text matches (fbrec.textmasks); a live source is asked for
    its compressed stream when `compressed`."""
    asyncio.run(_serve(root, host, port, token, generated, max_watchers, idle, masks,
                       mask_text, compressed))
