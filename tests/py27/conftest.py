"""The 2.7 flavour in the real Python 2.7, compared with the Python 3 flavour (run with pytest 4.6).

FBEXT_PY27_DIR names the folder that holds the 2.7 flavour's fbext.so (default
build/plain/py27), FBEXT_PY3 the Python 3 interpreter and FBEXT_PY3_DIR the folder of the
Python 3 flavour it imports (default build/plain/py3; empty when that interpreter has the
module installed).
"""

import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PY27_DIR = os.environ.get("FBEXT_PY27_DIR", os.path.join(ROOT, "build", "plain", "py27"))
PY3 = os.environ.get("FBEXT_PY3", "python3")
PY3_DIR = os.environ.get("FBEXT_PY3_DIR", os.path.join(ROOT, "build", "plain", "py3"))
sys.path.insert(0, PY27_DIR)

import fbext  # noqa: E402

assert os.path.dirname(os.path.abspath(fbext.__file__)) == os.path.abspath(PY27_DIR), fbext.__file__


def child_env(module_dir):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    if module_dir:
        env["PYTHONPATH"] = module_dir
    return env


def replay(python, module_dir, calls_path):
    """What the flavour that `python` imports from module_dir makes of the calls, in a fresh process."""
    out = subprocess.check_output([python, os.path.join(HERE, "replay.py"), calls_path],
                                  env=child_env(module_dir))
    return json.loads(out.decode("ascii"))
