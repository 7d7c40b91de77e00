"""The README's source map names every module of the extension and of fbrec, and nothing that
is not there. Also on the real 2.7."""

from __future__ import absolute_import

import fnmatch
import io
import os
import re

import pytest

from conftest import ROOT

# Each folder the map covers, and what counts as a module in it.
FOLDERS = {
    "fbext/": (".cpp", ".h"),
    "python/fbrec/": (".py",),
    "python/fbrec/cli/": (".py",),
    "python/fbrec/cli/web/": (".py",),
}
CODE = re.compile(r"`([^`]+)`")
FILE_NAME = re.compile(r"^[\w*.-]+\.(py|cpp|h)$")


def source_map():
    """{folder: names in backticks} of each block of the README's source map; a block starts at
    a bold line naming its folder."""
    with io.open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = re.search(r"^## Source map\n(.*?)^## ", text, re.S | re.M).group(1)
    blocks, folder = {}, None
    for line in section.splitlines():
        if line.startswith("**"):
            named = [n for n in CODE.findall(line) if n in FOLDERS]
            folder = named[0] if named else None
            if folder:
                assert folder not in blocks, "two blocks for %s" % folder
                blocks[folder] = []
        elif folder:
            blocks[folder].extend(CODE.findall(line))
    return blocks


def modules(folder, suffixes):
    path = os.path.join(ROOT, folder)
    return sorted(n for n in os.listdir(path)
                  if n.endswith(suffixes) and os.path.isfile(os.path.join(path, n)))


def named(module, names):
    # A header is named with its unit: `alloc.cpp` stands for alloc.h too.
    stem = os.path.splitext(module)[0]
    return any(fnmatch.fnmatchcase(candidate, pattern) for pattern in names
               for candidate in (module, stem + ".cpp"))


def test_every_folder_has_its_block():
    assert sorted(source_map()) == sorted(FOLDERS)


@pytest.mark.parametrize("folder", sorted(FOLDERS))
def test_every_module_has_a_line(folder):
    names = source_map()[folder]
    missing = [m for m in modules(folder, FOLDERS[folder]) if not named(m, names)]
    assert missing == [], "modules of %s missing from the README's source map" % folder


@pytest.mark.parametrize("folder", sorted(FOLDERS))
def test_every_name_is_a_file(folder):
    # A name with a folder of its own is a path from the checkout (or from this folder); a bare
    # file name or pattern must match a module here.
    present = modules(folder, FOLDERS[folder])
    stale = []
    for name in source_map()[folder]:
        if "/" in name:
            if not any(os.path.exists(os.path.join(ROOT, base, name)) for base in ("", folder)):
                stale.append(name)
        elif FILE_NAME.match(name) and not fnmatch.filter(present, name):
            stale.append(name)
    assert stale == [], "names in the source map of %s that no file has" % folder
