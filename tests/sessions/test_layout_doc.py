"""docs/layout.md states the layout that fbrec.layout writes and reads: its file names, the
byte fields of each file, and the value of every constant. Also on the real 2.7."""

from __future__ import absolute_import

import ast
import importlib
import io
import os
import re
import struct
import zlib

import pytest

from fbrec import datafile, layout, marks

from conftest import ROOT

DOC = os.path.join(ROOT, "docs", "layout.md")
CODE = re.compile(r"`([^`]*)`")
# What each structure's packer makes of sample field values: (bytes, {field: value}). A
# structure the doc gains needs a line here.
STRUCTURES = {
    "chunk": lambda: (layout.pack_chunk_header(516, 17, 640, 480) + b"stream bytes",
                      dict(needed=516, size=17, width=640, height=480, stream=b"stream bytes")),
    "head": lambda: (layout.pack_head(7, 300, 0xFFFFFFF0),
                     dict(first=7, count=300, seconds=0xFFFFFFF0)),
    "times preamble": lambda: (layout.pack_times_preamble(-(1 << 40) - 3),
                               dict(magic=layout.TIMES_MAGIC, start_us=-(1 << 40) - 3, features=0)),
    "time record": lambda: (layout.pack_time_record(0xFFFF0001, 0xF00F, -(1 << 50) - 9, kind=0x8001),
                            dict(number=0xFFFF0001, flags=0xF00F, kind=0x8001,
                                 micros=-(1 << 50) - 9)),
    "marks preamble": lambda: (marks.pack_preamble(), dict(magic=marks.MAGIC, features=0)),
    "compressed chunk": lambda: _compressed(layout.pack_chunk_header(0, 0, 64, 48) + b"\0" * 600),
}


def _compressed(logical):
    stored = datafile.encode(logical)
    return stored, dict(magic=datafile.MAGIC, length=len(logical),
                        stream=stored[datafile.HEADER_BYTES:])
INTEGERS = {"i32": "<i", "u32": "<I", "u16": "<H", "i64": "<q"}


def doc_text():
    with io.open(DOC, encoding="utf-8") as f:
        return f.read()


def tables(marker):
    """{label: rows} of every table after <!-- marker[: label] -->; each row its cells."""
    found = {}
    lines = doc_text().splitlines()
    pattern = re.compile(r"<!-- %s(?:: (.+?))? -->$" % re.escape(marker))
    for i, line in enumerate(lines):
        match = pattern.match(line.strip())
        if not match:
            continue
        rows = []
        for row in lines[i + 1:]:
            if not row.startswith("|"):
                break
            rows.append([cell.strip() for cell in row.strip().strip("|").split("|")])
        # rows[0] is the heading, rows[1] the rule under it
        found.setdefault(match.group(1), []).extend(rows[2:])
    return found


def code(cell):
    match = CODE.search(cell)
    return match.group(1) if match else None


def documented_constants():
    """{(module, name): value} of every constants table; a bare name is fbrec.layout's."""
    constants = {}
    for rows in tables("constants").values():
        for row in rows:
            module, _, name = code(row[0]).rpartition(".")
            key = (module or "layout", name)
            assert key not in constants, "%s.%s stated twice" % key
            constants[key] = ast.literal_eval(code(row[1]))
    return constants


def test_every_constant_stated_is_the_codes():
    for (module, name), value in sorted(documented_constants().items()):
        actual = getattr(importlib.import_module("fbrec." + module), name, None)
        assert (actual, type(actual)) == (value, type(value)), "%s.%s" % (module, name)


def test_every_public_constant_of_the_layout_is_stated():
    public = set(name for name, value in vars(layout).items()
                 if name.isupper() and isinstance(value, (int, bytes, str)))
    stated = set(name for module, name in documented_constants() if module == "layout")
    assert public - stated == set(), "constants of fbrec.layout missing from docs/layout.md"


def test_the_files_table_names_the_layouts_files():
    names = set(code(row[0]) for row in tables("files")[None])
    named = set(value for name, value in vars(layout).items() if name.endswith("_NAME"))
    assert names == named | set(["N" + layout.DATA_SUFFIX, layout.INDEX_DIR + "/"])


def decode(rows, data):
    """{field: value} of data read by a fields table; asserts the rows tile the bytes."""
    fields, offset = {}, 0
    for cells in rows:
        start, size, kind, field = int(cells[0]), cells[1], cells[2], code(cells[3])
        assert start == offset, "field at %d after %d bytes" % (start, offset)
        size = len(data) - start if size == "rest" else int(size)
        piece = data[start:start + size]
        if kind in INTEGERS:
            assert struct.calcsize(INTEGERS[kind]) == size, cells
            fields[field], = struct.unpack(INTEGERS[kind], piece)
        elif kind == "bytes":
            fields[field] = piece
        elif kind == "zero":
            assert piece == b"\0" * size, cells
        elif kind == "crc32":
            assert struct.unpack("<I", piece)[0] == zlib.crc32(data[:start]) & 0xFFFFFFFF, cells
        else:
            raise AssertionError("unknown type %r" % kind)
        offset = start + size
    assert offset == len(data), "the fields cover %d of %d bytes" % (offset, len(data))
    return fields


def test_every_structure_is_stated():
    assert sorted(tables("fields")) == sorted(STRUCTURES)


@pytest.mark.parametrize("name", sorted(STRUCTURES))
def test_the_fields_read_what_the_layout_packs(name):
    data, values = STRUCTURES[name]()
    assert decode(tables("fields")[name], data) == values


@pytest.mark.parametrize("name, size", [
    ("chunk", layout.CHUNK_HEADER_BYTES),
    ("head", layout.HEAD_BYTES),
    ("time record", layout.TIME_RECORD_BYTES),
])
def test_the_fixed_sizes_are_the_fields(name, size):
    rows = [cells for cells in tables("fields")[name] if cells[1] != "rest"]
    assert sum(int(cells[1]) for cells in rows) == size


def test_the_readers_agree_with_the_fields():
    # What the doc's tables say a reader finds is what layout's own readers find.
    first, count, seconds = 7, 300, 0xFFFFFFF0
    assert layout.unpack_head(layout.pack_head(first, count, seconds)) == (first, count, seconds)
    data = (layout.pack_times_preamble(5) + layout.pack_time_record(3, layout.FLAG_END, 11) +
            b"torn")
    times = layout.parse_times(data)
    assert (times.start_us, times.records, times.torn_bytes) == (5, [(3, layout.FLAG_END, 11)], 4)
