"""Byte strings whose bytes another thread can move (an array.array, a buffer over a mutable
object, an mmap): a call that finds the module lock taken lets the interpreter lock go while it
waits, as a str's call does, yet decodes the bytes it was given although another thread rewrites
and resizes them meanwhile; without memory for a copy of them it keeps the interpreter lock."""

import ctypes
import os
import subprocess
import sys

import pytest

import fbext
from conftest import HERE, PY27_DIR, child_env

sys.path.insert(0, os.path.join(HERE, os.pardir, "stress"))
from byte_strings import KINDS, MOVABLE  # noqa: E402

ROUNDS = 20
METHODS = ["videoSink", "playvideo"]

try:
    ctypes.c_int32.in_dll(ctypes.CDLL(fbext.__file__), "fbextFailAllocation")
    FAULT_INJECTION = True
except ValueError:
    FAULT_INJECTION = False


def resizes_during_call(method, kind, *options):
    """How many of ROUNDS calls the resizer ran in, and how many found no memory for a copy
    (resize_while_waiting.py, in a process of its own: decoding bytes other than those given ends
    it, as a read of freed bytes does under AddressSanitizer). A call that did not have to wait
    (the holder was done first, on a busy machine) counts in neither."""
    child = subprocess.Popen([sys.executable, "%s/resize_while_waiting.py" % HERE, method, kind, str(ROUNDS)]
                             + list(options), stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env(PY27_DIR))
    out, err = child.communicate()
    assert child.returncode == 0, err.decode("utf-8", "replace")
    return [int(count) for count in out.split()]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("kind", KINDS)
def test_a_waiting_call_lets_the_interpreter_lock_go_and_decodes_what_it_was_given(method, kind):
    during, _ = resizes_during_call(method, kind)
    assert during > 0


@pytest.mark.skipif(not FAULT_INJECTION, reason="built without allocation-failure injection")
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("kind", MOVABLE)
def test_without_memory_for_a_copy_a_waiting_call_keeps_the_interpreter_lock(method, kind):
    during, copies_failed = resizes_during_call(method, kind, "--fail-copy")
    assert (during, copies_failed > 0) == (0, True)
