"""serve for many watchers on loopback: late joiners, slow and stalled watchers, departures, memory;
and the numpy encoder against the standard library's, byte for byte."""

import os
import random
import re
import signal
import socket
import struct
import threading
import time

import numpy as np
import pytest
from PIL import Image

from fbrec import layout, streamcodec
from fbrec.cli import deflater, sources
from fbrec.cli.tilecoder import ArrayEncoder, rgb565_from_bgrx, rgb565_from_rgb
from fbrec.live import ASK_SECONDS, GREETING_BYTES
from fbrec.recording import Reader
from fbrec.stream import BLOCK_BYTES, NEAREST5, NEAREST6, Encoder, nearest565, replicated565

from frames import changed_frame, pictures_of, random_frame
from peers import OnePeer
from tool import fbrec, info, start_fbrec, start_server


@pytest.mark.parametrize("name, kind", [
    ("tcp://127.0.0.1:7300", sources.LIVE), ("-", sources.STDIN),
    ("synthetic", sources.SYNTHETIC), ("screen", sources.SCREEN), ("screen:1", sources.SCREEN),
    ("screen::1", sources.SCREEN),
    # Paths that only look like the others: a folder of screenshots, a recording named tcp.
    ("screenshots", sources.PATH), ("./synthetic", sources.PATH), ("tcp", sources.PATH),
    ("rec/tcp://x:1", sources.PATH), ("--", sources.PATH)])
def test_a_source_is_told_by_its_name_alone(name, kind):
    assert sources.kind_of(name) == kind


@pytest.mark.parametrize("width, height", [(48, 32), (50, 35), (7, 3), (100, 61)])
def test_array_encoder_gives_the_encoders_bytes(width, height):
    rng = random.Random(width)
    reference, twin = Encoder(width, height), ArrayEncoder(width, height)
    frame = random_frame(rng, width, height)
    for step in range(5):
        assert twin.update(np.frombuffer(frame, "<u2").reshape(height, width)) == reference.update(frame)
        assert twin.version == reference.version and twin.picture == reference.picture
        for version in range(reference.version + 1):
            assert twin.since(version) == reference.since(version), (step, version)
        # Step 2 repeats its frame: an update of nothing.
        frame = frame if step == 1 else changed_frame(rng, frame, width, height, 2)


def nearest_words(bgrx):
    """The standard library's RGB565 of uint32 B, G, R, X pixels, pixel by pixel."""
    return struct.pack("<%dH" % bgrx.size, *[nearest565(p >> 16 & 0xFF, p >> 8 & 0xFF, p & 0xFF)
                                             for p in bgrx.reshape(-1).tolist()])


def _dropped_bits_only(pixels, rng):
    # The X byte is not in RGB565, nor are levels 1 from black: no change to send.
    pixels[0, 0] ^= 0x07010101 if rng.random() < 0.5 else 0x08000000


def _every_tile_but_one_by_dropped_bits(pixels, rng):
    # Every tile changes in its X bytes; all but the first also in a colour RGB565 keeps.
    pixels ^= 0x5A000000
    pixels[::16, ::16] ^= 0x00800000
    pixels[0, 0] ^= 0x00800000


@pytest.mark.parametrize("width, height, change", [
    (40, 20, _dropped_bits_only), (16, 16, _dropped_bits_only),
    (40, 20, _every_tile_but_one_by_dropped_bits), (50, 35, _every_tile_but_one_by_dropped_bits)])
def test_array_encoder_converts_screen_pixels_only_where_they_changed(width, height, change):
    rng = np.random.default_rng(4)
    pixels = rng.integers(0, 1 << 32, (height, width), dtype=np.uint32)
    pixels[:16, 16:32] = 0xFF123456  # a flat tile
    pixels[0, 0] = 0
    reference, twin = Encoder(width, height), ArrayEncoder(width, height)
    for step in range(3):
        assert twin.update(pixels) == reference.update(nearest_words(pixels))
        assert twin.update(pixels) == b""  # the same array again: nothing changed
        assert twin.picture == reference.picture
        pixels = pixels.copy()
        change(pixels, rng)
    assert twin.version == reference.version
    assert twin.since(0) == reference.since(0)


# Each channel's levels around every code's full-range value (ties between two codes among
# them), and the extremes.
EDGE_LEVELS = sorted(set(min(255, max(0, v + d)) for c in range(64) for v in (c << 2 | c >> 4, c << 3 | c >> 2)
                         for d in (-4, -2, -1, 0, 1, 2, 4)))


def test_senders_round_to_the_nearest_full_range_value_in_both_encoders():
    # Every pixel comes back within half a step of the full-range code on each side; a
    # full-range value comes back exactly; 255 is white, not a tint of it.
    rng = np.random.default_rng(31)
    levels = np.array(EDGE_LEVELS, np.uint32)
    bgrx = np.concatenate([levels << 16 | rng.permutation(levels) << 8 | rng.permutation(levels) | 0xFF000000,
                           rng.integers(0, 1 << 32, 4096 - len(levels), dtype=np.uint32)]).reshape(64, 64)
    bgrx[0, :3] = [0xFFFFFFFF, 0x00FFFFFF, 0]
    words = np.frombuffer(nearest_words(bgrx), "<u2")
    np.testing.assert_array_equal(rgb565_from_bgrx(bgrx).reshape(-1), words)
    rgb = np.dstack([bgrx >> 16 & 0xFF, bgrx >> 8 & 0xFF, bgrx & 0xFF]).astype(np.uint8)
    np.testing.assert_array_equal(rgb565_from_rgb(rgb).reshape(-1), words)
    shown = np.frombuffer(b"".join(replicated565(w) for w in words.tolist()), np.uint8).reshape(-1, 4)[:, :3]
    error = np.abs(shown.astype(int) - rgb.reshape(-1, 3))
    assert (error <= [4, 2, 4]).all() and error.max(axis=0).tolist() == [4, 2, 4]
    assert shown[:2].tolist() == [[255, 255, 255]] * 2 and words[2] == 0
    for word in range(65536):
        pixel = bytearray(replicated565(word))
        assert nearest565(pixel[0], pixel[1], pixel[2]) == word
    # Every colour, against the standard library's tables.
    every = np.arange(1 << 24, dtype=np.uint32) | 0xA5000000
    five, six = (np.frombuffer(bytes(t), np.uint8).astype(np.uint16) for t in (NEAREST5, NEAREST6))
    np.testing.assert_array_equal(rgb565_from_bgrx(every),
                                  five[every >> 16 & 0xFF] << 11 | six[every >> 8 & 0xFF] << 5 | five[every & 0xFF])
    # The twins again through whole updates of these pixels.
    reference, twin = Encoder(64, 64), ArrayEncoder(64, 64)
    assert twin.update(bgrx) == reference.update(words.tobytes())


@pytest.mark.parametrize("picture", ["noise", "flat", "text"])
def test_serves_compressor_makes_what_the_watchers_inflate(picture):
    # Whichever compressor serve has (ISA-L's where installed), the watchers' zlib gives back
    # the update, from about as few bytes as zlib level 1 makes.
    rng = np.random.default_rng(3)
    height, width = 120, 200
    frame = {"noise": lambda: rng.integers(0, 1 << 16, (height, width), dtype=np.uint16),
             "flat": lambda: np.full((height, width), 0x1234, np.uint16),
             "text": lambda: np.where(rng.random((height, width)) < 0.2, 0xFFFF, 0x0841).astype(np.uint16)}[picture]()
    update = ArrayEncoder(width, height).update(frame)
    packed = deflater.compressor()(update)
    assert streamcodec.decompress(packed, len(update)) == update
    assert len(packed) <= 1.1 * len(streamcodec.compress(update)) + 64


# Sources: folders of frames, each frame different, in colours that RGB565 keeps exactly.

FULL_RANGE_LEVELS = np.array([c << 3 | c >> 2 for c in range(32)], np.uint8)  # red's and blue's
GREEN_LEVELS = np.array([c << 2 | c >> 4 for c in range(64)], np.uint8)


def exact_colours(rng, shape):
    """R, G, B levels the senders keep exactly: each a code's full-range value."""
    picture = FULL_RANGE_LEVELS[rng.integers(0, 32, shape)]
    picture[..., 1] = GREEN_LEVELS[rng.integers(0, 64, shape[:-1])]
    return picture


def write_frames(folder, count, width, height, noisy_tiles, seed=1):
    """count frames (BMP: quick to write); each repaints noisy_tiles random tiles with noise, and one counter tile."""
    folder.mkdir()
    rng = np.random.default_rng(seed)
    picture = exact_colours(rng, (height, width, 3))
    frames = []
    for n in range(count):
        for _ in range(noisy_tiles):
            y, x = rng.integers(0, height // 16) * 16, rng.integers(0, width // 16) * 16
            picture[y:y + 16, x:x + 16] = exact_colours(rng, (16, 16, 3))
        picture[:16, :16] = (FULL_RANGE_LEVELS[n % 32], GREEN_LEVELS[n % 64], FULL_RANGE_LEVELS[n % 32])
        Image.fromarray(picture).save(folder / ("%04d.bmp" % n))
        frames.append(picture.copy())
    return frames


def rgba(picture):
    return np.dstack([picture, np.full(picture.shape[:2], 255, np.uint8)]).tobytes()


def recorded_stream(directory):
    return b"".join(bytes(c.data[layout.CHUNK_HEADER_BYTES:]) for c in Reader(directory).chunks())


class Watcher(threading.Thread):
    """A watcher on a raw socket: reads `pace` (None: all it can; 0: never; else one byte that
    many seconds apart) and keeps what it read and when the peer closed."""

    def __init__(self, url, pace=None):
        threading.Thread.__init__(self, daemon=True)
        host, port = url[len("tcp://"):].rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), 10)
        self.pace, self.data, self.closed_at = pace, bytearray(), None
        self.start()

    def run(self):
        if self.pace == 0:
            return
        try:
            while True:
                got = self.sock.recv(1 if self.pace else 1 << 20)
                if not got:
                    break
                self.data += got
                if self.pace:
                    time.sleep(self.pace)
        except OSError:
            pass
        self.closed_at = time.time()

    def close(self):
        # shutdown first: a plain close leaves the socket open while run() waits in recv.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def peak_rss_mb(stderr):
    return float(re.search(r"peak memory (\d+(?:\.\d+)?) MB", stderr).group(1))


def test_twenty_watchers_joining_late_each_record_only_whole_pictures(tmp_path, monkeypatch):
    if os.environ.get("FBEXT_SANITIZED"):
        # The sanitizer's allocator keeps freed memory in quarantine by design: not a growth.
        monkeypatch.setenv("ASAN_OPTIONS", os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0")
    width, height = 320, 240
    frames = write_frames(tmp_path / "frames", 40, width, height, noisy_tiles=150)
    wanted = set(rgba(f) for f in frames)
    server, url = start_server(tmp_path / "frames", "--fps", 20, "--drop-after", 2)
    stalled = Watcher(url, pace=0)
    recorders = []
    for n in range(20):
        recorders.append(start_fbrec("record", url, tmp_path / ("rec%d" % n)))
        time.sleep(0.07)  # they join over about 1.5 s of the 2 s session
    for recorder in recorders:
        assert recorder.wait(30) == 0, recorder.stderr.read()
    _, stderr = server.communicate(timeout=30)
    stalled.close()
    assert re.search(r"watcher \d+ \(.*\) dropped: took nothing for 2 s", stderr), stderr
    joined_at = []
    for n in range(20):
        pictures = pictures_of(recorded_stream(tmp_path / ("rec%d" % n)), width, height, full_range=True)
        # Whole from the first (never black or half-drawn), and the source's last at the end.
        assert all(p in wanted for p in pictures), "rec%d" % n
        assert pictures[-1] == rgba(frames[-1])
        joined_at.append(len(pictures))
    assert max(joined_at) - min(joined_at) >= 10, joined_at  # they did join at different times
    # 21 watchers; a whole 320x240 update is 155 kB. The interpreter, numpy and Pillow take
    # about 35 MB (55 under the sanitizer); each watcher holds at most one update besides.
    assert peak_rss_mb(stderr) < 100, stderr


def test_slow_and_stalled_watchers_never_slow_a_normal_one(tmp_path):
    width, height = 640, 480
    count, fps = 20, 10
    frames = write_frames(tmp_path / "frames", count, width, height, noisy_tiles=1200)
    server, url = start_server(tmp_path / "frames", "--fps", fps, "--drop-after", 1)
    started = time.time()
    never, trickle, normal = Watcher(url, pace=0), Watcher(url, pace=1.0), Watcher(url)
    normal.join(30)
    _, stderr = server.communicate(timeout=30)
    never.close()
    trickle.close()
    # The normal watcher took every picture at the source's rate.
    pictures = pictures_of(bytes(normal.data[GREETING_BYTES:]), width, height, full_range=True)
    assert pictures == [rgba(f) for f in frames]
    assert normal.closed_at - started < count / fps + 1.5
    drops = re.findall(r"watcher (\d) \(.*\) dropped: took nothing for 1 s", stderr)
    assert sorted(drops) == ["1", "2"], stderr


def test_watchers_leaving_an_idle_picture_are_noticed_at_once(tmp_path):
    folder = tmp_path / "still"
    folder.mkdir()
    picture = Image.fromarray(np.full((48, 64, 3), 120, np.uint8))
    for n in range(200):  # 20 s of a picture that never changes
        picture.save(folder / ("%03d.png" % n))
    server, url = start_server(folder, "--fps", 10, "--clients", 3)
    lines = []

    def read_notes():
        for line in server.stderr:
            lines.append((time.time(), line))

    reader = threading.Thread(target=read_notes, daemon=True)
    reader.start()
    watchers = [Watcher(url) for _ in range(3)]
    time.sleep(ASK_SECONDS + 0.5)  # watchers that ask nothing are greeted once serve stops waiting
    left = []
    for watcher in watchers:
        # Each has had the greeting and its one whole picture; nothing more comes.
        assert len(watcher.data) == GREETING_BYTES + BLOCK_BYTES
        watcher.close()
        left.append(time.time())
        time.sleep(0.3)
    assert server.wait(10) == 0
    reader.join(5)
    for number, closed in enumerate(left, 1):
        noticed = [t for t, line in lines if re.match(r"watcher %d .* left" % number, line)]
        assert noticed and noticed[0] - closed < 1.0, lines


def test_a_closed_watcher_is_forgotten_while_the_others_go_on(tmp_path):
    """A peer that sends bytes and resets (RST) mid-update; the others still get every picture."""
    width, height = 320, 240
    frames = write_frames(tmp_path / "frames", 20, width, height, noisy_tiles=100)
    server, url = start_server(tmp_path / "frames", "--fps", 20)
    rude = Watcher(url, pace=0)
    rude.sock.sendall(b"hello" * 1000)
    normal = Watcher(url)
    time.sleep(0.3)
    rude.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    rude.sock.close()  # nobody waits in recv on it (pace 0): the close resets the connection
    normal.join(20)
    _, stderr = server.communicate(timeout=10)
    assert "watcher 1 (127.0.0.1:" in stderr and "left" in stderr
    assert pictures_of(bytes(normal.data[GREETING_BYTES:]), width, height,
                       full_range=True)[-1] == rgba(frames[-1])


def test_command_options_are_checked(tmp_path):
    cases = [
        (["serve", "synthetic", "--region", "0,0,0,5"], 2, "WIDTH and HEIGHT above 0"),
        # A negative value is the option's, given with or without '=', and refused.
        (["serve", "synthetic", "--region", "-5,0,100,100"], 2, "'-5,0,100,100': a region lies "
         "inside the picture, X and Y 0 or more"),
        (["record", "synthetic", tmp_path / "r", "--region=0,-5,9,9"], 2, "X and Y 0 or more"),
        (["record", "synthetic", tmp_path / "r", "--region", "0,0,-9,9"], 2, "X and Y 0 or more"),
        # A subcommand's usage error points to its own --help.
        (["info", tmp_path, "extra"], 2, "fbrec info: unrecognized arguments: extra "
         "(see fbrec info --help)"),
        (["snapshot", tmp_path, "a.png", "--at"], 2, "(see fbrec snapshot --help)"),
        (["serve", "synthetic", "--fit", "blurry"], 2, "invalid choice: 'blurry'"),
        (["serve", "synthetic", "--region", "0,0,5,5"], 1, "are for screens, images and videos"),
        (["serve", "synthetic", "--drop-after", "0"], 2, "not a positive number of seconds"),
    ]
    for args, status, message in cases:
        done = fbrec(*args)
        assert done.returncode == status and message in done.stderr, (args, done.stderr)


def test_a_frame_source_records_in_one_process(tmp_path):
    width, height = 96, 64
    frames = write_frames(tmp_path / "frames", 12, width, height, noisy_tiles=3)
    fbrec("record", tmp_path / "frames", tmp_path / "rec", "--fps", 50, check=0)
    pictures = pictures_of(recorded_stream(tmp_path / "rec"), width, height, full_range=True)
    assert pictures == [rgba(f) for f in frames]
    # One file per picture, each ending at a whole picture.
    assert len(list(Reader(tmp_path / "rec").chunks())) == len(frames)
    fbrec("record", tmp_path / "frames", tmp_path / "part", "--region", "16,16,40,30", "--fps", 50,
          check=0)
    part = pictures_of(recorded_stream(tmp_path / "part"), 40, 30, full_range=True)
    assert part[-1] == rgba(frames[-1][16:46, 16:56])
    done = fbrec("record", tmp_path / "frames", tmp_path / "wide", "--region", "60,0,40,10", check=1)
    assert "region 60,0,40,10 reaches past the 96x64 picture" in done.stderr


@pytest.mark.parametrize("fps, frames, told", [(1000, 300, True), (20, 30, False)])
def test_record_says_once_that_the_source_cannot_keep_up(tmp_path, fps, frames, told):
    # One noisy 640x480 PNG under many names: some 5 ms to decode each, about 200 a second.
    folder = tmp_path / "frames"
    folder.mkdir()
    noise = np.random.default_rng(1).integers(0, 256, (480, 640, 3), dtype=np.uint8)
    Image.fromarray(noise).save(folder / "0000.png")
    for n in range(1, frames):
        os.link(folder / "0000.png", folder / ("%04d.png" % n))
    done = fbrec("record", folder, tmp_path / "rec", "--fps", fps, check=0)
    said = [line for line in done.stderr.splitlines() if "fewer than --fps" in line]
    assert len(said) == told and all(s.startswith("%s gives about" % folder) for s in said), \
        done.stderr


@pytest.mark.parametrize("signum", [signal.SIGKILL, signal.SIGTERM])
def test_an_in_process_recording_ended_by_a_signal_stays_playable(tmp_path, signum):
    width, height = 96, 64
    frames = write_frames(tmp_path / "frames", 100, width, height, noisy_tiles=3)
    recorder = start_fbrec("record", tmp_path / "frames", tmp_path / "rec", "--fps", 20)
    time.sleep(1.5)
    recorder.send_signal(signum)
    _, stderr = recorder.communicate(timeout=20)
    assert recorder.returncode == (-signal.SIGKILL if signum == signal.SIGKILL else 143), stderr
    report = info(tmp_path / "rec")
    assert report["chain_ok"] and report["present"] == report["files"] >= 5
    if signum == signal.SIGTERM:
        assert "stopped by signal" in stderr and report["head"]["files"] == report["files"]
    # Whatever was kept is whole pictures of the source, one a file.
    wanted = [rgba(f) for f in frames]
    pictures = pictures_of(recorded_stream(tmp_path / "rec"), width, height, full_range=True)
    assert pictures == wanted[:len(pictures)]


@pytest.mark.parametrize("fit", [[], ["--fit"], ["--fit", "lanczos"]])
def test_pictures_larger_than_the_frame_store_need_fit(tmp_path, fit):
    folder = tmp_path / "wide"
    folder.mkdir()
    # Stripes 40 pixels wide: a shrink to 1920 of 2000 keeps them, blurred at their edges.
    picture = np.zeros((100, 2000, 3), np.uint8)
    picture[:, (np.arange(2000) // 40) % 2 == 1] = (255, 255, 255)
    Image.fromarray(picture).save(folder / "0.bmp")
    done = fbrec("record", folder, tmp_path / "rec", *fit)
    if not fit:
        assert done.returncode == 1
        assert "frame size 2000x100 outside 1x1 to 1920x1600; --fit scales it down" in done.stderr
        return
    assert done.returncode == 0, done.stderr
    shown = np.frombuffer(pictures_of(recorded_stream(tmp_path / "rec"), 1920, 96,
                                      full_range=True)[-1], np.uint8).reshape(96, 1920, 4)[..., :3].astype(int)
    want = np.asarray(Image.fromarray(picture).resize((1920, 96), Image.Resampling.BOX)).astype(int)
    assert np.abs(shown - want).mean() < 6


def _one_shot_source(stream, width, height, reset):
    """A source on loopback that sends one watcher the greeting and `stream`, then closes (with
    a reset when asked): (url, thread)."""
    from fbrec.live import greeting

    def send(sock):
        sock.sendall(greeting(width, height) + stream)
        time.sleep(0.3)
        if reset:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sender = OnePeer(send)
    return sender.url, sender


# How the source's stream ends: bytes kept of the third update, a reset or not, and the line
# that says it ended early (None: a whole stream, ended cleanly).
@pytest.mark.parametrize("cut, reset, problem", [
    (None, False, None),
    (20, False, "the connection ended 20 bytes into a block, inside an update"),
    (1024, False, "the stream ended inside a raw tile record"),
    (None, True, "Connection reset by peer"),
], ids=["whole", "after a record, inside a block", "inside a raw record", "reset"])
def test_a_live_recording_cut_short_says_so_and_keeps_its_files(tmp_path, cut, reset, problem):
    import sessionkit
    width, height = 199, 121
    encoder = Encoder(width, height)
    updates = [encoder.update(f) for f in sessionkit.text_frames(width, height, 2)]
    stream = b"".join(updates[:2]) + updates[2][:cut]
    url, sender = _one_shot_source(stream, width, height, reset)
    done = fbrec("record", url, tmp_path / "rec")
    sender.join(10)
    assert done.returncode == (0 if problem is None else 1), done.stderr
    if problem is not None:
        assert "fbrec record: %s: %s" % (url, problem) in done.stderr, done.stderr
    report = info(tmp_path / "rec")
    assert report["chain_ok"] and report["head"]["files"] == report["files"]
    # What arrived is recorded: the whole updates before the cut at least.
    assert recorded_stream(tmp_path / "rec")[:len(updates[0]) + len(updates[1])] == \
        updates[0] + updates[1]


def test_record_asks_for_the_compressed_stream_and_records_what_the_plain_one_gives(tmp_path):
    # The same source served twice, recorded once compressed and once --plain-stream, in files
    # of at most 4 KiB: a whole picture is more, so a compressed update is stored in pieces.
    frames = write_frames(tmp_path / "frames", 8, 160, 96, 3)
    runs = {}
    for options in ([], ["--plain-stream"]):
        server, url = start_server(tmp_path / "frames", "--fps", 10, "--clients", 1)
        rec = tmp_path / ("rec%d" % len(options))
        done = fbrec("record", url, rec, "--chunk-bytes", 4096, *options)
        assert server.wait(10) == 0
        chunks = [bytes(c.data[layout.CHUNK_HEADER_BYTES:]) for c in Reader(rec).chunks()]
        runs[bool(options)] = done.stdout, server.stderr.read(), chunks
    (said, served, chunks), (plain_said, plain_served, plain_chunks) = runs[False], runs[True]
    stream = b"".join(chunks)
    assert stream == b"".join(plain_chunks)
    assert max(len(c) for c in chunks + plain_chunks) <= 4096
    assert pictures_of(stream, 160, 96, full_range=True) == [rgba(f) for f in frames]
    wire = int(re.search(r"%d bytes of stream \((\d+) compressed on the wire\)" % len(stream),
                         said).group(1))
    assert wire < len(stream)  # noisy frames: little to gain, but never more
    assert "%d bytes of stream, " % len(stream) in plain_said
    assert "to 1 watchers, 1 of them compressed" in served
    assert "to 1 watchers, 0 of them compressed" in plain_served
