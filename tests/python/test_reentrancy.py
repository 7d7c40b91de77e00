"""Python code that runs in the middle of a call: the cases that the real 2.7 interpreter runs
as a plain script (scripts/reentrancy.sh), here under pytest."""

import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "reentrancy"))

import cases  # noqa: E402


@pytest.mark.parametrize("case", cases.CASES, ids=lambda case: case.__name__)
def test_python_code_inside_a_call(state, case):
    case()
