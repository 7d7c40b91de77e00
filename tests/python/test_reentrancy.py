"""Python code that runs in the middle of a call: the cases both interpreters run."""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "reentrancy"))

from cases import test_python_code_inside_a_call  # noqa: E402,F401
