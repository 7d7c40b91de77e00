"""Puts the package and a built module on the path, for Python 3 and Python 2.7 alike.

FBEXT_PY3_DIR (Python 3) or FBEXT_PY27_DIR (Python 2.7) names the folder holding the built
module; the default is build/plain/py3 or build/plain/py27.
"""

from __future__ import absolute_import

import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if sys.version_info[0] >= 3:
    MODULE_DIR = os.environ.get("FBEXT_PY3_DIR", os.path.join(ROOT, "build", "plain", "py3"))
else:
    MODULE_DIR = os.environ.get("FBEXT_PY27_DIR", os.path.join(ROOT, "build", "plain", "py27"))
MODULE_DIR = os.path.abspath(MODULE_DIR)
PACKAGE_DIR = os.path.join(ROOT, "python")
sys.path[:0] = [MODULE_DIR, PACKAGE_DIR]

if sys.version_info[0] < 3:
    # Tests that run the command layer or need Python 3 libraries stay on Python 3.
    collect_ignore_glob = ["test_cli_*.py", "test_e2e_*.py", "test_bad_input.py",
                           "test_long_*.py"]
else:
    from tool import end_started_processes  # noqa: F401,E402 (an autouse fixture)
