"""Which calls let the interpreter lock go: the cases both interpreters run."""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "stress"))

from lock_cases import test_interpreter_lock  # noqa: E402,F401
