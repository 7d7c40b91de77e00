"""--mask-text on a real session: a word typed into an xterm on Xvfb, read by fbrec index --text,
is black in what export, snapshot and cut make while it is on screen, and the words beside it
are left as they were; without a text catalogue the commands say how to make one."""

import difflib
import json
import os
import re
import shutil
import subprocess
import time
import urllib.error
import urllib.request

import numpy as np
import pytest
from PIL import Image

import sessionkit
from tool import fbrec, start_fbrec
from xscreen import XScreen, without_preload

needs_reader = pytest.mark.skipif(shutil.which("tesseract") is None or
                                  shutil.which("xdotool") is None,
                                  reason="needs Debian's tesseract-ocr and xdotool")
SECRET, KEPT = "marmalade", "harbour"


@pytest.fixture(scope="module")
def session(tmp_path_factory):
    """A recording in ROOT, indexed: the secret typed among other words, shown to the end."""
    root = tmp_path_factory.mktemp("root")
    screen = XScreen((480, 160), [["xterm", "-fa", "Mono", "-fs", "12", "-geometry", "50x6+0+0"]],
                     settle_seconds=2)
    env = dict(without_preload(), DISPLAY=screen.display)
    try:
        recorder = start_fbrec("record", "screen" + screen.display, root / "typed", "--fps", 10)
        time.sleep(1.5)
        subprocess.run(["xdotool", "type", "--delay", "30", "echo %s %s" % (KEPT, SECRET)],
                       env=env, check=True)
        subprocess.run(["xdotool", "key", "Return"], env=env, check=True)
        time.sleep(3)
        recorder.terminate()
        recorder.communicate(timeout=20)
    finally:
        screen.close()
    fbrec("index", "--text", root, check=0, timeout=300)
    hits = [json.loads(line) for line in
            fbrec("search", SECRET, root, "--json", check=0).stdout.splitlines()]
    assert hits, "the index did not read the secret"
    return root / "typed", hits


def read(path):
    done = subprocess.run(["tesseract", str(path), "-", "--psm", "6"], capture_output=True,
                          text=True, check=True)
    return done.stdout


def reads_like(text, word):
    """Whether OCR read word in text, allowing a letter's slip: beside a black box tesseract
    may spell "harbour" as "harbor", although its pixels are the same in both pictures."""
    return any(difflib.SequenceMatcher(None, token, word).ratio() >= 0.8
               for token in re.findall(r"\w+", text))


def rgb(path):
    return np.array(Image.open(path).convert("RGB")).astype(int)


def changed_to_black(plain, masked):
    """The pixels where masked differs from plain, each black in masked."""
    differ = (plain != masked).any(axis=2)
    assert (masked[differ] == 0).all()
    return differ


@needs_reader
def test_the_word_is_black_in_snapshot_export_and_cut_and_the_rest_kept(session, tmp_path):
    rec, hits = session
    # Both spellings of a pattern: a regular expression, and one matching nothing.
    masking = ["--mask-text", SECRET[:4] + r"\w+", "--mask-text", "nowhere[0-9]"]
    end = max(h["until"] for h in hits) - 0.01  # search rounds to the millisecond
    plain, masked = tmp_path / "plain.png", tmp_path / "masked.png"
    fbrec("snapshot", rec, plain, "--at", end, check=0)
    fbrec("snapshot", rec, masked, "--at", end, *masking, check=0)
    differ = changed_to_black(rgb(plain), rgb(masked))
    assert differ.any()
    # Only the word's boxes: they lie inside the lines the index found it in (the command
    # typed, and what it printed).
    lines = np.zeros(differ.shape, bool)
    for x, y, w, h in (hit["rect"] for hit in hits):
        lines[max(y - 4, 0):y + h + 4, max(x - 4, 0):x + w + 4] = True
    assert not (differ & ~lines).any()
    assert SECRET in read(plain) and SECRET not in read(masked)
    assert reads_like(read(masked), KEPT)

    # Every exported frame: black where it differs, and differing while the word is shown.
    for kind in ("plain", "masked"):
        fbrec("export", rec, str(tmp_path / kind) + "/", "--fps", 2, *(masking if kind == "masked" else []),
              check=0)
    names = sorted(os.listdir(tmp_path / "plain"))
    assert names == sorted(os.listdir(tmp_path / "masked"))
    for k, name in enumerate(names):
        differ = changed_to_black(rgb(tmp_path / "plain" / name), rgb(tmp_path / "masked" / name))
        seconds = k / 2.0
        if any(h["seconds"] + 0.01 < seconds < h["until"] - 0.01 for h in hits):
            assert differ.any(), seconds
        elif all(seconds < h["seconds"] for h in hits):
            assert not differ.any(), seconds

    # A cut takes the word out of its bytes: its own picture, given no mask, is the masked one.
    cut, shown = tmp_path / "cut", tmp_path / "cut.png"
    fbrec("cut", rec, cut, "--from", 0, "--to", end, *masking, check=0)
    fbrec("snapshot", cut, shown, "--at", end, check=0)
    assert np.array_equal(rgb(shown), rgb(masked))


def unread(tmp_path):
    """A recording whose text no index has read."""
    rec = tmp_path / "rec"
    sessionkit.write_timed_recording(str(rec), 128, 96, sessionkit.text_frames(128, 96, 2),
                                     [0.0, 1.0], 2.0)
    return rec


@pytest.mark.parametrize("command, args", [
    ("snapshot", ["{out}.png"]), ("export", ["{out}.gif"]), ("contact-sheet", ["{out}.png"]),
    ("cut", ["{out}", "--from", "0", "--to", "1"])])
def test_without_a_text_catalogue_the_command_says_how_to_make_one(tmp_path, command, args):
    rec = unread(tmp_path)
    out = str(tmp_path / "out")
    done = fbrec(command, rec, *[a.format(out=out) for a in args], "--mask-text", "x", check=1)
    assert "fbrec index --text" in done.stderr and len(done.stderr.splitlines()) == 1
    assert not any(n.startswith("out") for n in os.listdir(tmp_path))


@pytest.mark.parametrize("args, said", [
    (["--mask-text", "a[b"], "not a regular expression"),
    (["--mask-text", "x", "tcp://127.0.0.1:9"], "live source")])
def test_refusals_of_mask_text_are_usage_errors(tmp_path, args, said):
    rec = unread(tmp_path)
    where = args.pop() if len(args) == 3 else rec
    done = fbrec("web", where, "--port", 0, *args, check=2)
    assert said in done.stderr


@needs_reader
def test_the_web_player_of_a_folder_masks_each_recording_by_its_own_text(session, tmp_path):
    # ROOT holds the indexed recording and one whose text was never read: that one is not
    # shown rather than shown unmasked.
    pytest.importorskip("aiohttp")
    from test_cli_web import _start_web, _stop
    rec, hits = session
    root = rec.parent
    unread(root / "later") if not (root / "later").exists() else None
    masking = ["--mask-text", SECRET[:4] + r"\w+"]
    process, url = _start_web(root, *masking)
    try:
        with urllib.request.urlopen(url + "thumb/typed", timeout=60) as reply:
            at, scale = reply.headers["X-Fbrec-At"], reply.headers["X-Fbrec-Scale"]
            (tmp_path / "thumb.png").write_bytes(reply.read())
        fbrec("snapshot", rec, tmp_path / "want.png", "--at", at, "--scale", scale, *masking,
              check=0)
        fbrec("snapshot", rec, tmp_path / "plain.png", "--at", at, "--scale", scale, check=0)
        assert np.array_equal(rgb(tmp_path / "thumb.png"), rgb(tmp_path / "want.png"))
        assert changed_to_black(rgb(tmp_path / "plain.png"), rgb(tmp_path / "thumb.png")).any()
        with urllib.request.urlopen(url + "export/typed?format=.png", timeout=120) as reply:
            (tmp_path / "web.png").write_bytes(reply.read())
        with Image.open(tmp_path / "web.png") as exported:
            exported.seek(exported.n_frames - 1)
            exported.convert("RGB").save(tmp_path / "last.png")
        end = max(h["until"] for h in hits) - 0.01
        fbrec("snapshot", rec, tmp_path / "end.png", "--at", end, *masking, check=0)
        assert np.array_equal(rgb(tmp_path / "last.png"), rgb(tmp_path / "end.png"))
        with pytest.raises(urllib.error.HTTPError) as raised:
            urllib.request.urlopen(url + "thumb/later", timeout=60)
        assert raised.value.code == 404
    finally:
        _stop(process)
