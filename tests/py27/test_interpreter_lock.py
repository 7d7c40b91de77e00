"""Which calls let the interpreter lock go: the cases both interpreters run."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "stress"))

from lock_cases import test_interpreter_lock  # noqa: E402,F401
