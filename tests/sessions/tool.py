"""Runs the fbrec command the way a user does: a new interpreter, `python -m fbrec`."""

import json
import os
import subprocess
import sys

from conftest import MODULE_DIR, PACKAGE_DIR


def environment():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([MODULE_DIR, PACKAGE_DIR]))
    env.pop("DISPLAY", None)
    return env


def fbrec(*args, check=None, timeout=60):
    """Runs fbrec ARGS to its end: CompletedProcess; check=N asserts exit status N."""
    done = subprocess.run([sys.executable, "-m", "fbrec"] + [str(a) for a in args],
                          env=environment(), capture_output=True, text=True, timeout=timeout)
    assert "Traceback" not in done.stderr, done.stderr
    if check is not None:
        assert done.returncode == check, (done.returncode, done.stdout, done.stderr)
    return done


def start_fbrec(*args):
    return subprocess.Popen([sys.executable, "-m", "fbrec"] + [str(a) for a in args],
                            env=environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def start_server(*args):
    """fbrec serve ARGS, started and listening: (process, url)."""
    server = start_fbrec("serve", *args)
    line = server.stdout.readline()
    assert line.startswith("listening on tcp://127.0.0.1:"), (line, server.stderr.read())
    return server, line.split()[2]


def info(directory, check=0):
    return json.loads(fbrec("info", directory, "--json", check=check).stdout)
