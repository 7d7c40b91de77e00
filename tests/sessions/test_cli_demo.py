"""The README's loop: live source, record, info, snapshot."""

import subprocess
import sys

from PIL import Image

from conftest import ROOT
from tool import environment


def test_session_demo_records_and_pictures_the_synthetic_session(tmp_path):
    done = subprocess.run([sys.executable, str(ROOT + "/examples/session_demo.py"), "--out", str(tmp_path)],
                          env=environment(), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "chain        ok" in done.stdout
    assert "recording in %s/recording, its last frame in %s/last.png" % (tmp_path, tmp_path) in done.stdout
    assert Image.open(str(tmp_path / "last.png")).size == (640, 480)
