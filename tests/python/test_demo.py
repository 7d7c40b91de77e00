"""The README's main job runs and paints what the framebuffer holds."""

import os
import pathlib
import subprocess
import sys

from conftest import PY3_DIR, ROOT


def test_demo_writes_both_pictures(tmp_path):
    env = dict(os.environ, PYTHONPATH=f"{PY3_DIR}:{ROOT / 'python'}")
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "demo.py"), "--out", str(tmp_path),
                          "--scale", "0.75"], env=env, check=True, capture_output=True, text=True).stdout
    assert "the painted canvas matches the frame" in out
    for name in ("frame.png", "frame-small.png"):
        assert pathlib.Path(tmp_path, name).read_bytes().startswith(b"\x89PNG")
