"""Runs the fbrec command the way a user does: a new interpreter, `python -m fbrec`."""

import json
import os
import subprocess
import sys
import time

import pytest

from conftest import MODULE_DIR, PACKAGE_DIR

STARTED = []


def environment(changes=None):
    """The tests' environment for fbrec, with changes (NAME: value, or None to remove NAME)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([MODULE_DIR, PACKAGE_DIR]))
    env.pop("DISPLAY", None)
    for name, value in (changes or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def fbrec(*args, check=None, timeout=60, stdin=b"", env=None):
    """Runs fbrec ARGS to its end, stdin given as bytes: CompletedProcess with text output;
    check=N asserts exit status N; env as for environment()."""
    done = subprocess.run([sys.executable, "-m", "fbrec"] + [str(a) for a in args], input=stdin,
                          env=environment(env), capture_output=True, timeout=timeout)
    done.stdout, done.stderr = done.stdout.decode(), done.stderr.decode()
    assert "Traceback" not in done.stderr, done.stderr
    if check is not None:
        assert done.returncode == check, (done.returncode, done.stdout, done.stderr)
    return done


def start_fbrec(*args, env=None):
    """fbrec ARGS, started (env as for environment()); a test's processes still running at its
    end are killed."""
    process = subprocess.Popen([sys.executable, "-m", "fbrec"] + [str(a) for a in args],
                               env=environment(env), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    STARTED.append(process)
    return process


@pytest.fixture(autouse=True)
def end_started_processes():
    yield
    while STARTED:
        process = STARTED.pop()
        if process.poll() is None:
            process.kill()
        process.communicate(timeout=10)


def start_server(*args):
    """fbrec serve ARGS, started and listening: (process, url)."""
    server = start_fbrec("serve", *args)
    line = server.stdout.readline()
    assert line.startswith("listening on tcp://127.0.0.1:"), (line, server.stderr.read())
    return server, line.split()[2]


def info(directory, check=0):
    return json.loads(fbrec("info", directory, "--json", check=check).stdout)


def wait_for_first_file(directory, process, timeout=20.0):
    """Waits until the recorder `process` has written the first data file of `directory`."""
    deadline = time.time() + timeout
    while not os.path.exists(os.path.join(str(directory), "0.out")):
        assert process.poll() is None, process.communicate()
        assert time.time() < deadline, "no first file in %s" % directory
        time.sleep(0.02)
