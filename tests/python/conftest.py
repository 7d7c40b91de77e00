"""Imports the freshly built Python 3 flavour and exposes the module's exported variables.

FBEXT_PY3_DIR names the folder that holds the built module (default: build/plain/py3), and
FBEXT_PY27_SO the built Python 2.7 flavour; the test scripts set both.
"""

import ctypes
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PY3_DIR = pathlib.Path(os.environ.get("FBEXT_PY3_DIR", ROOT / "build" / "plain" / "py3"))
PY27_SO = pathlib.Path(os.environ.get("FBEXT_PY27_SO", ROOT / "build" / "plain" / "py27" / "fbext.so"))
sys.path.insert(0, str(PY3_DIR))
sys.path.insert(0, str(ROOT / "tools"))

import fbext  # noqa: E402


class ModuleState:
    """The module's exported variables, read and written through ctypes."""

    INTS = ("frameWidth", "frameHeight", "tilesWidth", "tilesHeight", "tempSize1", "tempSize2",
            "leftoverDataSize", "leftoverDataNeeded", "HasFirstTile", "hackhack", "previousMessage")
    UINTS = ("statsPadding", "statsBogus")
    POINTERS = ("frameBuffer", "changedArray", "tempBuffer1", "tempBuffer2")

    def __init__(self, path):
        object.__setattr__(self, "_lib", ctypes.CDLL(path))

    def _var(self, name):
        if name in self.INTS:
            kind = ctypes.c_int32
        elif name in self.UINTS:
            kind = ctypes.c_uint32
        elif name in self.POINTERS:
            kind = ctypes.c_void_p
        else:
            raise AttributeError(name)
        return kind.in_dll(self._lib, name)

    def __getattr__(self, name):
        return self._var(name).value

    def __setattr__(self, name, value):
        self._var(name).value = value

    def frame(self):
        """The framebuffer's bytes: frameWidth x frameHeight pixels of R, G, B, A."""
        size = self.frameWidth * self.frameHeight * 4
        return ctypes.string_at(self.frameBuffer, size) if size else b""

    def pixel(self, x, y):
        offset = (y * self.frameWidth + x) * 4
        return ctypes.string_at(self.frameBuffer + offset, 4)

    def changed(self):
        count = self.tilesWidth * self.tilesHeight
        return ctypes.string_at(self.changedArray, count) if count else b""

    def set_changed(self, data):
        ctypes.memmove(self.changedArray, bytes(data), len(data))

    def buffer(self, name, size):
        return ctypes.string_at(ctypes.c_void_p.in_dll(self._lib, name).value, size)

    def leftover(self):
        return bytes((ctypes.c_ubyte * 516).in_dll(self._lib, "leftoverData"))

    def previous_data(self):
        return bytes((ctypes.c_ubyte * 2048).in_dll(self._lib, "previousData"))

    def carry_over(self):
        return (self.leftoverDataNeeded, self.leftoverDataSize)

    def decoder_snapshot(self):
        """Everything a decoding run leaves behind that a second run must reproduce."""
        needed, size = self.carry_over()
        return (self.frame(), self.changed(), self.statsPadding, self.statsBogus, needed, size,
                self.leftover()[:size])

    def reset_decoder(self):
        for name in ("leftoverDataSize", "leftoverDataNeeded", "statsPadding", "statsBogus",
                     "HasFirstTile"):
            setattr(self, name, 0)


STATE = ModuleState(fbext.__file__)


def run_fresh(script, env=None):
    """Runs a script in a new interpreter that imports the same build (module state fresh)."""
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PY3_DIR), str(ROOT / "tools")]))
    environment.update(env or {})
    return subprocess.run([sys.executable, "-c", script], env=environment, check=True,
                          capture_output=True, text=True)


@pytest.fixture
def state():
    """A fresh, empty decoder state; the frame store is the test's to create."""
    STATE.reset_decoder()
    yield STATE
    STATE.reset_decoder()
