"""Bad input gives one line naming the file or peer, a non-zero exit status when the job could
not be done, and never loses what was already recorded."""

import os
import socket
import struct
import subprocess
import threading

import pytest

from fbrec.live import greeting
from fbrec.stream import raw

from tool import fbrec, info


@pytest.fixture
def recording(tmp_path):
    """A small sound recording of the synthetic session, from a raw stream file."""
    stream = tmp_path / "stream.bin"
    fbrec("serve", "synthetic", "--write", stream, check=0)
    fbrec("record", stream, tmp_path / "rec", "--size", "640x480", "--chunk-bytes", 16384, check=0)
    return tmp_path / "rec"


def one_line(done):
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1, done.stderr
    return lines[0]


def test_usage_and_file_problems(tmp_path, recording):
    (tmp_path / "empty").mkdir()
    (tmp_path / "short").mkdir()
    (tmp_path / "short" / "head").write_bytes(b"12345")
    (tmp_path / "taken.png").write_bytes(b"x")
    cases = [
        (["info", tmp_path / "none"], 1, "fbrec info: %s: no such directory" % (tmp_path / "none")),
        (["info", tmp_path / "empty"], 1,
         "fbrec info: %s: not a recording (no head file 'head')" % (tmp_path / "empty")),
        (["info", tmp_path / "short"], 1,
         "fbrec info: %s: 5 bytes, a head file has 12" % (tmp_path / "short" / "head")),
        (["snapshot", recording, tmp_path / "taken.png"], 1,
         "fbrec snapshot: %s: exists (--force overwrites it)" % (tmp_path / "taken.png")),
        (["snapshot", tmp_path / "empty", tmp_path / "new.png"], 1,
         "fbrec snapshot: %s: not a recording (no head file 'head')" % (tmp_path / "empty")),
        (["record", tmp_path / "missing.bin", tmp_path / "r1", "--size", "64x48"], 1,
         "fbrec record: %s: No such file or directory" % (tmp_path / "missing.bin")),
        (["record", tmp_path / "taken.png", recording, "--size", "64x48"], 1,
         "fbrec record: %s: already a recording (--force replaces it)" % recording),
        (["record", tmp_path / "taken.png", tmp_path / "r2"], 2, "--size WxH is needed"),
        (["record", "tcp://127.0.0.1", tmp_path / "r3"], 1,
         "fbrec record: tcp://127.0.0.1: not of the form tcp://host:port"),
        # One scale type for every command: 0.05 once ended in a traceback in snapshot.
        (["snapshot", recording, tmp_path / "new.png", "--scale", "2"], 2, "must be from 0.0625 to 1"),
        (["snapshot", recording, tmp_path / "new.png", "--scale", "0.05"], 2,
         "must be from 0.0625 to 1"),
        (["snapshot", recording, tmp_path / "new.txt"], 2, "unknown picture suffix .txt"),
        (["record", "-", tmp_path / "r4", "--size", "64by48"], 2, "is not WIDTHxHEIGHT"),
        (["record", "-", tmp_path / "r7", "--size", "1920x1601"], 1, "fbrec record: %s: cannot "
         "record a frame size 1920x1601 outside 1x1 to 1920x1600" % (tmp_path / "r7")),
        (["serve", "synthetic", "--write", tmp_path / "r5" / "stream.bin"], 1,
         "fbrec serve: %s: No such file or directory" % (tmp_path / "r5" / "stream.bin")),
        (["serve", "synthetic", "--write", tmp_path / "s.bin", "--last-frame",
          tmp_path / "r6" / "last"], 1, "fbrec serve: %s: No such file or directory"
         % (tmp_path / "r6" / "last")),
    ]
    for args, status, message in cases:
        done = fbrec(*args)
        assert done.returncode == status, (args, done.stderr)
        assert message in done.stderr.strip().splitlines()[-1], (args, done.stderr)
        if status == 1:
            assert one_line(done).startswith("fbrec ")
    assert not any((tmp_path / name).exists()
                   for name in ("r1", "r2", "r3", "r4", "r5", "r6", "r7", "new.png"))
    assert info(recording)["chain_ok"]


class OneShotPeer(object):
    """A loopback TCP peer that sends the given bytes to its first client and hangs up."""

    def __init__(self, payload):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.url = "tcp://127.0.0.1:%d" % self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, args=(payload,), daemon=True)
        self.thread.start()

    def _serve(self, payload):
        conn, _ = self.listener.accept()
        try:
            conn.sendall(payload)
        finally:
            conn.close()
            self.listener.close()


GRID = greeting(64, 48)
WHOLE_TILE = raw(1, 1, bytes(range(256)) * 2)


@pytest.mark.parametrize("payload, message, recorded", [
    (b"HTTP/1.0 400 Bad Request\r\n\r\n", "not a tile-stream source (greeting starts b'HTTP'", False),
    (b"FBT", "closed the connection after 3 bytes, before its 12-byte greeting", False),
    (b"FBTS" + struct.pack("<II", 1921, 10), "greeting gives frame size 1921x10 outside 1x1 to 1920x1600",
     False),
    (GRID + WHOLE_TILE + WHOLE_TILE[:300],
     "the stream ended inside a raw tile record (300 of 516 bytes); the rest is recorded", True),
    (GRID + bytes(range(256)) * 40, "35 tile records outside the 64x48 grid", True),
])
def test_a_misbehaving_source_is_named_and_what_came_is_kept(tmp_path, payload, message, recorded):
    peer = OneShotPeer(payload)
    done = fbrec("record", peer.url, tmp_path / "rec", check=1)
    assert ("fbrec record: %s: %s" % (peer.url, message)) in done.stderr, done.stderr
    assert (tmp_path / "rec").exists() == recorded
    if recorded:
        report = info(tmp_path / "rec")
        assert report["chain_ok"] and report["stream_bytes"] == len(payload) - len(GRID)


def test_a_full_disk_ends_the_recording_and_keeps_what_was_written(tmp_path):
    disk = tmp_path / "disk"
    disk.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(disk)],
                             capture_output=True)
    if mounted.returncode:
        pytest.skip("cannot mount a small tmpfs here: %s" % mounted.stderr.decode().strip())
    try:
        stream = tmp_path / "stream.bin"
        fbrec("serve", "synthetic", "--write", stream, check=0)
        done = fbrec("record", stream, disk / "rec", "--size", "640x480", "--chunk-bytes", 8192,
                     check=1)
        assert "No space left on device; the recording ends before it" in done.stderr
        report = info(disk / "rec")
        assert report["chain_ok"] and report["present"] == report["files"] > 10
        assert report["stream_bytes"] == report["present"] * 8192
        assert not [n for n in os.listdir(disk / "rec") if n.startswith(".tmp-")]
    finally:
        subprocess.run(["umount", str(disk)], check=True)


def test_a_missing_extra_names_what_to_install():
    from fbrec.errors import FbrecError
    from fbrec.cli.extras import need
    assert need("json", "image").dumps(1) == "1"
    with pytest.raises(FbrecError) as error:
        need("PIL_not_installed_here.Image", "image")
    assert str(error.value) == ('this needs PIL_not_installed_here: pip install ".[image]" '
                                '(or pip install PIL_not_installed_here)')


@pytest.mark.parametrize("name, format", [("shot.jpg", "JPEG"), ("shot.JPEG", "JPEG"),
                                          ("shot.webp", "WEBP"), ("shot.bmp", "BMP"),
                                          ("shot.png", "PNG")])
def test_a_picture_is_written_in_the_format_its_suffix_names(tmp_path, recording, name, format):
    # A .jpg once held PNG bytes.
    from PIL import Image
    fbrec("snapshot", recording, tmp_path / name, check=0)
    fbrec("contact-sheet", recording, tmp_path / ("sheet-" + name), "--grid", "2x1", check=0)
    for path in (tmp_path / name, tmp_path / ("sheet-" + name)):
        with Image.open(path) as image:
            assert image.format == format


def test_a_reader_that_goes_away_ends_the_command_quietly(recording):
    # fbrec info REC | head -0: the pipe's reader has gone before anything is written.
    from tool import environment
    import sys
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        done = subprocess.run([sys.executable, "-m", "fbrec", "info", str(recording)], stdout=write_end,
                              stderr=subprocess.PIPE, env=environment(), timeout=60)
    finally:
        os.close(write_end)
    assert (done.returncode, done.stderr) == (141, b"")


def test_a_clock_claiming_centuries_is_refused_before_any_work(tmp_path, recording):
    # A head's seconds are the clock of a recording without a times file: 2^32-1 of them once
    # made an animation run on for ever holding its pictures still, and a PNG directory write
    # ten a second.
    import struct
    head = recording / "head"
    first, count, _ = struct.unpack("<III", head.read_bytes())
    head.write_bytes(struct.pack("<III", first, count, 2 ** 32 - 1))
    (recording / "times").unlink()
    for out, message in [("x.gif", "only to hold pictures still"), ("frames/", "at 10 frames a second"),
                         ("x.webp", "--idle-limit cuts the idle gaps")]:
        done = fbrec("export", recording, os.path.join(str(tmp_path), out), timeout=60)
        assert done.returncode == 2 and message in done.stderr.splitlines()[-1], done.stderr
        assert not (tmp_path / out).exists()
    fbrec("export", recording, tmp_path / "x.gif", "--idle-limit", "5", check=0, timeout=60)
