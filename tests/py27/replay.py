"""Replays call sequences on whichever flavour this interpreter imports and prints, as JSON, what
each call gave and what it left behind: python replay.py CALLS.json (Python 2.7 and 3).

A failure is recorded by exception type; the module's own ValueError messages are kept, the
interpreters' parser messages differ and are not.
"""

import ctypes
import hashlib
import json
import os
import shutil
import sys
import tempfile

import fbext

STATE = ctypes.CDLL(fbext.__file__)


def variable(kind, name):
    return kind.in_dll(STATE, name).value


def snapshot():
    width, height = variable(ctypes.c_int32, "frameWidth"), variable(ctypes.c_int32, "frameHeight")
    tiles = variable(ctypes.c_int32, "tilesWidth") * variable(ctypes.c_int32, "tilesHeight")
    frame = ctypes.string_at(variable(ctypes.c_void_p, "frameBuffer"), width * height * 4) if tiles else b""
    changed = ctypes.string_at(variable(ctypes.c_void_p, "changedArray"), tiles) if tiles else b""
    counters = [variable(ctypes.c_int32, name) for name in ("leftoverDataNeeded", "leftoverDataSize",
                                                               "HasFirstTile")]
    return [hashlib.sha1(frame).hexdigest(), bytearray(changed).hex() if hasattr(bytearray, "hex")
            else changed.encode("hex"), counters]


def to_bytes(text):
    return bytes(bytearray.fromhex(text))


def plain(value, folder):
    """The result in JSON terms: byte strings as hex, the scratch folder's name as <dir>."""
    if isinstance(value, (tuple, list)):
        return [plain(item, folder) for item in value]
    if isinstance(value, bytes):
        if folder:
            value = value.replace(folder.encode(), b"<dir>")
        return {"hex": bytearray(value).hex() if hasattr(bytearray, "hex") else value.encode("hex")}
    return value


def argument(arg, folders):
    if isinstance(arg, dict) and "hex" in arg:
        return to_bytes(arg["hex"])
    if isinstance(arg, dict):
        folder = tempfile.mkdtemp()
        for name in arg["dir"]:
            open(os.path.join(folder, name), "w").close()
        folders.append(folder)
        return folder.encode() if sys.version_info[0] >= 3 else folder
    return arg


def call(name, args):
    folders = []
    real = [argument(arg, folders) for arg in args]
    folder = folders[0] if folders else None
    try:
        result = {"ok": plain(getattr(fbext, name)(*real), folder)}
    except ValueError as error:
        result = {"raised": "ValueError", "message": str(error)}
    except Exception as error:
        result = {"raised": type(error).__name__}
    left = sorted(os.listdir(folder)) if folder else None
    for each in folders:
        shutil.rmtree(each)
    return [result, left, snapshot()]


def main():
    with open(sys.argv[1]) as f:
        sequences = json.load(f)
    out = {}
    for key in sorted(sequences):
        fbext.createBuffer(16, 16)
        fbext.getStats()
        out[key] = [call(name, args) for name, args in sequences[key]]
    json.dump(out, sys.stdout, sort_keys=True)


if __name__ == "__main__":
    main()
