"""A byte string whose bytes another thread can move (an array.array, a buffer over a mutable
object, an mmap): a call that finds the module lock taken keeps the interpreter lock while it
waits and works, so nothing resizes the object under the pointer it holds. A str's call lets it
go, which shows that the call did wait."""

import subprocess
import sys

import pytest

from conftest import HERE, PY27_DIR, child_env

ROUNDS = 20
MUTABLE = ["array.array", "buffer of an array.array", "buffer of a bytearray", "mmap"]


def resizes_during_call(method, kind):
    """How many of ROUNDS calls the resizer ran in (resize_while_waiting.py, in a process of its
    own: a read of freed bytes ends it under AddressSanitizer, or with a crash or a wrong result)."""
    child = subprocess.Popen([sys.executable, "%s/resize_while_waiting.py" % HERE, method, kind, str(ROUNDS)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env(PY27_DIR))
    out, err = child.communicate()
    assert child.returncode == 0, err.decode("utf-8", "replace")
    return int(out)


@pytest.mark.parametrize("method", ["videoSink", "playvideo"])
def test_a_waiting_call_on_a_str_lets_the_interpreter_lock_go(method):
    assert resizes_during_call(method, "str") > 0


@pytest.mark.parametrize("method", ["videoSink", "playvideo"])
@pytest.mark.parametrize("kind", MUTABLE)
def test_a_waiting_call_on_movable_bytes_keeps_the_interpreter_lock(method, kind):
    assert resizes_during_call(method, kind) == 0
