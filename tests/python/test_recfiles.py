"""findrechead and removefiles."""

import os
import pathlib
import struct

import pytest

import fbext


@pytest.mark.parametrize("words, result", [
    ((7, 300, 60), (7, 300, 5)),
    ((7, 301, 60), (7, 301, 5)),
    ((4294967295, 2**31, 1), (-1, -2**31, -2**31)),
    ((1, 100, 0), (1, 100, 0)),  # no recording time: no frames per unit
])
def test_head_records(words, result):
    assert fbext.findrechead(struct.pack("<III", *words)) == result


def test_head_records_read_only_their_first_12_bytes():
    record = struct.pack("<IIII", 3, 90, 9, 12345)
    assert fbext.findrechead(record) == fbext.findrechead(bytearray(record[:12])) == (3, 90, 10)
    with pytest.raises(ValueError, match="shorter than 12 bytes"):
        fbext.findrechead(record[:11])


@pytest.fixture
def recording(tmp_path):
    for n in range(2, 7):
        (tmp_path / f"{n}.out").write_bytes(b"x")
    (tmp_path / "keep.txt").write_bytes(b"x")
    return tmp_path


def remaining(folder):
    return sorted(p.name for p in folder.iterdir())


def test_removes_the_numbered_range_and_nothing_else(recording):
    path, count = fbext.removefiles(str(recording), 3, 6, 1)
    assert (path, count) == (f"{recording}/5.out", 3)
    assert remaining(recording) == ["2.out", "6.out", "keep.txt"]
    # Missing files are passed over: the same call gives the same answer.
    assert fbext.removefiles(str(recording), 3, 6, 1) == (path, 3)


@pytest.mark.parametrize("kind", [str, os.fsencode, pathlib.Path])
def test_the_path_comes_back_as_the_kind_given(recording, kind):
    path, count = fbext.removefiles(kind(str(recording)), 2, 3, 1)
    expected = f"{recording}/2.out"
    assert path == (os.fsencode(expected) if kind is os.fsencode else expected)
    assert "2.out" not in remaining(recording)


@pytest.mark.parametrize("macflag", [0, 2, -1])
def test_other_flags_build_backslash_paths(tmp_path, macflag):
    name = str(tmp_path / "rec")
    assert fbext.removefiles(name, 10, 12, macflag) == (name + "\\11.out", 2)


@pytest.mark.parametrize("prehead, curhead, count", [(5, 3, -2), (4, 4, 0)])
def test_no_number_tried_gives_the_directory_and_separator(tmp_path, prehead, curhead, count):
    assert fbext.removefiles(str(tmp_path), prehead, curhead, 1) == (f"{tmp_path}/", count)


def test_numbers_above_2_to_the_31_are_written_signed(tmp_path):
    (tmp_path / "-1.out").write_bytes(b"x")
    assert fbext.removefiles(str(tmp_path), -2, -1, 1) == (f"{tmp_path}/-2.out", 1)
    assert fbext.removefiles(str(tmp_path), 2**31 - 1, -2**31 + 1, 1)[1] == 2
    assert fbext.removefiles(str(tmp_path), -1, 0, 1) == (f"{tmp_path}/", 1)  # 4294967295 is not below 0
    assert remaining(tmp_path) == ["-1.out"]


def test_an_over_long_directory_name_is_refused(recording):
    name = "/" + "d" * 182
    assert fbext.removefiles(name, 0, 1, 1)[0] == name + "/0.out"
    with pytest.raises(ValueError, match="too long"):
        fbext.removefiles(name + "d", 0, 1, 1)
    with pytest.raises(ValueError):
        fbext.removefiles("x\0y", 0, 1, 1)  # as the os functions do
