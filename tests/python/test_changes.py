"""getChanges: runs of changed tiles, reported once."""

import pytest

import fbext


@pytest.fixture
def grid(state):
    fbext.createBuffer(64, 48)  # 4 x 3 tiles
    return state


@pytest.mark.parametrize("entries, ty, tw, runs, after", [
    ("0000 0000 0000", 0, 4, [], "0000 0000 0000"),
    ("1101 0000 0000", 0, 4, [(0, 2), (3, 1)], "0000 0000 0000"),
    ("1111 0000 0000", 0, 4, [(0, 4)], "0000 0000 0000"),
    ("0001 0000 0000", 0, 4, [(3, 1)], "0000 0000 0000"),
    ("1111 0000 0000", 0, 2, [(0, 2)], "0011 0000 0000"),
    ("1111 0000 0000", 0, 0, [], "1111 0000 0000"),
    ("1111 0000 0000", 0, -5, [], "1111 0000 0000"),
    # A width beyond the row reaches into the next rows: a run may span the row end.
    ("0001 1000 0010", 0, 8, [(3, 2)], "0000 0000 0010"),
    ("0000 0011 0011", 1, 12, [(2, 2), (6, 2)], "0000 0000 0000"),  # stops at the map's end
    ("0000 0000 1011", 2, 2**31 - 1, [(0, 1), (2, 2)], "0000 0000 0000"),
])
def test_runs(grid, entries, ty, tw, runs, after):
    grid.set_changed(bytes(int(c) for c in entries.replace(" ", "")))
    assert fbext.getChanges(ty, tw) == runs
    assert grid.changed() == bytes(int(c) for c in after.replace(" ", ""))


@pytest.mark.parametrize("ty", [-1, 3, 2**31 - 1])
def test_rows_outside_the_grid(grid, ty):
    with pytest.raises(ValueError, match="^args are out of range$"):
        fbext.getChanges(ty, 1)


def test_after_set_changed_every_row_reports_once(state):
    fbext.createBuffer(640, 480)
    fbext.setChangedArray()
    assert all(fbext.getChanges(ty, 40) == [(0, 40)] for ty in range(30))
    assert all(fbext.getChanges(ty, 40) == [] for ty in range(30))
