"""Seeded live streams, recorded chunks and the module's refusals, replayed in the real 2.7 and in
Python 3: every call must give the same result or exception and leave the same frame, changed
tiles and carry-over behind."""

import json
import os
import subprocess
import sys

import pytest

from conftest import HERE, PY27_DIR, PY3, PY3_DIR, replay


@pytest.fixture(scope="module")
def replays(tmpdir_factory):
    calls_path = str(tmpdir_factory.mktemp("calls").join("calls.json"))
    subprocess.check_call([PY3, os.path.join(HERE, "make_calls.py"), calls_path])
    with open(calls_path) as f:
        sequences = json.load(f)
    return sequences, replay(sys.executable, PY27_DIR, calls_path), replay(PY3, PY3_DIR, calls_path)


def test_both_flavours_run_in_their_own_interpreter():
    version = subprocess.check_output([PY3, "-c", "import sys, fbext; print(sys.version_info[0])"],
                                      env=dict(os.environ, PYTHONPATH=PY3_DIR))
    assert version.strip() == b"3" and sys.version_info[:2] == (2, 7)


def test_every_call_gives_the_same_result_and_leaves_the_same_state(replays):
    sequences, py27, py3 = replays
    assert sorted(py27) == sorted(py3) == sorted(sequences)
    for key in sorted(sequences):
        for index, (call, got27, got3) in enumerate(zip(sequences[key], py27[key], py3[key])):
            assert got27 == got3, "%s call %d: %s%r" % (key, index, call[0], tuple(call[1])[:3])
        assert len(py27[key]) == len(py3[key]) == len(sequences[key])


def test_the_sequences_reach_every_outcome(replays):
    # Equal results prove little if both sides only failed: each kind of outcome must occur.
    sequences, py27, _ = replays
    outcomes = {}
    frames = set()
    for key in sequences:
        for (name, _), (result, _, state) in zip(sequences[key], py27[key]):
            outcomes.setdefault(name, set()).add(result.get("raised", "ok"))
            frames.add(state[0])
            if name == "getChanges" and result.get("ok"):
                outcomes.setdefault("runs", set()).add("ok")
    assert all("ok" in kinds for kinds in outcomes.values()), outcomes
    for name in ("videoSink", "playvideo", "toRGBString", "getChanges", "createBuffer",
                 "findrechead", "removefiles"):
        assert "ValueError" in outcomes[name], name
    assert len(frames) > 2 * len(sequences)  # frames change within a sequence, not only between
