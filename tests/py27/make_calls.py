"""Writes the seeded call sequences that both flavours replay, as JSON: python3 make_calls.py OUT

Each sequence is a list of [method, args]; a byte-string argument is {"hex": ...}, and
{"dir": [names]} stands for a fresh directory holding those empty files.
"""

import json
import pathlib
import random
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
import tilestream as ts  # noqa: E402


def data(raw):
    return {"hex": bytes(raw).hex()}


def readout_calls(tiles_w, tiles_h):
    calls = [["getChanges", [ty, tiles_w]] for ty in range(tiles_h)]
    for scale in (1.0, 0.75, 0.5, 0.25, 0.0625):
        calls.append(["toRGBString", [0, 0, tiles_w, tiles_h, scale]])
    calls.append(["toRGBString", [1, 1, tiles_w - 1, 1]])
    return calls


def live_session(seed):
    """A live stream cut at random, every changed run and rectangle read after each cut."""
    rng = random.Random(seed)
    tiles_w, tiles_h = rng.randrange(1, 7), rng.randrange(1, 5)
    stream = ts.random_stream(rng, tiles_w, tiles_h, 60, bogus_share=0.1)
    stream += ts.PADDING + bytes(508) + stream[:1500]
    calls = [["createBuffer", [tiles_w * 16, tiles_h * 16]]]
    for chunk in ts.split_at_random(rng, stream, 12):
        calls.append(["record", []])
        calls.append(["videoSink", [data(chunk)]])
        calls.append(["getStats", []])
        calls += readout_calls(tiles_w, tiles_h)
    calls += [["getBlackEdges", [tiles_w * 16, tiles_h * 16]], ["toGreyscale", []],
              ["setChangedArray", []], ["toRGBString", [0, 0, tiles_w, tiles_h, 0.5]],
              ["clearbuffer", [tiles_w * 16, tiles_h * 16]], ["getBlackEdges", [16, 16]]]
    return calls


def playback_session(seed):
    """Recorded chunks of a live run, with arbitrary carry-over headers mixed in."""
    rng = random.Random(seed)
    stream = ts.random_stream(rng, 4, 3, 40)
    calls = [["createBuffer", [64, 48]]]
    for chunk in ts.split_at_random(rng, stream, 8):
        needed, size = rng.choice([(0, 0), (516, rng.randrange(516)), (rng.randrange(-9, 600), 3)])
        calls.append(["playvideo", [data(ts.recorded_chunk(needed, size, 64, 48, chunk))]])
        calls += readout_calls(4, 3)
    calls.append(["playvideo", [data(ts.recorded_chunk(0, 0, 64, 48, stream[:40])), 16]])
    return calls


def module_errors():
    """The module's own refusals and the parser failures both interpreters share."""
    head = data(b"\x07\0\0\0\x2c\x01\0\0\x3c\0\0\0")
    return [
        ["createBuffer", [-16, 16]], ["createBuffer", [0, 16]], ["createBuffer", [16, 16]], ["clearbuffer", [32, 16]],
        ["createBuffer", [2**31, 16]], ["createBuffer", [16]], ["record", [1]],
        ["videoSink", [data(b"abc"), 4]], ["videoSink", [data(b"abc"), -1]],
        ["videoSink", [data(b""), 2**31]], ["playvideo", [data(b"\0" * 8)]],
        ["playvideo", [data(ts.recorded_chunk(600, 3, 16, 16, b""))]],
        ["findrechead", [data(b"\0" * 11)]], ["findrechead", [head]],
        ["findrechead", [data(b"\xff" * 12)]],
        ["toRGBString", [0, 0, 2, 1]], ["toRGBString", [0, 1]], ["toRGBString", [0, 0, 0, 1]],
        ["toRGBString", [0, 0, 1, 0]], ["toRGBString", [0, 0, 1, 1, 0.06]], ["toRGBString", [0]],
        ["getChanges", [1, 1]], ["getChanges", [-1, 1]], ["getChanges", [0, 2**31]],
        ["toGreyscale", [1, 2]], ["getBlackEdges", [75]], ["getStats", [1, "x", None]],
        ["removefiles", [{"dir": ["3.out", "4.out", "5.out", "keep.out"]}, 3, 5, 1]],
        ["removefiles", [{"dir": ["0.out"]}, 2, 0, 0]],
        ["removefiles", [{"dir": []}, 0, 1]],
        ["removefiles", [{"hex": ("d" * 201).encode().hex()}, 0, 1, 1]],
    ]


def main():
    sequences = {"errors": module_errors()}
    for seed in range(6):
        sequences["live-%d" % seed] = live_session(seed)
        sequences["playback-%d" % seed] = playback_session(100 + seed)
    pathlib.Path(sys.argv[1]).write_text(json.dumps(sequences))


if __name__ == "__main__":
    main()
