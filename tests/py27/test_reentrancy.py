"""Python code that runs in the middle of a call: the cases both interpreters run."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "reentrancy"))

from cases import test_python_code_inside_a_call  # noqa: E402,F401
