"""The package's two wings: the library imports only the standard library, fbext and itself,
and runs on Python 2.7; the commands live in fbrec.cli. Also on the real 2.7."""

from __future__ import absolute_import

import ast
import importlib
import os
import subprocess
import sys
import sysconfig

from conftest import PACKAGE_DIR

TOP = os.path.join(PACKAGE_DIR, "fbrec")
LIBRARY = sorted(n[:-3] for n in os.listdir(TOP) if n.endswith(".py"))
STDLIB_DIR = os.path.realpath(sysconfig.get_paths()["stdlib"])


def imported(path):
    """The top-level names of every module a file imports, and the fbrec modules by full name."""
    with open(path) as f:
        tree = ast.parse(f.read(), path)
    names = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            names.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module != "__future__":
            names.add(node.module)
            if node.module == "fbrec":
                names.update("fbrec." + alias.name for alias in node.names)
    return names


def is_standard(name):
    top = name.split(".")[0]
    if hasattr(sys, "stdlib_module_names"):
        return top in sys.stdlib_module_names
    if top in sys.builtin_module_names:
        return True
    import imp
    try:
        path = imp.find_module(top)[1]
    except ImportError:
        return False
    return bool(path) and os.path.realpath(path).startswith(STDLIB_DIR)


def test_the_library_imports_only_the_standard_library_fbext_and_itself():
    allowed = set(["fbext", "fbrec"]) | set("fbrec." + m for m in LIBRARY)
    wrong = {}
    for module in LIBRARY:
        if module == "__main__":
            continue  # starts the commands, on Python 3
        others = [n for n in imported(os.path.join(TOP, module + ".py"))
                  if n not in allowed and not is_standard(n)]
        if others:
            wrong[module] = sorted(others)
    assert not wrong


def test_the_rule_itself_catches_a_command_module_and_an_extra():
    assert not is_standard("numpy") and not is_standard("PIL")
    assert is_standard("os") and is_standard("json") and is_standard("xml.dom")
    assert "fbrec.cli" in imported(os.path.join(TOP, "__main__.py"))


def test_every_library_module_imports_here():
    for module in LIBRARY:
        if module != "__main__":
            importlib.import_module("fbrec." + module)


def test_python_m_fbrec():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    process = subprocess.Popen([sys.executable, "-m", "fbrec", "--version"], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = process.communicate()
    if sys.version_info[0] >= 3:
        assert (process.returncode, out.decode()) == (0, "fbrec 0.1.0\n"), err
    else:
        # One line, no traceback: the commands need Python 3.
        assert process.returncode == 1 and not out
        assert err.decode().count("\n") == 1 and "need Python 3" in err.decode(), err
