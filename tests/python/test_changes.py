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


def model_runs(entries, first, count):
    """Runs of 1 entries among entries[first:first + count], positions from first; clears them."""
    runs, start = [], None
    for at in range(first, first + count + 1):
        if at < first + count and entries[at] == 1:
            entries[at] = 0
            start = at if start is None else start
        elif start is not None:
            runs.append((start - first, at - start))
            start = None
    return runs


@pytest.mark.parametrize("seed", range(8))
def test_long_and_scattered_runs_of_the_largest_map_against_a_model(state, seed):
    # Runs of every length around the word sizes a scan may take at once, entries that are not
    # changes (2) breaking them, asked as one row of the whole map or row by row.
    import random
    rng = random.Random(seed)
    fbext.createBuffer(1920, 1600)  # 120 x 100 tiles
    entries = bytearray(12000)
    at = rng.randrange(40)
    while at < len(entries):
        length = rng.choice([1, 2, 7, 8, 9, 15, 16, 17, 63, 64, 65, rng.randrange(1, 400)])
        entries[at:at + length] = bytes([1]) * len(entries[at:at + length])
        at += length
        if rng.random() < 0.2 and at < len(entries):
            entries[at] = 2
        at += rng.choice([1, 1, 2, 9, rng.randrange(1, 300)])
    entries = entries[:12000]
    state.set_changed(bytes(entries))
    if seed % 2:
        assert fbext.getChanges(0, 12000) == model_runs(entries, 0, 12000)
    else:
        for ty in rng.sample(range(100), 100):
            tw = rng.choice([120, 1, 250])
            count = min(tw, 12000 - ty * 120)
            assert fbext.getChanges(ty, tw) == model_runs(entries, ty * 120, count)
    assert state.changed() == bytes(entries)
